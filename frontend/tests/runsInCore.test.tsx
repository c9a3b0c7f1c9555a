// Every run is drawn from what the core reports (its "robot-operation" event and its read of the
// runs that hold robots), whoever started or stopped it; the page's own start in flight is kept
// until the core answers it.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { getDefaultDesktopEnvironmentSettings, resetDesktopEnvironmentSettingsForTesting } from "../shared/environment";
import { NotificationArea } from "../shared/notifications";
import { resetProcessShutdownListenersForTesting, setupProcessShutdownListeners } from "../shared/processShutdown";
import { queryClient } from "../shared/query/queryClient";
import { remoteRobotStateKey } from "../shared/query/keys";
import {
  recordingEndNotice,
  resetRunsInCoreForTesting,
  runStateAfterEvent,
  runEndText,
  runStateAfterRead,
  useRunsInCore,
  type ListedOperation,
  type RobotOperationEvent,
} from "../shared/remoteControl/runsInCore";
import {
  claimRemoteRobotState,
  idleRemoteRobotState,
  settleOwnStart,
  storeRunState,
  type RemoteRobotState,
} from "../shared/remoteRobotState";
import { setRobotWorkspaceContent, setSelectedOwnedRobot } from "../shared/robots/queries";
import type { OwnedRobotWithRelations, RemoteConfig } from "../shared/robots/records";
import { RobotWorkspace } from "../routes/desktop/robot/RobotWorkspace";
import { installFakeCore, type FakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";
import { STOP_COOLDOWN_MS } from "../shared/tapGuard";

const ROBOT: OwnedRobotWithRelations = {
  id: "robot-1", robot_id: "t-1", nickname: "@arm",
  robot: { id: "t-1", name: "Tandrell", robot_type: "tandrell" },
};
const CONFIG: RemoteConfig = {
  remote_ip: "10.0.0.5", remote_port: "22", left_arm_port: "/dev/ttyL", right_arm_port: "/dev/ttyR",
  keyboard: "keyboard", fps: 30, display_data: false, record_rollout_data: true,
};
const CALIBRATED = { isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: 1, calibrationPath: "/c" };

const idle = idleRemoteRobotState();
const own = (status: RemoteRobotState["status"], controlType: RemoteRobotState["controlType"], extra: Partial<RemoteRobotState> = {}): RemoteRobotState =>
  ({ status, controlType, controlledRobot: ROBOT, ...extra });
const core = (status: RemoteRobotState["status"], controlType: RemoteRobotState["controlType"], phase: RemoteRobotState["phase"], robot: unknown = null): RemoteRobotState =>
  ({ status, controlType, controlledRobot: robot, phase, source: "core" });
const event = (kind: RobotOperationEvent["kind"], phase: RobotOperationEvent["phase"], how: "completed" | "failed" | "crashed" | "stopped" | null = null): RobotOperationEvent =>
  ({ robot: "arm", kind, phase, end: how ? { how, exitCode: how === "completed" ? 0 : null, message: null } : null });

describe("the run state after the core's event", () => {
  it.each<[string, RemoteRobotState, RobotOperationEvent, RemoteRobotState | null]>([
    ["a run started elsewhere shows as the core's", idle, event("teleop", "running"), core("started", "teleop", "running")],
    ["a run stopped elsewhere shows stopping", own("started", "replay"), event("replay", "stopping"), own("stopping", "replay", { phase: "stopping" })],
    ["a stopped recording shows its save", own("stopping", "recording", { phase: "stopping" }), event("recording", "saving"), own("stopping", "recording", { phase: "saving" })],
    ["a run's end returns the robot to idle", own("stopping", "recording", { phase: "saving" }), event("recording", "ended", "stopped"), idle],
    ["a run taken from the core ends with it", core("started", "inference", "running"), event("inference", "ended", "completed"), idle],
    ["an end of another kind leaves the run", own("started", "teleop"), event("replay", "ended", "stopped"), null],
    ["the page's start in flight follows its own run", own("starting", "rollout", { startInFlight: true }), event("rollout", "running"),
      own("started", "rollout", { phase: "running", startInFlight: true })],
    ["the page's start in flight outlasts another kind's word", own("starting", "teleop", { startInFlight: true }), event("recording", "running"), null],
    ["an end while the start is in flight waits for its answer", own("starting", "teleop", { startInFlight: true }), event("teleop", "ended", "crashed"),
      own("starting", "teleop", { startInFlight: true, endedInFlight: true })],
    ["a run shown ready stays ready on a late start", own("started", "teleop"), event("teleop", "starting"), own("started", "teleop", { phase: "starting" })],
    ["a kind without a panel run is not the run state's", idle, event("calibration", "running"), null],
  ])("%s", (_name, current, e, next) => {
    expect(runStateAfterEvent(current, e)).toEqual(next);
  });
});

describe("how an end reads", () => {
  const ended = (kind: RobotOperationEvent["kind"], how: "completed" | "failed" | "crashed" | "stopped", exitCode: number | null, message: string | null): RobotOperationEvent =>
    ({ robot: "arm", kind, phase: "ended", end: { how, exitCode, message } });
  it.each<[RobotOperationEvent, ReturnType<typeof runEndText>]>([
    // A recording that finished its episodes by itself is completed, whatever the message says.
    [ended("recording", "completed", 0, "Record process died unexpectedly"), { kind: "success", text: "Recording process completed successfully" }],
    [ended("replay", "failed", 2, "Dataset not found"), { kind: "error", text: "Replay process failed: Dataset not found" }],
    [ended("teleop", "failed", 1, null), { kind: "error", text: "Teleop process failed: exited with code 1" }],
    [ended("rollout", "crashed", null, null), { kind: "error", text: "Rollout process failed: ended unexpectedly" }],
    [ended("inference", "stopped", 130, null), null],
    [ended("kiosk-host", "crashed", null, null), null],
  ])("%o reads %o", (e, text) => {
    expect(runEndText(e)).toEqual(text);
  });
});

describe("what a stopped recording's end tells", () => {
  const FORCED = "Recording was forced to stop; the dataset may not be complete.";
  const DIED = "Recording ended with exit status: 1; the dataset may not be complete.";
  const end = (how: "completed" | "failed" | "crashed" | "stopped", message: string | null): RobotOperationEvent =>
    ({ robot: "arm", kind: "recording", phase: "ended", end: { how, exitCode: null, message } });
  const saving = own("stopping", "recording", { phase: "saving" });
  it.each<[string, RobotOperationEvent, RemoteRobotState, ReturnType<typeof recordingEndNotice>]>([
    ["a save that ended saved", end("stopped", null), saving, { kind: "success", text: "Recording stopped and saved." }],
    ["a save forced after its wait", end("stopped", FORCED), saving, { kind: "warning", text: FORCED }],
    ["a recorder that died while saving", end("stopped", DIED), own("stopping", "recording", { phase: "stopping" }), { kind: "warning", text: DIED }],
    ["a recording that ended by itself", end("completed", null), own("started", "recording", { phase: "running" }), null],
    ["a stopped recording that failed is told as a failure", end("failed", "Record process died unexpectedly"), saving, null],
  ])("%s", (_name, e, before, notice) => {
    expect(recordingEndNotice(e, before)).toEqual(notice);
  });
});

describe("the run state after the core's read", () => {
  const listed = (kind: ListedOperation["kind"], phase: ListedOperation["phase"]): ListedOperation => ({ robot: "arm", kind, phase });
  it.each<[string, RemoteRobotState, number, ListedOperation | undefined, RemoteRobotState | null]>([
    ["a page loaded during a save shows the save", idle, 0, listed("recording", "saving"), core("stopping", "recording", "saving", ROBOT)],
    ["a page loaded during an inference shows it running", idle, 0, listed("inference", "running"), core("started", "inference", "running", ROBOT)],
    ["a run gone from the core returns to idle", own("started", "replay"), 3, undefined, idle],
    ["the page's own run keeps its record", own("started", "teleop"), 3, listed("teleop", "stopping"), own("stopping", "teleop", { phase: "stopping" })],
    ["a read older than the robot's last change says nothing", own("started", "replay"), 9, undefined, null],
    ["a read never overrides the page's start in flight", own("starting", "teleop", { startInFlight: true }), 3, undefined, null],
    ["a read that agrees changes nothing", own("started", "teleop", { phase: "running" }), 3, listed("teleop", "running"), null],
    ["a kind without a panel run leaves idle", idle, 0, listed("calibration", "running"), null],
  ])("%s", (_name, current, changedAt, inCore, next) => {
    expect(runStateAfterRead(current, changedAt, inCore, 5, ROBOT)).toEqual(next);
  });
});

describe("the core's answer to the page's own start", () => {
  const state = () => queryClient.getQueryData<RemoteRobotState>(remoteRobotStateKey("arm"));
  it.each<[string, Partial<RemoteRobotState>, boolean, Partial<RemoteRobotState>]>([
    ["a start taken goes on as the core reports it", { status: "started", phase: "running" }, true, { status: "started", phase: "running" }],
    ["a start refused leaves the robot idle", {}, false, idle],
    ["a run that ended before the answer is idle", { endedInFlight: true }, true, idle],
  ])("%s", (_name, meanwhile, accepted, after) => {
    claimRemoteRobotState("arm", "teleop", ROBOT);
    storeRunState("arm", { ...state()!, ...meanwhile });
    settleOwnStart("arm", "teleop", accepted);
    expect(state()).toMatchObject(after);
    expect(state()?.startInFlight).toBeUndefined();
    expect(state()?.endedInFlight).toBeUndefined();
  });
});

describe("the robot page drawn from the core", () => {
  beforeEach(() => {
    resetDesktopEnvironmentSettingsForTesting();
    resetProcessShutdownListenersForTesting();
    resetRunsInCoreForTesting();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  function fakeCore(inCore: () => unknown, handlers: Record<string, (args: unknown) => unknown> = {}): FakeCore {
    return installFakeCore({
      get_desktop_environment_settings: () => ({ ...getDefaultDesktopEnvironmentSettings(), teleopLogLevel: "warning" }),
      read_remote_config: () => CONFIG,
      desktop_get_teleop_calibration_status: () => CALIBRATED,
      is_teleoperator_calibration_running: () => false,
      get_log_tail_all: () => [],
      set_remote_teleop_keys: () => null,
      discover_lan_robots: () => ({ localIp: "10.0.0.2", subnet: "10.0.0.0/24", hosts: [], message: null }),
      discover_replay_datasets: () => [],
      get_robot_operations: inCore,
      get_ai_models: () => ({ data: [], total: 0, page: 1, pageSize: 20, hasMore: false }),
      ...handlers,
    });
  }
  function Desktop() {
    useRunsInCore(() => ROBOT);
    return <RobotWorkspace />;
  }
  const open = (tab: "teleoperate" | "recording" | "replay" | "rollout") => {
    act(() => {
      setRobotWorkspaceContent(tab);
      setSelectedOwnedRobot(ROBOT);
    });
    render(<PageHarness><NotificationArea /><Desktop /></PageHarness>);
  };
  const send = (c: FakeCore, e: RobotOperationEvent) => act(() => c.deliver("robot-operation", e));
  const shownPanel = () => within(screen.getAllByTestId("workspace-tab-panel").find((p) => !p.classList.contains("hidden"))!);

  it("returns a replay stopped elsewhere to idle once the core says it stopped and ended", async () => {
    const c = fakeCore(() => [{ robot: "arm", kind: "replay", phase: "running" }]);
    open("replay");
    await screen.findByText("Stop Replay");
    send(c, event("replay", "stopping"));
    await screen.findByText("Stopping Replay...");
    expect((screen.getByTestId("replay-toggle") as HTMLButtonElement).disabled).toBe(true);
    send(c, event("replay", "ended", "stopped"));
    await screen.findByText("Start Replay");
  });

  it("shows a recording loaded during its save as saving, and only at its end as saved with its start", async () => {
    const c = fakeCore(() => [{ robot: "arm", kind: "recording", phase: "saving" }]);
    open("recording");
    await screen.findByText("Stopping recording and saving the dataset...");
    const toggle = screen.getByTestId("control-toggle") as HTMLButtonElement;
    expect(toggle.disabled).toBe(true);
    expect(toggle.textContent).toContain("Stopping Recording...");
    expect(screen.queryByText("Start Recording")).toBeNull();
    expect(screen.queryByText("Stop Recording")).toBeNull();
    expect(screen.queryByText("Recording stopped and saved.")).toBeNull();

    send(c, event("recording", "ended", "stopped"));
    await screen.findByText("Recording stopped and saved.");
    await screen.findByText("Start Recording");
    expect(screen.queryByText("Stopping recording and saving the dataset...")).toBeNull();
  });

  it.each([
    "Recording was forced to stop; the dataset may not be complete.",
    "Recording ended with exit status: 1; the dataset may not be complete.",
  ])("shows a save the core ended with %j as that warning, never as saved", async (warning) => {
    const c = fakeCore(() => [{ robot: "arm", kind: "recording", phase: "saving" }]);
    open("recording");
    await screen.findByText("Stopping recording and saving the dataset...");
    send(c, { robot: "arm", kind: "recording", phase: "ended", end: { how: "stopped", exitCode: null, message: warning } });
    const toast = (await screen.findByText(warning)).closest("[data-notification]") as HTMLElement;
    expect(toast.dataset.type).toBe("warning");
    await screen.findByText("Start Recording");
    expect(screen.queryByText("Recording stopped and saved.")).toBeNull();
  });

  // A replay that played to its end is told by the core's run event and by its shutdown event;
  // the operator hears of it once, whichever comes first.
  it.each(["shutdown first", "run end first"])("tells a replay that ended by itself once (%s)", async (order) => {
    const c = fakeCore(() => [{ robot: "arm", kind: "replay", phase: "running" }]);
    await setupProcessShutdownListeners();
    open("replay");
    await screen.findByText("Stop Replay");
    const shutdown = () => act(() => c.deliver("replay-process-shutdown", { nickname: "arm", exit_code: 0, message: "Replay process completed" }));
    const ended = () => send(c, { robot: "arm", kind: "replay", phase: "ended", end: { how: "completed", exitCode: 0, message: null } });
    if (order === "shutdown first") { shutdown(); ended(); } else { ended(); shutdown(); }
    await screen.findByText("Start Replay");
    await screen.findByText("Replay process completed successfully");
    await act(async () => {});
    expect(screen.getAllByText("Replay process completed successfully")).toHaveLength(1);
  });

  it("names an inference no page started, holds the starts beside its Stop, and ends it; the start that slides up takes no tap at once", async () => {
    // The page's clock moves only when the test moves it.
    let now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    const c = fakeCore(() => [{ robot: "arm", kind: "inference", phase: "running" }], {
      stop_remote_inference: () => "Inference command stop sent for nickname: arm",
    });
    open("teleoperate");
    const held = await screen.findByTestId("held-run");
    expect(held.textContent).toContain("Inference is running on this robot.");
    expect((shownPanel().getByTestId("control-toggle") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(held).getByText("Stop Inference"));
    await waitFor(() => expect(c.callsOf("stop_remote_inference")).toEqual([{ nickname: "arm" }]));
    send(c, event("inference", "ended", "stopped"));
    await waitFor(() => expect(screen.queryByTestId("held-run")).toBeNull());
    const start = shownPanel().getByTestId("control-toggle") as HTMLButtonElement;
    await waitFor(() => expect(start.disabled).toBe(false));
    now += 300;
    fireEvent.click(start);
    await act(async () => {});
    expect(c.callsOf("start_remote_teleop")).toEqual([]);
    now += STOP_COOLDOWN_MS + 100;
    fireEvent.click(start);
    await waitFor(() => expect(c.callsOf("start_remote_teleop")).toHaveLength(1));
  });

  it("offers a rollout's Stop after a reload without a model picked again", async () => {
    const c = fakeCore(() => [{ robot: "arm", kind: "rollout", phase: "running" }], {
      stop_remote_rollout: () => "Rollout command stop sent for nickname: arm",
    });
    open("rollout");
    const held = await screen.findByTestId("held-run");
    expect(screen.getAllByTestId("held-run")).toHaveLength(1);
    fireEvent.click(within(held).getByText("Stop Rollout"));
    await waitFor(() => expect(c.callsOf("stop_remote_rollout")).toEqual([{ nickname: "arm" }]));
  });

  it("keeps the page's own start while an older read answers that nothing runs", async () => {
    let answer: (listed: unknown) => void = () => {};
    const c = fakeCore(() => new Promise((resolve) => { answer = resolve; }), {
      start_remote_teleop: () => new Promise(() => {}),
    });
    open("teleoperate");
    await waitFor(() => expect(c.callsOf("get_robot_operations")).toHaveLength(1));
    const toggle = shownPanel().getByTestId("control-toggle") as HTMLButtonElement;
    await waitFor(() => expect(toggle.disabled).toBe(false));
    fireEvent.click(toggle);
    await waitFor(() => expect(c.callsOf("start_remote_teleop")).toHaveLength(1));
    await act(async () => answer([]));
    expect(queryClient.getQueryData(remoteRobotStateKey("arm"))).toMatchObject({ status: "starting", controlType: "teleop", startInFlight: true });
    expect(shownPanel().getByText(/Starting teleop\.\.\./)).toBeTruthy();
  });

  it("keeps a run the core reported while an older read was on its way", async () => {
    let answer: (listed: unknown) => void = () => {};
    const c = fakeCore(() => new Promise((resolve) => { answer = resolve; }));
    open("replay");
    await waitFor(() => expect(c.callsOf("get_robot_operations")).toHaveLength(1));
    await screen.findByText("Start Replay");
    send(c, event("replay", "running"));
    await screen.findByText("Stop Replay");
    // Asked before the event: its "nothing runs" is older than what the event said.
    await act(async () => answer([]));
    expect(queryClient.getQueryData(remoteRobotStateKey("arm"))).toMatchObject({ status: "started", controlType: "replay" });
    expect(screen.getByText("Stop Replay")).toBeTruthy();
  });
});
