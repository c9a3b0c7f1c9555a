import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { CalibrationDebugLogs } from "../shared/calibrationDebugLogs";
import { getDefaultDesktopEnvironmentSettings, resetDesktopEnvironmentSettingsForTesting } from "../shared/environment";
import { NotificationArea } from "../shared/notifications";
import { resetProcessShutdownListenersForTesting, setupProcessShutdownListeners } from "../shared/processShutdown";
import { queryClient } from "../shared/query/queryClient";
import { remoteRobotStateKey } from "../shared/query/keys";
import { RobotLogs } from "../shared/remoteControl/RobotLogs";
import { SelectedModelPanel } from "../shared/remoteControl/SelectedModelPanel";
import { setRemoteRobotState } from "../shared/remoteRobotState";
import type { OwnedRobotWithRelations, RemoteConfig } from "../shared/robots/records";
import { DatasetReplayPanel } from "../routes/desktop/robot/DatasetReplayPanel";
import { TeleopControlTab } from "../routes/desktop/robot/TeleopControlPanel";
import { RobotControlContent } from "../routes/desktop/robot/RobotWorkspace";
import { setRobotWorkspaceContent, useRobotWorkspaceContent } from "../shared/robots/queries";
import { installFakeCore, listenerCount, type FakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";
import { pastSecondTap } from "./support/taps";

const ROBOT: OwnedRobotWithRelations = {
  id: "robot-1", robot_id: "t-1", nickname: "@arm",
  robot: { id: "t-1", name: "Tandrell", robot_type: "tandrell" },
};
const CONFIG: RemoteConfig = {
  remote_ip: "10.0.0.5", remote_port: "22", left_arm_port: "/dev/ttyL", right_arm_port: "/dev/ttyR",
  keyboard: "keyboard", fps: 30, display_data: false, record_rollout_data: true,
};
const CALIBRATED = { isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: 1, calibrationPath: "/c" };

beforeEach(() => {
  resetDesktopEnvironmentSettingsForTesting();
  resetProcessShutdownListenersForTesting();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

function core(handlers: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}): FakeCore {
  return installFakeCore({
    get_desktop_environment_settings: () => ({ ...getDefaultDesktopEnvironmentSettings(), teleopLogLevel: "warning" }),
    read_remote_config: () => CONFIG,
    desktop_get_teleop_calibration_status: () => CALIBRATED,
    set_remote_teleop_keys: () => null,
    start_remote_teleop: () => "Remote teleop command started successfully for nickname: arm",
    stop_remote_teleop: () => "Teleop command stop sent for nickname: arm",
    start_remote_record: () => "Recording command started successfully for nickname: arm",
    discover_replay_datasets: () => [],
    ...handlers,
  });
}

function mount(ui: React.ReactNode) {
  return render(<PageHarness><NotificationArea />{ui}</PageHarness>);
}

const toggle = (testId = "control-toggle") => screen.getByTestId(testId) as HTMLButtonElement;
const deliver = (c: FakeCore, event: string, payload: unknown) => act(() => c.deliver(event, payload));

async function startTeleop(c: FakeCore) {
  await waitFor(() => expect(toggle().disabled).toBe(false));
  fireEvent.click(toggle());
  await waitFor(() => expect(c.callsOf("start_remote_teleop")).toHaveLength(1));
  // Another robot's ready line does not count.
  deliver(c, "teleop-log", "[other] Teleop ready: control loop is running.");
  expect(screen.getByText(/Starting teleop\.\.\. 0s/)).toBeTruthy();
  deliver(c, "teleop-log", "[arm] Teleop ready: control loop is running.");
  await screen.findByText("Teleop is ready.");
  await screen.findByText("Stop Control");
  await pastSecondTap();
}

describe("teleoperation panel", () => {
  it("listens for the ready line before it starts, and starts in fallback without calibration", async () => {
    const c = core({ desktop_get_teleop_calibration_status: () => ({ ...CALIBRATED, isCalibrated: false }) });
    c.on("start_remote_teleop", () => {
      expect(listenerCount(c, "teleop-log")).toBeGreaterThan(0);
      return "started";
    });
    mount(<TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" />);
    await screen.findByText(/No desktop teleop calibration file was found\. Teleop will still start/);
    await startTeleop(c);
    expect(c.callsOf("start_remote_teleop")[0]).toEqual({
      config: { nickname: "arm", remote_ip: "10.0.0.5", left_arm_port: "", right_arm_port: "", keyboard: "keyboard", fps: 30, display_data: false },
    });
    expect(queryClient.getQueryData(remoteRobotStateKey("arm"))).toMatchObject({ status: "started", controlType: "teleop", controlledRobot: ROBOT });
  });

  it("forwards held keys in order, never from a text field, and an empty set on blur and stop", async () => {
    const made = Date.now();
    const c = core();
    mount(<><input aria-label="notes" /><TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" /></>);
    await startTeleop(c);
    const keys = () => c.callsOf("set_remote_teleop_keys").map((a) => a?.keys);

    fireEvent.keyDown(window, { key: "w" });
    fireEvent.keyDown(window, { key: "w", repeat: true });
    fireEvent.keyDown(window, { key: "D" });
    fireEvent.keyUp(window, { key: "w" });
    fireEvent.keyDown(window, { key: "Enter" });
    fireEvent.keyDown(screen.getByLabelText("notes"), { key: "a" });
    expect(keys()).toEqual([["w"], ["w", "d"], ["d"]]);
    fireEvent.blur(window);
    fireEvent.blur(window);
    expect(keys()).toEqual([["w"], ["w", "d"], ["d"], []]);
    expect(c.callsOf("set_remote_teleop_keys").every((a) => a?.nickname === "arm")).toBe(true);
    // Each set carries when it was made, so the core can tell one that waited out a hang.
    const stamps = c.callsOf("set_remote_teleop_keys").map((a) => a?.sentAtMs);
    expect(stamps.every((t) => typeof t === "number" && t >= made && t <= Date.now())).toBe(true);

    fireEvent.keyDown(window, { key: " " });
    fireEvent.click(toggle());
    await screen.findByText("Remote Teleop stopped: Teleop command stop sent for nickname: arm");
    expect(keys().slice(-2)).toEqual([["space"], []]);
    fireEvent.keyDown(window, { key: "w" });
    expect(keys()).toHaveLength(6);
    expect(queryClient.getQueryData(remoteRobotStateKey("arm"))).toMatchObject({ status: "none", controlType: "none" });
  });

  it("shows a failed start as an error and returns to idle", async () => {
    const c = core({ start_remote_teleop: () => { throw "Failed to start teleop (shell): boom"; } });
    mount(<TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" />);
    await waitFor(() => expect(toggle().disabled).toBe(false));
    fireEvent.click(toggle());
    await screen.findByText("Failed to start teleop (shell): boom");
    expect(listenerCount(c, "teleop-log")).toBe(0);
    expect(screen.getByText("Start Control")).toBeTruthy();
  });

  it("shows a child that died mid-run as failed, not as stopped", async () => {
    const c = core();
    await setupProcessShutdownListeners();
    mount(<TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" />);
    await startTeleop(c);
    deliver(c, "teleop-process-shutdown", { nickname: "arm", exit_code: null, message: "Teleop process died unexpectedly" });
    expect((await screen.findByTestId("run-failure")).textContent).toBe("Teleop process failed: Teleop process died unexpectedly");
    expect(screen.queryByText(/Remote Teleop stopped/)).toBeNull();
    expect(screen.getByText("Start Control")).toBeTruthy();
  });

  it("keeps the button disabled with the blocking checks as its tooltip", async () => {
    core({ read_remote_config: () => ({ ...CONFIG, remote_ip: "", fps: 0 }) });
    mount(<TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" />);
    await waitFor(() => expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe(
      "Set the robot host or IP address in Config. Set FPS to a value greater than 0.",
    ));
    expect(toggle().disabled).toBe(true);
  });
});

describe("recording panel", () => {
  async function startRecording(c: FakeCore) {
    await waitFor(() => expect(toggle().disabled).toBe(false));
    fireEvent.click(toggle());
    await waitFor(() => expect(c.callsOf("start_remote_record")).toHaveLength(1));
    deliver(c, "record-log", "[arm] Recording ready: capture loop is running.");
    await screen.findByText("Stop Recording");
    await pastSecondTap();
  }

  it("sends the record settings and waits for finalisation after a graceful stop", async () => {
    const c = core({ stop_remote_record: () => "Record command stop requested for nickname: arm" });
    mount(<TeleopControlTab ownedRobot={ROBOT} mode="recording" />);
    fireEvent.click(screen.getByText("Record Settings"));
    fireEvent.change(screen.getByDisplayValue("600"), { target: { value: "12.5" } });
    await startRecording(c);
    expect(c.callsOf("start_remote_record")[0]).toEqual({
      config: {
        robot_id: "robot-1", nickname: "arm", remote_ip: "10.0.0.5", left_arm_port: "/dev/ttyL", right_arm_port: "/dev/ttyR",
        keyboard: "keyboard", repo_id: "halvex-studio/tandrell", num_episodes: 1, episode_time_s: 12.5, reset_time_s: 5,
        single_task: "Fold the shirt", display_data: false,
      },
    });
    // Typing into a settings field while the recording runs drives nothing.
    fireEvent.keyDown(screen.getByDisplayValue("halvex-studio/tandrell"), { key: "w" });
    expect(c.callsOf("set_remote_teleop_keys")).toHaveLength(0);

    fireEvent.click(toggle());
    await screen.findByText("Stopping recording and saving the dataset...");
    deliver(c, "record-process-finalized", { nickname: "other" });
    expect(screen.queryByText("Recording stopped and saved.")).toBeNull();
    deliver(c, "record-process-finalized", { nickname: "arm" });
    await screen.findByText("Recording stopped and saved.");
    expect(listenerCount(c, "record-process-finalized")).toBe(0);
  });

  // A save the core forced, or whose recorder died while saving, is no save: its warning shows.
  it.each([
    "Recording was forced to stop; the dataset may not be complete.",
    "Recording ended with exit status: 1; the dataset may not be complete.",
  ])("shows %j, and no \"saved\", for a save that did not end saved", async (warning) => {
    const c = core({ stop_remote_record: () => "Record command stop requested for nickname: arm" });
    mount(<TeleopControlTab ownedRobot={ROBOT} mode="recording" />);
    await startRecording(c);
    fireEvent.click(toggle());
    await screen.findByText("Stopping recording and saving the dataset...");
    deliver(c, "record-process-finalized", { nickname: "arm", message: warning });
    const toast = (await screen.findByText(warning)).closest("[data-notification]") as HTMLElement;
    expect(toast.dataset.type).toBe("warning");
    expect(screen.queryByText("Recording stopped and saved.")).toBeNull();
  });

  it("does not wait when no recording was found", async () => {
    const c = core({ stop_remote_record: () => "Record process not found. Stop command sent for nickname: arm" });
    mount(<TeleopControlTab ownedRobot={ROBOT} mode="recording" />);
    await startRecording(c);
    fireEvent.click(toggle());
    await screen.findByText("Recording stopped and saved.");
  });

  it("gives up waiting after 35 s", async () => {
    const c = core({ stop_remote_record: () => "Record command stop requested for nickname: arm" });
    mount(<TeleopControlTab ownedRobot={ROBOT} mode="recording" />);
    await startRecording(c);
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fireEvent.click(toggle());
    await act(async () => { await vi.advanceTimersByTimeAsync(35_001); });
    await screen.findByText("Error: Recording took too long to finish saving. Check the record logs.");
    expect(queryClient.getQueryData(remoteRobotStateKey("arm"))).toMatchObject({ status: "none" });
  });

  it.each([
    ["0", "Episodes must be greater than 0."],
    ["abc", "Episodes must be greater than 0."],
  ])("refuses %j episodes", async (episodes, text) => {
    core();
    mount(<TeleopControlTab ownedRobot={ROBOT} mode="recording" />);
    fireEvent.click(screen.getByText("Record Settings"));
    fireEvent.change(screen.getByDisplayValue("1"), { target: { value: episodes } });
    await waitFor(() => expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe(text));
  });
});

describe("workspace tabs", () => {
  function Workspace() {
    const content = useRobotWorkspaceContent();
    return <><output data-testid="current-tab">{content}</output><RobotControlContent robot={ROBOT} content={content} /></>;
  }
  // The panel the operator sees: the one not inside a hidden tab.
  const shownPanel = () => {
    const shown = screen.getAllByTestId("teleop-control-panel").filter((p) => !p.closest(".hidden"));
    expect(shown).toHaveLength(1);
    return within(shown[0]);
  };
  const showTab = async (tab: "teleoperate" | "recording" | "config") => {
    act(() => setRobotWorkspaceContent(tab));
    await waitFor(() => expect(screen.getByTestId("current-tab").textContent).toBe(tab));
  };

  it("gives each tab its own panel and keeps a start under way through tab switches", async () => {
    const c = core({ stop_remote_record: () => "Record process not found. Stop command sent for nickname: arm" });
    act(() => setRobotWorkspaceContent("teleoperate"));
    mount(<Workspace />);
    await waitFor(() => expect((shownPanel().getByTestId("control-toggle") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(shownPanel().getByTestId("control-toggle"));
    await waitFor(() => expect(c.callsOf("start_remote_teleop")).toHaveLength(1));
    await shownPanel().findByText("Cancel startup");
    deliver(c, "teleop-log", "[arm] WARNING teleop warming up");

    for (const away of ["recording", "config", "recording"] as const) {
      await showTab(away);
      if (away === "recording") {
        // The record tab neither shows the teleoperation's start nor offers to cancel it.
        await waitFor(() => expect(shownPanel().getByText("Start Recording")).toBeTruthy());
        expect(shownPanel().queryByText("Cancel startup")).toBeNull();
        expect(shownPanel().queryByText(/Starting/)).toBeNull();
        expect(shownPanel().queryByText(/teleop warming up/)).toBeNull();
      }
      await showTab("teleoperate");
      expect(shownPanel().getByText(/Starting teleop\.\.\. \d+s/)).toBeTruthy();
      expect(shownPanel().getByText("Cancel startup")).toBeTruthy();
    }

    // The start still completes in its own tab, and its Stop stops the teleoperation.
    deliver(c, "teleop-log", "[arm] Teleop ready: control loop is running.");
    await shownPanel().findByText("Stop Control");
    await showTab("recording");
    expect(shownPanel().getByText("Start Recording")).toBeTruthy();
    await showTab("teleoperate");
    await pastSecondTap();
    fireEvent.click(shownPanel().getByText("Stop Control"));
    await screen.findByText("Remote Teleop stopped: Teleop command stop sent for nickname: arm");
    expect(c.callsOf("stop_remote_teleop")).toHaveLength(1);
    expect(c.callsOf("stop_remote_record")).toHaveLength(0);
  });
});

describe("replay panel", () => {
  const datasets = [
    { name: "other", repoId: "halvex-studio/other", path: "/d/o", createdAtMs: null, totalEpisodes: 3, totalFrames: 1200 },
    { name: "tandrell", repoId: "halvex-studio/tandrell", path: "/d/t", createdAtMs: 0, totalEpisodes: 1, totalFrames: 90 },
  ];

  it("selects the robot's own dataset and replays the chosen episode", async () => {
    const c = core({ discover_replay_datasets: () => datasets, start_remote_replay: () => "ok", stop_remote_replay: () => "stopped" });
    mount(<DatasetReplayPanel ownedRobot={ROBOT} />);
    const own = await screen.findByText("tandrell");
    expect(own.closest("button")?.getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("1 episode \u00b7 90 frames")).toBeTruthy();
    expect(screen.getByText("Created date unavailable")).toBeTruthy();
    expect((screen.getByRole("spinbutton") as HTMLInputElement).max).toBe("0");
    fireEvent.click(screen.getByText("other"));
    fireEvent.change(screen.getByRole("spinbutton"), { target: { value: "2" } });
    await waitFor(() => expect(toggle("replay-toggle").disabled).toBe(false));
    fireEvent.click(toggle("replay-toggle"));
    await waitFor(() => expect(c.callsOf("start_remote_replay")).toHaveLength(1));
    expect(c.callsOf("start_remote_replay")[0]).toEqual({
      config: { nickname: "arm", remote_ip: "10.0.0.5", repo_id: "halvex-studio/other", root: null, episode: 2, fps: 30, play_sounds: true },
    });
    deliver(c, "replay-log", "[arm] Replay ready: action loop is running.");
    await screen.findByText("Dataset replay is running.");
    await pastSecondTap();
    fireEvent.click(await screen.findByText("Stop Replay"));
    await screen.findByText("Dataset replay stopped.");
  });

  it("is blocked while another run of the robot is active", async () => {
    core({ discover_replay_datasets: () => datasets });
    setRemoteRobotState("arm", "started", "teleop");
    mount(<DatasetReplayPanel ownedRobot={ROBOT} />);
    await screen.findByText("tandrell");
    expect(toggle("replay-toggle").disabled).toBe(true);
    expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe("Stop the active robot operation before starting a replay.");
  });

  it("shows a replay that ended with a non-zero exit code as failed", async () => {
    const c = core({ discover_replay_datasets: () => datasets, start_remote_replay: () => "ok" });
    await setupProcessShutdownListeners();
    mount(<DatasetReplayPanel ownedRobot={ROBOT} />);
    await screen.findByText("tandrell");
    fireEvent.click(toggle("replay-toggle"));
    await waitFor(() => expect(c.callsOf("start_remote_replay")).toHaveLength(1));
    deliver(c, "replay-log", "[arm] Replay ready: action loop is running.");
    await screen.findByText("Stop Replay");
    deliver(c, "replay-process-shutdown", { nickname: "arm", exit_code: 2, message: "Replay process completed" });
    expect((await screen.findByTestId("run-failure")).textContent).toBe("Replay process failed: Replay process completed");
    deliver(c, "replay-process-shutdown", { nickname: "arm", exit_code: 0, message: "Replay process completed" });
    await waitFor(() => expect(screen.queryByTestId("run-failure")).toBeNull());
  });
});

describe("rollout panel", () => {
  const model = { id: "m1", name: "act-fold", model_path: "/models/act" };

  async function startRollout(c: FakeCore, config: RemoteConfig = CONFIG) {
    mount(<SelectedModelPanel model={model} ownedRobot={ROBOT} remoteConfig={config} mode="rollout" onClearAction={() => {}} />);
    // The run state's first read settles before the operator's click.
    await act(async () => {});
    fireEvent.click(toggle("rollout-toggle"));
    await waitFor(() => expect(c.callsOf("start_remote_rollout")).toHaveLength(1));
    deliver(c, "rollout-log", "[arm] Rollout ready: control loop is running.");
    await screen.findByText("Stop Rollout");
    await pastSecondTap();
  }

  const FINALISATION_FAILED = "Rollout finalization ended with exit status: 1; the recorded data may not be complete.";
  it.each<[boolean, RemoteConfig, string, string | undefined]>([
    [false, CONFIG, "Rollout stopped and dataset saved.", undefined],
    [true, CONFIG, "Error: Rollout had to be forced closed before the recorded dataset finished saving.", undefined],
    [false, { ...CONFIG, record_rollout_data: false }, "Rollout stopped.", undefined],
    // Its finalisation failed after the stop: the core's warning, never "saved".
    [false, CONFIG, FINALISATION_FAILED, FINALISATION_FAILED],
  ])("a stop finalised with forced %s", async (forced, config, text, message) => {
    const c = core({ start_remote_rollout: () => "ok", stop_remote_rollout: () => "Rollout command stop sent for nickname: arm" });
    await startRollout(c, config);
    expect(c.callsOf("start_remote_rollout")[0]).toEqual({
      config: { nickname: "arm", remote_ip: "10.0.0.5", model_path: "/models/act", task: "Fold the shirt", duration: 3600, display_data: false, record_data: config.record_rollout_data },
    });
    fireEvent.click(toggle("rollout-toggle"));
    await screen.findByText(config.record_rollout_data ? "Stopping and saving..." : "Stopping rollout...");
    deliver(c, "rollout-process-finalized", { nickname: "arm", forced, ...(message ? { message } : {}) });
    await screen.findByText(text);
    if (message) expect(screen.queryByText(/saved/)).toBeNull();
    expect(queryClient.getQueryData(remoteRobotStateKey("arm"))).toMatchObject({ status: "none" });
  });

  it("refuses a duration that is not above 0 before sending anything", async () => {
    const c = core();
    mount(<SelectedModelPanel model={model} ownedRobot={ROBOT} remoteConfig={CONFIG} mode="rollout" onClearAction={() => {}} />);
    fireEvent.click(screen.getByText("Rollout Settings"));
    fireEvent.change(screen.getByDisplayValue("3600"), { target: { value: "0" } });
    fireEvent.click(toggle("rollout-toggle"));
    await screen.findByText("Duration must be greater than 0.");
    expect(c.callsOf("start_remote_rollout")).toHaveLength(0);
  });
});

describe("robot log card", () => {
  it("shows its robot's lines at the level threshold in 200 ms batches, and nothing after the run", async () => {
    const c = core();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { rerender } = mount(<RobotLogs isControlling nickname="arm" mode="recording" />);
    await waitFor(() => expect(listenerCount(c, "record-log")).toBe(1));
    await act(async () => { await vi.advanceTimersByTimeAsync(10); });
    for (const line of ["[arm] INFO starting", "[arm] WARNING low battery", "[other] ERROR x", "[arm] tick", "[arm] tick", "[arm] tick"]) {
      c.deliver("record-log", line);
    }
    expect(screen.getByText("Waiting for recording output...")).toBeTruthy();
    await act(async () => { await vi.advanceTimersByTimeAsync(200); });
    const lines = within(screen.getByTestId("robot-log-lines")).getAllByText(/\[arm\]/).map((e) => e.textContent);
    expect(lines).toEqual(["[arm] WARNING low battery", "[arm] tick [repeated x3]"]);

    c.deliver("record-log", "[arm] pending at the end");
    rerender(<PageHarness><NotificationArea /><RobotLogs isControlling={false} nickname="arm" mode="recording" /></PageHarness>);
    await screen.findByText("[arm] pending at the end");
    expect(listenerCount(c, "record-log")).toBe(0);
    expect(screen.getByText("3 recent entries shown")).toBeTruthy();
    expect(screen.getByText("Recording idle")).toBeTruthy();
  });

  it("shows the newest 40 of the 60 lines it keeps", async () => {
    const c = core();
    mount(<RobotLogs isControlling nickname="arm" />);
    await waitFor(() => expect(listenerCount(c, "teleop-log")).toBe(1));
    act(() => { for (let i = 0; i < 70; i++) c.deliver("teleop-log", `[arm] line ${i}`); });
    await screen.findByText("40 recent entries shown");
    expect(screen.queryByText("[arm] line 29")).toBeNull();
    expect(screen.getByText("[arm] line 30")).toBeTruthy();
    fireEvent.click(screen.getByText("Clear"));
    expect(screen.getByText("Waiting for teleop output...")).toBeTruthy();
  });
});

describe("calibration debug logs", () => {
  it("deletes the log files only after the operator confirms", async () => {
    const c = core({ get_log_tail_all: () => ["x"], clear_log_dir: () => 3 });
    mount(<CalibrationDebugLogs isActive nickname="arm" />);
    fireEvent.click(await screen.findByText("Clear Logs"));
    await screen.findByText("Clear all logs?");
    fireEvent.click(screen.getByText("Cancel"));
    expect(c.callsOf("clear_log_dir")).toHaveLength(0);
    fireEvent.click(screen.getByText("Clear Logs"));
    fireEvent.click(await screen.findByText("Delete Logs"));
    await screen.findByText("Calibration logs cleared.");
    expect(c.callsOf("clear_log_dir")).toHaveLength(1);
  });
});
