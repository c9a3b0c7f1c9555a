import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { NotificationArea } from "../shared/notifications";
import {
  classifyShutdown,
  PROCESS_SHUTDOWN_EVENTS,
  resetProcessShutdownListenersForTesting,
  setupProcessShutdownListeners,
} from "../shared/processShutdown";
import { queryClient } from "../shared/query/queryClient";
import { remoteRobotStateKey } from "../shared/query/keys";
import { clearRemoteRobotState, setRemoteRobotState } from "../shared/remoteRobotState";
import { resetRunsInCoreForTesting } from "../shared/remoteControl/runsInCore";
import { installFakeCore, listenerCount } from "./support/fakeCore";

beforeEach(() => {
  resetProcessShutdownListenersForTesting();
  // Which ends were told already is the page's; each case is a fresh page.
  resetRunsInCoreForTesting();
});

async function toastFor(text: string) {
  const message = await screen.findByText(text);
  return message.closest("[data-notification]") as HTMLElement;
}

describe("process-shutdown listeners", () => {
  // A supervised child that the monitor found gone has no exit code: that is a crash, never a
  // success. Replay children end by themselves, so only their exit code tells.
  it.each([
    ["teleop-process-shutdown", null, "Teleop process died unexpectedly", "error", "Teleop process failed: Teleop process died unexpectedly"],
    ["teleop-process-shutdown", 137, "Killed", "error", "Teleop process failed: Killed"],
    ["record-process-shutdown", null, "Record process died unexpectedly", "error", "Recording process failed: Record process died unexpectedly"],
    ["rollout-process-shutdown", null, "Rollout process died unexpectedly", "error", "Rollout process failed: Rollout process died unexpectedly"],
    ["inference-process-shutdown", null, "Inference process died unexpectedly", "error", "Inference process failed: Inference process died unexpectedly"],
    // A recording that finished its episodes by itself exits 0: completed, whatever the message.
    ["record-process-shutdown", 0, "Record process died unexpectedly", "success", "Recording process completed successfully"],
    ["record-process-shutdown", 1, "Dataset could not be written", "error", "Recording process failed: Dataset could not be written"],
    ["replay-process-shutdown", 0, "Replay process completed", "success", "Replay process completed successfully"],
    ["replay-process-shutdown", 2, "Replay process completed", "error", "Replay process failed: Replay process completed"],
    ["replay-process-shutdown", null, "Replay process exited", "info", "Replay process ended: Replay process exited"],
  ])("%s with exit code %s shows %s and resets the robot", async (event, exitCode, message, kind, text) => {
    const core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<NotificationArea />);
    await setupProcessShutdownListeners();
    setRemoteRobotState("arm", "started", "teleop", { nickname: "@arm" });
    setRemoteRobotState("other", "started", "replay");

    act(() => core.deliver(event, { nickname: "arm", exit_code: exitCode, message }));

    const toast = await toastFor(text);
    expect(toast.dataset.type).toBe(kind);
    expect(queryClient.getQueryData(remoteRobotStateKey("arm"))).toEqual({ status: "none", controlType: "none", controlledRobot: null });
    expect(queryClient.getQueryData(remoteRobotStateKey("other"))).toMatchObject({ status: "started" });
    if (kind === "error") {
      expect(console.error).toHaveBeenCalledWith(expect.stringContaining("process failed:"), {
        nickname: "arm",
        exit_code: exitCode,
        message,
      });
    }
  });

  it("tells each of several runs that end one after another, though the same robot and kind", async () => {
    const core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<NotificationArea />);
    await setupProcessShutdownListeners();
    for (const message of ["first", "second", "third"]) {
      act(() => core.deliver("replay-process-shutdown", { nickname: "arm", exit_code: 2, message }));
      await toastFor(`Replay process failed: ${message}`);
    }
  });

  it("registers each of the five events once, however many callers race", async () => {
    const core = installFakeCore();
    const [first, second] = await Promise.all([setupProcessShutdownListeners(), setupProcessShutdownListeners()]);
    await setupProcessShutdownListeners();
    expect(typeof first).toBe("function");
    expect(typeof second).toBe("function");
    for (const spec of PROCESS_SHUTDOWN_EVENTS) expect(listenerCount(core, spec.event)).toBe(1);
  });

  it("logs a refused subscription and still registers the others", async () => {
    const core = installFakeCore();
    core.refuseListen.add("record-process-shutdown");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await setupProcessShutdownListeners();
    expect(error).toHaveBeenCalledWith(
      "Failed to create process shutdown listener for record-process-shutdown:",
      "event.listen not allowed for record-process-shutdown",
    );
    expect(listenerCount(core, "record-process-shutdown")).toBe(0);
    expect(listenerCount(core, "rollout-process-shutdown")).toBe(1);
  });

  it("classifies exit codes per kind", () => {
    const supervised = { endsOnItsOwn: false };
    const replay = { endsOnItsOwn: true };
    expect([null, 0, 1].map((code) => classifyShutdown(supervised, code))).toEqual(["failure", "success", "failure"]);
    expect([null, 0, 1].map((code) => classifyShutdown(replay, code))).toEqual(["neutral", "success", "failure"]);
  });
});

describe("remote robot state", () => {
  it("merges only the fields given, and an absent entry reads as idle", () => {
    const robot = { nickname: "@arm", id: "r1" };
    expect(setRemoteRobotState("arm", null, null, robot)).toEqual({ status: "none", controlType: "none", controlledRobot: robot });
    expect(setRemoteRobotState("arm", "starting", "recording")).toEqual({ status: "starting", controlType: "recording", controlledRobot: robot });
    expect(setRemoteRobotState("arm", "started")).toEqual({ status: "started", controlType: "recording", controlledRobot: robot });
    clearRemoteRobotState("arm");
    expect(queryClient.getQueryData(remoteRobotStateKey("arm"))).toEqual({ status: "none", controlType: "none", controlledRobot: null });
  });

  it("keys a missing nickname as the empty text", () => {
    setRemoteRobotState(undefined, "starting", "teleop");
    expect(queryClient.getQueryData(["remote-robot-state-config", "state", ""])).toMatchObject({ status: "starting" });
  });
});
