// A page loaded while a session runs on the robot takes it over from the core as running, with
// its Stop, never over a run the page holds itself, and goes back to idle once the core no
// longer reports it.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { getDefaultDesktopEnvironmentSettings, resetDesktopEnvironmentSettingsForTesting } from "../shared/environment";
import { NotificationArea } from "../shared/notifications";
import { resetProcessShutdownListenersForTesting } from "../shared/processShutdown";
import { queryClient } from "../shared/query/queryClient";
import { remoteRobotStateKey } from "../shared/query/keys";
import { blockedStartText } from "../shared/remoteControl/robotOperation";
import { runStateFromCore } from "../shared/remoteControl/sessionInCore";
import {
  claimRemoteRobotState,
  idleRemoteRobotState,
  type RemoteControlType,
  type RemoteRobotState,
  type RemoteRobotStatus,
} from "../shared/remoteRobotState";
import { setRobotWorkspaceContent, setSelectedOwnedRobot } from "../shared/robots/queries";
import type { OwnedRobotWithRelations, RemoteConfig } from "../shared/robots/records";
import { RobotWorkspace } from "../routes/desktop/robot/RobotWorkspace";
import { installFakeCore, type FakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";

const ROBOT: OwnedRobotWithRelations = {
  id: "robot-1", robot_id: "t-1", nickname: "@arm",
  robot: { id: "t-1", name: "Tandrell", robot_type: "tandrell" },
};
const CONFIG: RemoteConfig = {
  remote_ip: "10.0.0.5", remote_port: "22", left_arm_port: "/dev/ttyL", right_arm_port: "/dev/ttyR",
  keyboard: "keyboard", fps: 30, display_data: false, record_rollout_data: true,
};
const CALIBRATED = { isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: 1, calibrationPath: "/c" };

const state = (status: RemoteRobotStatus, controlType: RemoteControlType, source?: "core"): RemoteRobotState =>
  ({ status, controlType, controlledRobot: null, ...(source ? { source } : {}) });
const tookOver = (controlType: RemoteControlType) => ({ ...state("started", controlType, "core"), controlledRobot: ROBOT });

describe("the run state the page takes from the core", () => {
  type Case = [string, RemoteRobotState, boolean, Exclude<RemoteControlType, "none"> | null, RemoteRobotState | null, boolean];
  it.each<Case>([
    ["an idle page takes over the core's session", idleRemoteRobotState(), false, "teleop", tookOver("teleop"), false],
    ["an idle page with nothing in the core stays", idleRemoteRobotState(), false, null, null, false],
    ["the page's own start is kept", state("starting", "recording"), false, "recording", null, false],
    ["the page's own run is kept while the core has none", state("started", "teleop"), true, null, null, true],
    ["the page's own run is kept beside another kind", state("started", "teleop"), true, "replay", null, true],
    ["a run taken over stays while the core runs it", tookOver("rollout"), false, "rollout", null, false],
    ["a run taken over ends with the core's", tookOver("inference"), false, null, idleRemoteRobotState(), false],
    ["a run taken over follows the core's next session", tookOver("teleop"), false, "recording", tookOver("recording"), false],
    ["the page's own stopped run still ending is not taken over", idleRemoteRobotState(), true, "recording", null, true],
    ["the page's own stopped run is forgotten once it has gone", idleRemoteRobotState(), true, null, null, false],
  ])("%s", (_name, current, ownRun, inCore, next, ownRunAfter) => {
    expect(runStateFromCore(current, ownRun, inCore, ROBOT)).toEqual({ next, ownRun: ownRunAfter });
  });
});

describe("a robot page loaded while a session runs", () => {
  beforeEach(() => {
    resetDesktopEnvironmentSettingsForTesting();
    resetProcessShutdownListenersForTesting();
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "debug").mockImplementation(() => {});
  });

  function core(inCore: () => unknown, handlers: Record<string, (args: unknown) => unknown> = {}): FakeCore {
    return installFakeCore({
      get_desktop_environment_settings: () => ({ ...getDefaultDesktopEnvironmentSettings(), teleopLogLevel: "warning" }),
      read_remote_config: () => CONFIG,
      desktop_get_teleop_calibration_status: () => CALIBRATED,
      is_teleoperator_calibration_running: () => false,
      get_log_tail_all: () => [],
      set_remote_teleop_keys: () => null,
      discover_lan_robots: () => ({ localIp: "10.0.0.2", subnet: "10.0.0.0/24", hosts: [], message: null }),
      discover_replay_datasets: () => [],
      get_remote_robot_operation: inCore,
      stop_remote_teleop: () => "Teleop command stop sent for nickname: arm",
      ...handlers,
    });
  }
  const open = (tab: "teleoperate" | "recording") => {
    act(() => {
      setRobotWorkspaceContent(tab);
      setSelectedOwnedRobot(ROBOT);
    });
    render(<PageHarness><NotificationArea /><RobotWorkspace /></PageHarness>);
  };
  const toggle = () => screen.getByTestId("control-toggle") as HTMLButtonElement;
  const runState = () => queryClient.getQueryData<RemoteRobotState>(remoteRobotStateKey("arm"));
  const showTab = async (tab: "teleoperate" | "recording") => {
    act(() => setRobotWorkspaceContent(tab));
    await waitFor(() => expect(screen.getAllByTestId("teleop-control-panel").filter((p) => !p.closest(".hidden"))).toHaveLength(1));
    return within(screen.getAllByTestId("teleop-control-panel").find((p) => !p.closest(".hidden"))!);
  };

  it("shows the teleoperation running with its Stop, holds the recording's start, and stops it", async () => {
    let inCore: string | null = "teleop";
    const c = core(() => inCore);
    open("teleoperate");
    await waitFor(() => expect(c.callsOf("get_remote_robot_operation")[0]).toEqual({ nickname: "arm" }));
    await screen.findByText("Stop Control");
    expect(toggle().disabled).toBe(false);
    const recording = await showTab("recording");
    const start = recording.getByTestId("control-toggle") as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    expect(recording.getByRole("tooltip", { hidden: true }).textContent).toBe(blockedStartText("recording"));

    const teleoperation = await showTab("teleoperate");
    fireEvent.click(teleoperation.getByText("Stop Control"));
    await waitFor(() => expect(c.callsOf("stop_remote_teleop")).toEqual([{ nickname: "arm" }]));
    await teleoperation.findByText("Start Control");
    expect(runState()).toMatchObject({ status: "none" });
    // Still ending in the core for a moment: the page that stopped it does not take it back.
    const asked = c.callsOf("get_remote_robot_operation").length;
    await waitFor(() => expect(c.callsOf("get_remote_robot_operation").length).toBeGreaterThan(asked), { timeout: 10_000 });
    expect(runState()).toMatchObject({ status: "none" });
    inCore = null;
    await waitFor(() => expect(start.disabled).toBe(false), { timeout: 10_000 });
  }, 30_000);

  it("returns to idle once the session it took over ends in the core", async () => {
    let inCore: string | null = "recording";
    const c = core(() => inCore);
    open("recording");
    await screen.findByText("Stop Recording");
    const asked = c.callsOf("get_remote_robot_operation").length;
    await waitFor(() => expect(c.callsOf("get_remote_robot_operation").length).toBeGreaterThan(asked), { timeout: 10_000 });
    expect(screen.getByText("Stop Recording")).toBeTruthy();
    inCore = null;
    await screen.findByText("Start Recording", undefined, { timeout: 10_000 });
    expect(runState()).toEqual(idleRemoteRobotState());
  }, 30_000);

  it.each<[string, string | null | (() => never)]>([
    ["the core runs none", null],
    ["the core names no session kind", "calibration"],
    ["the core cannot say", () => { throw "command get_remote_robot_operation not found"; }],
  ])("offers its starts when %s", async (_name, answer) => {
    const c = core(typeof answer === "function" ? answer : () => answer);
    open("teleoperate");
    await waitFor(() => expect(c.callsOf("get_remote_robot_operation")).toHaveLength(1));
    await waitFor(() => expect(toggle().disabled).toBe(false));
    expect(toggle().textContent).toBe(" Start Control");
    expect(runState()?.status ?? "none").toBe("none");
  });

  it("never overrides a start the page made while the core was asked", async () => {
    let answer: (kind: string | null) => void = () => {};
    const c = core(() => new Promise<string | null>((resolve) => { answer = resolve; }));
    open("teleoperate");
    await waitFor(() => expect(c.callsOf("get_remote_robot_operation")).toHaveLength(1));
    act(() => { claimRemoteRobotState("arm", "recording", ROBOT); });
    await act(async () => answer("teleop"));
    expect(runState()).toMatchObject({ status: "starting", controlType: "recording" });
    expect(runState()?.source).toBeUndefined();
  });
});
