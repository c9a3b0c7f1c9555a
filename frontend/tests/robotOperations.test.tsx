// One operation at a time on a robot, across the workspace's kept tab panels: a start that
// another operation holds back, a calibration that outlives the setup view, the lists that a
// kept panel reads again, and panels that belong to one robot only.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { getDefaultDesktopEnvironmentSettings, resetDesktopEnvironmentSettingsForTesting } from "../shared/environment";
import { NotificationArea } from "../shared/notifications";
import { resetProcessShutdownListenersForTesting, setupProcessShutdownListeners } from "../shared/processShutdown";
import { queryClient } from "../shared/query/queryClient";
import { remoteRobotStateKey } from "../shared/query/keys";
import { blockedStartText, otherOperationActive, startRefusal, type RobotOperation } from "../shared/remoteControl/robotOperation";
import { SelectedModelPanel } from "../shared/remoteControl/SelectedModelPanel";
import {
  claimRemoteRobotState,
  releaseRemoteRobotState,
  setRemoteRobotState,
  type RemoteControlType,
  type RemoteRobotState,
  type RemoteRobotStatus,
} from "../shared/remoteRobotState";
import { setRobotWorkspaceContent, setSelectedOwnedRobot, useRobotWorkspaceContent } from "../shared/robots/queries";
import type { OwnedRobotWithRelations, RemoteConfig } from "../shared/robots/records";
import { DatasetReplayPanel } from "../routes/desktop/robot/DatasetReplayPanel";
import { RobotControlContent, RobotWorkspace } from "../routes/desktop/robot/RobotWorkspace";
import { TeleopControlTab } from "../routes/desktop/robot/TeleopControlPanel";
import { TeleoperatorCalibrationPanel } from "../routes/desktop/robot/TeleoperatorCalibrationPanel";
import { installFakeCore, type FakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";
import { pastSecondTap } from "./support/taps";

const ROBOT: OwnedRobotWithRelations = {
  id: "robot-1", robot_id: "t-1", nickname: "@arm",
  robot: { id: "t-1", name: "Tandrell", robot_type: "tandrell" },
};
const OTHER_ROBOT: OwnedRobotWithRelations = {
  id: "robot-2", robot_id: "t-1", nickname: "bench",
  robot: { id: "t-1", name: "Tandrell", robot_type: "tandrell" },
};
const CONFIG: RemoteConfig = {
  remote_ip: "10.0.0.5", remote_port: "22", left_arm_port: "/dev/ttyL", right_arm_port: "/dev/ttyR",
  keyboard: "keyboard", fps: 30, display_data: false, record_rollout_data: true,
};
const CALIBRATED = { isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: 1, calibrationPath: "/c" };
const DATASET = { name: "tandrell", repoId: "halvex-studio/tandrell", path: "/d/t", createdAtMs: 0, totalEpisodes: 2, totalFrames: 600 };
const MODEL = { id: "m1", name: "act-fold", model_path: "/models/act" };

beforeEach(() => {
  resetDesktopEnvironmentSettingsForTesting();
  resetProcessShutdownListenersForTesting();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

type Handler = (args: Record<string, unknown> | undefined) => unknown;

function core(handlers: Record<string, Handler> = {}): FakeCore {
  return installFakeCore({
    get_desktop_environment_settings: () => ({ ...getDefaultDesktopEnvironmentSettings(), teleopLogLevel: "warning" }),
    read_remote_config: () => CONFIG,
    write_remote_config: () => null,
    desktop_get_teleop_calibration_status: () => CALIBRATED,
    get_log_tail_all: () => ["old line"],
    set_remote_teleop_keys: () => null,
    discover_lan_robots: () => ({ localIp: "10.0.0.2", subnet: "10.0.0.0/24", hosts: [], message: null }),
    discover_replay_datasets: () => [],
    start_remote_teleop: () => "started",
    stop_remote_teleop: () => "Teleop command stop sent for nickname: arm",
    start_remote_record: () => "started",
    ...handlers,
  });
}

const mount = (ui: ReactNode) => render(<PageHarness><NotificationArea />{ui}</PageHarness>);
const deliver = (c: FakeCore, event: string, payload: unknown) => act(() => c.deliver(event, payload));
const runState = (nickname = "arm") => queryClient.getQueryData<RemoteRobotState>(remoteRobotStateKey(nickname));

/** A calibration that runs until the test lets it finish. */
function heldCalibration() {
  let finish = () => {};
  const handler = () => new Promise<null>((resolve) => { finish = () => resolve(null); });
  return { handler, finish: () => act(() => finish()) };
}

describe("the operation that holds a robot", () => {
  const state = (status: RemoteRobotStatus, controlType: RemoteControlType): RemoteRobotState =>
    ({ status, controlType, controlledRobot: null });
  it.each<[RobotOperation, RemoteRobotState | undefined, boolean, boolean]>([
    ["teleoperation", undefined, false, false],
    ["teleoperation", state("none", "none"), false, false],
    ["teleoperation", state("starting", "teleop"), false, false],
    ["teleoperation", state("started", "recording"), false, true],
    ["teleoperation", state("none", "none"), true, true],
    ["recording", state("starting", "teleop"), false, true],
    ["recording", state("stopping", "recording"), false, false],
    ["replay", state("started", "rollout"), false, true],
    ["rollout", state("starting", "replay"), false, true],
    ["rollout", state("started", "rollout"), true, true],
    ["calibration", state("started", "teleop"), false, true],
    ["calibration", state("starting", "recording"), false, true],
    ["calibration", state("none", "none"), true, false],
  ])("%s with run state %j and calibrating %s: another operation active %s", (operation, run, calibrating, blocked) => {
    expect(otherOperationActive(operation, run, calibrating)).toBe(blocked);
  });

  it.each<[RobotOperation, string]>([
    ["teleoperation", "Stop the active robot operation before starting teleoperation."],
    ["recording", "Stop the active robot operation before starting a recording."],
    ["replay", "Stop the active robot operation before starting a replay."],
    ["rollout", "Stop the active robot operation before starting a rollout."],
    ["calibration", "Stop the active robot operation before starting a calibration."],
  ])("a blocked %s start reads %j", (operation, text) => {
    expect(blockedStartText(operation)).toBe(text);
  });

  it.each<[string, [RemoteRobotStatus, RemoteControlType] | null, RemoteControlType, boolean, string, string]>([
    ["an idle robot", null, "teleop", true, "starting", "teleop"],
    ["a start of the same kind", ["started", "teleop"], "teleop", true, "starting", "teleop"],
    ["a recording that runs", ["started", "recording"], "teleop", false, "started", "recording"],
    ["a replay that starts", ["starting", "replay"], "rollout", false, "starting", "replay"],
  ])("a claim on %s", (_name, before, kind, claimed, status, controlType) => {
    if (before) setRemoteRobotState("arm", before[0], before[1], ROBOT);
    expect(claimRemoteRobotState("arm", kind, ROBOT)).toBe(claimed);
    expect(runState()).toMatchObject({ status, controlType });
    // A release by the refused kind leaves the other run's state alone too.
    releaseRemoteRobotState("arm", kind);
    expect(runState()).toMatchObject(claimed ? { status: "none", controlType: "none" } : { status, controlType });
  });
});

describe("a start held back by another operation of the robot", () => {
  const teleop = () => <TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" />;
  const record = () => <TeleopControlTab ownedRobot={ROBOT} mode="recording" />;
  const replay = () => <DatasetReplayPanel ownedRobot={ROBOT} />;
  const rollout = () => <SelectedModelPanel model={MODEL} ownedRobot={ROBOT} remoteConfig={CONFIG} mode="rollout" onClearAction={() => {}} />;
  const calibration = () => <TeleoperatorCalibrationPanel robot={ROBOT} />;

  it.each<[string, () => ReactNode, string, [RemoteRobotStatus, RemoteControlType], RobotOperation]>([
    ["teleoperation during a recording", teleop, "control-toggle", ["started", "recording"], "teleoperation"],
    ["teleoperation while a replay starts", teleop, "control-toggle", ["starting", "replay"], "teleoperation"],
    ["a recording during a teleoperation", record, "control-toggle", ["started", "teleop"], "recording"],
    ["a recording during a rollout", record, "control-toggle", ["started", "rollout"], "recording"],
    ["a rollout during a recording", rollout, "rollout-toggle", ["started", "recording"], "rollout"],
    ["a calibration during a teleoperation", calibration, "calibrate-teleoperator", ["started", "teleop"], "calibration"],
    ["a calibration while a recording starts", calibration, "calibrate-teleoperator", ["starting", "recording"], "calibration"],
  ])("%s", async (_name, panel, testId, [status, controlType], operation) => {
    const c = core();
    setRemoteRobotState("arm", status, controlType, ROBOT);
    mount(panel());
    const button = () => screen.getByTestId(testId) as HTMLButtonElement;
    await waitFor(() => expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe(blockedStartText(operation)));
    expect(button().disabled).toBe(true);
    fireEvent.click(button());
    await act(async () => {});
    expect(c.calls.filter((call) => /^(start_remote_|desktop_auto_calibrate)/.test(call.cmd))).toEqual([]);
    expect(runState()).toMatchObject({ status, controlType });
    // The other run ends: the start is offered again.
    act(() => setRemoteRobotState("arm", "none", "none"));
    await waitFor(() => expect(button().disabled).toBe(false));
    expect(screen.queryByRole("tooltip", { hidden: true })).toBeNull();
  });

  it.each<[string, () => ReactNode, string, RobotOperation]>([
    ["teleoperation", teleop, "control-toggle", "teleoperation"],
    ["a recording", record, "control-toggle", "recording"],
    ["a replay", replay, "replay-toggle", "replay"],
    ["a rollout", rollout, "rollout-toggle", "rollout"],
  ])("%s while a calibration holds the leader arms", async (_name, panel, testId, operation) => {
    const held = heldCalibration();
    const c = core({ desktop_auto_calibrate_teleoperator: held.handler, discover_replay_datasets: () => [DATASET] });
    mount(<>{calibration()}{panel()}</>);
    const button = () => screen.getByTestId(testId) as HTMLButtonElement;
    const calibrate = () => screen.getByTestId("calibrate-teleoperator") as HTMLButtonElement;
    await waitFor(() => expect([button().disabled, calibrate().disabled]).toEqual([false, false]));
    fireEvent.click(calibrate());
    await screen.findByText("Calibrating...");
    await waitFor(() => expect(button().disabled).toBe(true));
    expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe(blockedStartText(operation));
    held.finish();
    await screen.findByText("Teleoperator calibration completed.");
    await waitFor(() => expect(button().disabled).toBe(false));
    expect(c.calls.filter((call) => call.cmd.startsWith("start_remote_"))).toEqual([]);
  });

  it("a start that the core refuses leaves the run of another panel as it was", async () => {
    // The other run took the robot between this panel's last look and the core's answer.
    const c = core({
      start_remote_teleop: () => {
        setRemoteRobotState("arm", "started", "recording", ROBOT);
        throw "Failed to start teleop: a recording of arm is running";
      },
    });
    mount(teleop());
    await waitFor(() => expect((screen.getByTestId("control-toggle") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("control-toggle"));
    await screen.findByText("Failed to start teleop: a recording of arm is running");
    expect(c.callsOf("start_remote_teleop")).toHaveLength(1);
    expect(runState()).toMatchObject({ status: "started", controlType: "recording" });
  });
});

describe("a start that fails", () => {
  const WHAT: Record<Exclude<RobotOperation, "calibration">, string> = {
    teleoperation: "teleoperation", recording: "a recording", replay: "a replay", rollout: "a rollout",
  };
  const refusal = (what: string, why: string) =>
    `Failed to start ${what}: ${why}. Stop the active robot operation before starting ${what}.`;
  // Why the core refuses: the robot busy, a port another robot holds, or a port of a program
  // outside the studio or of one stopped and still ending.
  const REASONS = [
    "arm is running a calibration",
    "serial port /dev/ttyACM0 is in use by bench's calibration",
    "serial port /dev/ttyACM0 is in use by another program",
    "serial port /dev/ttyACM0 is still in use by a program that was stopped and is ending",
  ];

  it.each<[RobotOperation, unknown, string | null]>([
    ...(["teleoperation", "recording", "replay", "rollout"] as const).flatMap((op) =>
      REASONS.map((why): [RobotOperation, unknown, string | null] => [op, `  ${refusal(WHAT[op], why)}\n`, refusal(WHAT[op], why)])),
    ["teleoperation", refusal("a recording", "arm is running teleoperation"), null],
    ["replay", "Failed to start a replay: the dataset is gone", null],
    ["rollout", new Error(refusal("a rollout", REASONS[0])), null],
    ["calibration", refusal("a calibration", REASONS[1]), refusal("a calibration", REASONS[1])],
  ])("%s failing with %j: the core's refusal %j", (operation, failure, text) => {
    expect(startRefusal(operation, failure)).toBe(text);
  });

  const teleop = () => <TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" />;
  const record = () => <TeleopControlTab ownedRobot={ROBOT} mode="recording" />;
  const replay = () => <DatasetReplayPanel ownedRobot={ROBOT} />;
  const rollout = () => <SelectedModelPanel model={MODEL} ownedRobot={ROBOT} remoteConfig={CONFIG} mode="rollout" onClearAction={() => {}} />;
  const PANELS: Record<Exclude<RobotOperation, "calibration">, [() => ReactNode, string, string, string]> = {
    teleoperation: [teleop, "control-toggle", "start_remote_teleop", "Error: Unknown error occurred"],
    recording: [record, "control-toggle", "start_remote_record", "Error: Unknown error occurred"],
    replay: [replay, "replay-toggle", "start_remote_replay", "Error: Unknown error occurred"],
    rollout: [rollout, "rollout-toggle", "start_remote_rollout", "Error: Unknown error occurred"],
  };
  const port = refusal("a calibration", REASONS[1]);
  const modelGone = "Failed to start rollout: model folder /models/gone was not found";
  // Whatever the core says is why the start failed, never a fixed "Unknown error occurred".
  it.each<[Exclude<RobotOperation, "calibration">, string]>([
    ...(Object.keys(PANELS) as Exclude<RobotOperation, "calibration">[]).flatMap((op): [Exclude<RobotOperation, "calibration">, string][] => [
      [op, refusal(WHAT[op], REASONS[1])],
      [op, refusal(WHAT[op], REASONS[3])],
      [op, "Failed to spawn: No such file or directory"],
    ]),
    ["teleoperation", port],
    ["rollout", modelGone],
  ])("the %s panel's toast for %j is the core's text", async (operation, failure) => {
    const [panel, testId, command, fixed] = PANELS[operation];
    const c = core({ discover_replay_datasets: () => [DATASET], [command]: () => { throw failure; } });
    mount(panel());
    const button = () => screen.getByTestId(testId) as HTMLButtonElement;
    await waitFor(() => expect(button().disabled).toBe(false));
    fireEvent.click(button());
    await screen.findByText(failure);
    expect(screen.queryByText(fixed)).toBeNull();
    expect(c.callsOf(command)).toHaveLength(1);
    // Nothing runs: the start is offered again.
    await waitFor(() => expect(button().disabled).toBe(false));
    expect(runState()).toMatchObject({ status: "none" });
  });
});

describe("a teleoperator calibration under way", () => {
  function SetupShown({ children }: { children: ReactNode }) {
    const [shown, setShown] = useState(true);
    return <><button type="button" onClick={() => setShown((s) => !s)}>toggle setup</button>{shown && children}</>;
  }

  it("keeps its state while the setup view is away, and only one runs", async () => {
    const held = heldCalibration();
    const c = core({ desktop_auto_calibrate_teleoperator: held.handler });
    mount(<><SetupShown><TeleoperatorCalibrationPanel robot={ROBOT} /></SetupShown><TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" /></>);
    const calibrate = () => screen.getByTestId("calibrate-teleoperator") as HTMLButtonElement;
    await waitFor(() => expect(calibrate().disabled).toBe(false));
    fireEvent.click(calibrate());
    await screen.findByText("Calibrating...");

    fireEvent.click(screen.getByText("toggle setup"));
    expect(screen.queryByTestId("teleoperator-calibration-panel")).toBeNull();
    // Teleoperation stays held back while the panel that started the calibration is gone.
    expect((screen.getByTestId("control-toggle") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("toggle setup"));
    await screen.findByTestId("teleoperator-calibration-panel");
    expect(calibrate().disabled).toBe(true);
    expect(within(calibrate()).getByText("Calibrating...")).toBeTruthy();
    // Its debug logs still belong to the run under way.
    expect(screen.getByText("Logs captured for the current calibration run.")).toBeTruthy();
    fireEvent.click(calibrate());
    expect(c.callsOf("desktop_auto_calibrate_teleoperator")).toHaveLength(1);

    held.finish();
    await screen.findByText("Teleoperator calibration completed.");
    await waitFor(() => expect(calibrate().disabled).toBe(false));
    expect(calibrate().textContent).toBe(" Calibrate Teleoperator");
    expect((screen.getByTestId("control-toggle") as HTMLButtonElement).disabled).toBe(false);
  });

  // A page loaded during a run has no mutation of it: the core's answer holds the panels.
  it.each<[string, Handler, boolean]>([
    ["the core runs one", () => true, true],
    ["the core runs none", () => false, false],
    ["the core cannot say", () => { throw "command is_teleoperator_calibration_running not found"; }, false],
  ])("after a page load, %s", async (_name, running, held) => {
    const c = core({ is_teleoperator_calibration_running: running });
    mount(<><TeleoperatorCalibrationPanel robot={ROBOT} /><TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" /></>);
    const calibrate = () => screen.getByTestId("calibrate-teleoperator") as HTMLButtonElement;
    const control = () => screen.getByTestId("control-toggle") as HTMLButtonElement;
    await waitFor(() => expect(c.callsOf("is_teleoperator_calibration_running")[0]).toEqual({ nickname: "arm" }));
    await waitFor(() => expect([calibrate().disabled, control().disabled]).toEqual([held, held]));
    expect(within(calibrate()).queryByText("Calibrating...") !== null).toBe(held);
    expect(screen.queryByRole("tooltip", { hidden: true })?.textContent ?? null).toBe(held ? blockedStartText("teleoperation") : null);
    fireEvent.click(calibrate());
    await act(async () => {});
    expect(c.callsOf("desktop_auto_calibrate_teleoperator")).toHaveLength(held ? 0 : 1);
  });

  it("after a page load, shows the run under way until the core says it ended, then its status", async () => {
    let running = true;
    let calibrated = false;
    const c = core({
      is_teleoperator_calibration_running: () => running,
      desktop_get_teleop_calibration_status: () => ({ ...CALIBRATED, isCalibrated: calibrated }),
    });
    mount(<><TeleoperatorCalibrationPanel robot={ROBOT} /><TeleopControlTab ownedRobot={ROBOT} mode="recording" /></>);
    const calibrate = () => screen.getByTestId("calibrate-teleoperator") as HTMLButtonElement;
    await waitFor(() => expect(within(calibrate()).getByText("Calibrating...")).toBeTruthy());
    expect(screen.getByText("Calibration Required")).toBeTruthy();
    expect((screen.getByTestId("control-toggle") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Logs captured for the current calibration run.")).toBeTruthy();
    const asked = c.callsOf("is_teleoperator_calibration_running").length;
    // Asked again while it runs, within a few of its intervals.
    await waitFor(() => expect(c.callsOf("is_teleoperator_calibration_running").length).toBeGreaterThan(asked), { timeout: 10_000 });
    expect(calibrate().disabled).toBe(true);

    calibrated = true;
    running = false;
    await waitFor(() => expect(calibrate().disabled).toBe(false), { timeout: 10_000 });
    expect(calibrate().textContent).toBe(" Calibrate Teleoperator");
    await screen.findByText("Calibrated");
    expect((screen.getByTestId("control-toggle") as HTMLButtonElement).disabled).toBe(false);
  }, 30_000);
});

describe("kept tab panels", () => {
  function Workspace() {
    const content = useRobotWorkspaceContent();
    return <><output data-testid="current-tab">{content}</output><RobotControlContent robot={ROBOT} content={content} /></>;
  }
  const showTab = async (tab: "teleoperate" | "recording" | "replay" | "config") => {
    act(() => setRobotWorkspaceContent(tab));
    await waitFor(() => expect(screen.getByTestId("current-tab").textContent).toBe(tab));
  };
  const replayPanel = () => within(screen.getByTestId("replay-panel"));

  it.each<[string, (c: FakeCore) => Promise<void>]>([
    ["shown again", async () => { await showTab("recording"); await showTab("replay"); }],
    ["after a recording stopped and saved", async (c) => deliver(c, "record-process-finalized", { nickname: "arm" })],
    ["after a recording ended by itself", async (c) => deliver(c, "record-process-shutdown", { nickname: "arm", exit_code: null, message: "Record process died unexpectedly" })],
  ])("replay reads the dataset list again when %s", async (_name, trigger) => {
    let datasets: (typeof DATASET)[] = [];
    const c = core({ discover_replay_datasets: () => datasets });
    act(() => setRobotWorkspaceContent("replay"));
    mount(<Workspace />);
    await replayPanel().findByText("No completed datasets were found in the local halvex-studio folder.");
    datasets = [DATASET];
    // Another robot's recording changes nothing here.
    deliver(c, "record-process-finalized", { nickname: "bench" });
    await act(async () => {});
    expect(c.callsOf("discover_replay_datasets")).toHaveLength(1);
    await trigger(c);
    await replayPanel().findByText("2 episodes \u00b7 600 frames");
    expect(c.callsOf("discover_replay_datasets")).toHaveLength(2);
  });
});

describe("workspace panels belong to one robot", () => {
  // The panel the operator sees: the one not inside a hidden tab.
  const shownPanel = () => {
    const shown = screen.getAllByTestId("teleop-control-panel").filter((p) => !p.closest(".hidden"));
    expect(shown).toHaveLength(1);
    return within(shown[0]);
  };

  it.each<[string, "teleoperate" | "recording", (c: FakeCore) => Promise<void>, RegExp]>([
    ["a teleoperation that crashed", "teleoperate", async (c) => {
      await setupProcessShutdownListeners();
      fireEvent.click(shownPanel().getByTestId("control-toggle"));
      await waitFor(() => expect(c.callsOf("start_remote_teleop")).toHaveLength(1));
      deliver(c, "teleop-log", "[arm] Teleop ready: control loop is running.");
      await shownPanel().findByText("Stop Control");
      deliver(c, "teleop-process-shutdown", { nickname: "arm", exit_code: null, message: "Teleop process died unexpectedly" });
      await shownPanel().findByText("Teleop process failed: Teleop process died unexpectedly");
    }, /Teleop process failed/],
    ["a recording being saved", "recording", async (c) => {
      fireEvent.click(shownPanel().getByTestId("control-toggle"));
      await waitFor(() => expect(c.callsOf("start_remote_record")).toHaveLength(1));
      deliver(c, "record-log", "[arm] Recording ready: capture loop is running.");
      await shownPanel().findByText("Stop Recording");
      await pastSecondTap();
      fireEvent.click(shownPanel().getByText("Stop Recording"));
      await shownPanel().findByText("Stopping recording and saving the dataset...");
    }, /Stopping recording|Stopping Recording/],
  ])("%s of one robot never shows on another's panel", async (_name, tab, run, leak) => {
    const c = core({ stop_remote_record: () => "Record command stop requested for nickname: arm" });
    act(() => {
      setRobotWorkspaceContent(tab);
      setSelectedOwnedRobot(ROBOT);
    });
    mount(<RobotWorkspace />);
    await waitFor(() => expect((shownPanel().getByTestId("control-toggle") as HTMLButtonElement).disabled).toBe(false));
    await run(c);

    act(() => setSelectedOwnedRobot(OTHER_ROBOT));
    await waitFor(() => expect(screen.getByTestId("robot-workspace").dataset.robotId).toBe("robot-2"));
    await waitFor(() => expect((shownPanel().getByTestId("control-toggle") as HTMLButtonElement).disabled).toBe(false));
    const text = screen.getByTestId("robot-workspace").textContent ?? "";
    expect(text).not.toMatch(leak);
    expect(shownPanel().getByText(tab === "recording" ? "Start Recording" : "Start Control")).toBeTruthy();
    // The setup view, keyed by robot as well, shows once beside the kept tabs.
    for (const view of ["config", tab, "config"] as const) {
      act(() => setRobotWorkspaceContent(view));
      await waitFor(() => expect(screen.queryAllByTestId("robot-setup-view")).toHaveLength(view === "config" ? 1 : 0));
    }
  });
});
