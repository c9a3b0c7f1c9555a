// One run per tap: a double tap on a start, whose stop shows as soon as the start is answered,
// does not stop what its first tap started; every other tap on the stop stops, however soon
// after the stop showed up it comes, and shows at once that it was taken.
import { act, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { getDefaultDesktopEnvironmentSettings, resetDesktopEnvironmentSettingsForTesting } from "../shared/environment";
import { NotificationArea } from "../shared/notifications";
import { RobotStatusProvider } from "../shared/RobotStatusProvider";
import type { OwnedRobotWithRelations } from "../shared/robots/records";
import { TeleopControlTab } from "../routes/desktop/robot/TeleopControlPanel";
import { DatasetReplayPanel } from "../routes/desktop/robot/DatasetReplayPanel";
import { SelectedModelPanel } from "../shared/remoteControl/SelectedModelPanel";
import { kioskEventHub } from "../routes/kiosk/robot/kioskEvents";
import { ManualDriveCard } from "../routes/kiosk/robot/ManualDriveCard";
import { KioskRobotPage } from "../routes/kiosk/robot/page";
import { installFakeCore, type FakeCore } from "./support/fakeCore";
import { PageHarness, goTo } from "./support/render";
import { CONFIRM_ARMING_MS, SECOND_TAP_MS, SECOND_TAP_TEXT } from "../shared/tapGuard";

// Page code loads on first use, which takes a while on a busy machine.
configure({ asyncUtilTimeout: 8000 });
vi.setConfig({ testTimeout: 30000 });

const ROBOT: OwnedRobotWithRelations = {
  id: "robot-1", robot_id: "t-1", nickname: "@arm",
  robot: { id: "t-1", name: "Tandrell", robot_type: "tandrell" },
};

function Page({ children }: { children: ReactNode }) {
  return (
    <PageHarness>
      <RobotStatusProvider>
        {children}
        <NotificationArea />
      </RobotStatusProvider>
    </PageHarness>
  );
}

const named = (name: string) => screen.findByRole("button", { name: new RegExp(`^\\s*${name}\\s*$`) }) as Promise<HTMLButtonElement>;
const enabled = async (name: string) => {
  const b = await named(name);
  await waitFor(() => expect(b.disabled).toBe(false));
  return b;
};

/** A core answer the test lets go of. */
function gate() {
  let open = () => {};
  const opened = new Promise<void>((resolve) => (open = resolve));
  return { opened, open };
}
let startGate = gate();
let stopGate = gate();

interface TapCase {
  name: string;
  route: string;
  core: () => FakeCore;
  ui: ReactNode;
  start: string;
  stop: string;
  startCommand: string;
  stopCommand: string;
  /** What the core does once the start was sent, until the stop shows. */
  confirm: (core: FakeCore) => void | Promise<void>;
}

const REMOTE_CONFIG = {
  remote_ip: "10.0.0.5", remote_port: "22", left_arm_port: "/dev/ttyL", right_arm_port: "/dev/ttyR",
  keyboard: "keyboard", fps: 30, display_data: false, record_rollout_data: false,
};

/** A desktop run's core: its start waits for the test, its stop for the test too. */
const desktopCore = (start: string, stop: string, extra: Record<string, () => unknown> = {}) => () => installFakeCore({
  get_desktop_environment_settings: () => getDefaultDesktopEnvironmentSettings(),
  read_remote_config: () => REMOTE_CONFIG,
  desktop_get_teleop_calibration_status: () => ({ isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: 1, calibrationPath: "/c" }),
  set_remote_teleop_keys: () => null,
  [start]: async () => { await startGate.opened; return `${start} started for nickname: arm`; },
  [stop]: async () => { await stopGate.opened; return `${stop} done for nickname: arm`; },
  ...extra,
});

/** The kiosk host's core, its stop held by the test; `endsOnStop`: the stop's answer ends the host (else the test does). */
function kioskHostCore(endsOnStop = true) {
  const host = { running: false };
  const core = installFakeCore({
    get_app_mode: () => true,
    read_calibration: () => [{ shoulder: { id: 1 } }, true],
    is_kiosk_host_active: () => host.running,
    is_kiosk_calibration_running: () => false,
    is_kiosk_torque_release_running: () => false,
    start_kiosk_host: () => { host.running = true; return "Robot starting for nickname: tandrell"; },
    stop_kiosk_host: async () => {
      await stopGate.opened;
      if (endsOnStop) host.running = false;
      return "Robot stopping for nickname: tandrell";
    },
    stop_kiosk_manual_drive: () => "stopped",
  });
  return { core, host };
}

const CASES: TapCase[] = [
  {
    name: "kiosk Start Robot",
    route: "/kiosk/robot/",
    core: () => kioskHostCore().core,
    ui: <KioskRobotPage />,
    start: "Start Robot",
    stop: "Stop Robot",
    startCommand: "start_kiosk_host",
    stopCommand: "stop_kiosk_host",
    confirm: (c) => act(() => c.deliver("kiosk-host-log", "[[tandrell] HOST] waiting for commands")),
  },
  {
    name: "kiosk Start Manual Control",
    route: "/kiosk/robot/",
    core: () => {
      let active = false;
      return installFakeCore({
        is_kiosk_manual_drive_active: () => active,
        start_kiosk_manual_drive: async () => { await startGate.opened; active = true; return "started"; },
        set_kiosk_manual_drive_keys: () => null,
        stop_kiosk_manual_drive: async () => { await stopGate.opened; active = false; return "stopped"; },
      });
    },
    ui: <ManualDriveCard nickname="r1" robotStarted />,
    start: "Start Manual Control",
    stop: "Stop Manual Control",
    startCommand: "start_kiosk_manual_drive",
    stopCommand: "stop_kiosk_manual_drive",
    confirm: () => act(() => startGate.open()),
  },
  {
    name: "desktop Start Control",
    route: "/desktop/robot/",
    core: () => installFakeCore({
      get_desktop_environment_settings: () => getDefaultDesktopEnvironmentSettings(),
      read_remote_config: () => ({
        remote_ip: "10.0.0.5", remote_port: "22", left_arm_port: "/dev/ttyL", right_arm_port: "/dev/ttyR",
        keyboard: "keyboard", fps: 30, display_data: false,
      }),
      desktop_get_teleop_calibration_status: () => ({ isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: 1, calibrationPath: "/c" }),
      set_remote_teleop_keys: () => null,
      start_remote_teleop: async () => { await startGate.opened; return "Remote teleop command started successfully for nickname: arm"; },
      stop_remote_teleop: async () => { await stopGate.opened; return "Teleop command stop sent for nickname: arm"; },
    }),
    ui: <TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" />,
    start: "Start Control",
    stop: "Cancel startup",
    startCommand: "start_remote_teleop",
    stopCommand: "stop_remote_teleop",
    confirm: () => act(() => startGate.open()),
  },
  {
    name: "desktop Start Recording",
    route: "/desktop/robot/",
    core: desktopCore("start_remote_record", "stop_remote_record"),
    ui: <TeleopControlTab ownedRobot={ROBOT} mode="recording" />,
    start: "Start Recording",
    stop: "Cancel startup",
    startCommand: "start_remote_record",
    stopCommand: "stop_remote_record",
    confirm: () => act(() => startGate.open()),
  },
  {
    name: "desktop Start Replay",
    route: "/desktop/robot/",
    core: desktopCore("start_remote_replay", "stop_remote_replay", {
      discover_replay_datasets: () => [{ name: "tandrell", repoId: "halvex-studio/tandrell", path: "/d/t", createdAtMs: 0, totalEpisodes: 1, totalFrames: 90 }],
    }),
    ui: <DatasetReplayPanel ownedRobot={ROBOT} />,
    start: "Start Replay",
    stop: "Cancel startup",
    startCommand: "start_remote_replay",
    stopCommand: "stop_remote_replay",
    confirm: () => act(() => startGate.open()),
  },
  {
    name: "desktop Start Rollout",
    route: "/desktop/robot/",
    core: desktopCore("start_remote_rollout", "stop_remote_rollout"),
    ui: <SelectedModelPanel model={{ id: "m1", name: "act-fold", model_path: "/models/act" }} ownedRobot={ROBOT} remoteConfig={REMOTE_CONFIG} mode="rollout" onClearAction={() => {}} />,
    start: "Start Rollout",
    stop: "Cancel startup",
    startCommand: "start_remote_rollout",
    stopCommand: "stop_remote_rollout",
    confirm: () => act(() => startGate.open()),
  },
];

beforeEach(() => {
  startGate = gate();
  stopGate = gate();
  kioskEventHub.reset();
  resetDesktopEnvironmentSettingsForTesting();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

// The page's clock moves only when the test moves it, between the steps that matter: a slow
// machine makes no tap later, and a rule that counts from the wrong moment is seen.
function pageClock() {
  let now = 1_000_000;
  vi.spyOn(Date, "now").mockImplementation(() => now);
  return { pass: (ms: number) => (now += ms) };
}

const stopTaken = (c: TapCase, core: FakeCore) =>
  waitFor(() => {
    expect(core.callsOf(c.stopCommand)).toHaveLength(1);
    // Taken at once, before the core has answered.
    expect(screen.getByRole("button", { name: /Stopping.*\.\.\./ })).toBeTruthy();
  });

// The start tapped once; `beforeStopShows` ms later the core confirms it and the Stop shows.
async function startedUntilTheStopShows(c: TapCase, beforeStopShows: number) {
  const clock = pageClock();
  goTo(c.route);
  const core = c.core();
  render(<Page>{c.ui}</Page>);
  fireEvent.click(await enabled(c.start));
  await waitFor(() => expect(core.callsOf(c.startCommand)).toHaveLength(1));
  clock.pass(beforeStopShows);
  await c.confirm(core);
  return { clock, core, stop: await enabled(c.stop) };
}

describe("one run per tap", () => {
  it.each(CASES)("$name: the second tap of a double tap leaves the run going and is told, the next tap stops", async (c) => {
    const { clock, core, stop } = await startedUntilTheStopShows(c, 150);
    clock.pass(150);
    fireEvent.click(stop);
    await new Promise((r) => setTimeout(r, 50));
    expect(core.callsOf(c.stopCommand)).toHaveLength(0);
    expect(core.callsOf(c.startCommand)).toHaveLength(1);
    await named(SECOND_TAP_TEXT);

    // Past the double tap's span from the start tap, though not from the stop's showing.
    clock.pass(SECOND_TAP_MS - 300);
    fireEvent.click(await enabled(SECOND_TAP_TEXT));
    await stopTaken(c, core);
    stopGate.open();
  });

  it.each(CASES)("$name: a stop tapped 300 ms after it shows, seconds after its start, stops", async (c) => {
    const { clock, core, stop } = await startedUntilTheStopShows(c, 4000);
    clock.pass(300);
    fireEvent.click(stop);
    await stopTaken(c, core);
    expect(core.callsOf(c.startCommand)).toHaveLength(1);
    stopGate.open();
  });

  it("a tap on a start, its double tap swallowed, then a second start: only that start's own second tap is swallowed", async () => {
    const c = CASES[1];
    const clock = pageClock();
    goTo(c.route);
    const core = c.core();
    stopGate.open();
    render(<Page>{c.ui}</Page>);
    fireEvent.click(await enabled(c.start));
    await c.confirm(core);
    clock.pass(5000);
    fireEvent.click(await enabled(c.stop));
    await waitFor(() => expect(core.callsOf(c.stopCommand)).toHaveLength(1));
    clock.pass(5000);
    fireEvent.click(await enabled(c.start));
    await waitFor(() => expect(core.callsOf(c.startCommand)).toHaveLength(2));
    clock.pass(200);
    fireEvent.click(await enabled(c.stop));
    await new Promise((r) => setTimeout(r, 50));
    expect(core.callsOf(c.stopCommand)).toHaveLength(1);
    clock.pass(100);
    // A double tap has one second tap: a third tap is the operator's stop.
    fireEvent.click(await enabled(c.stop));
    await waitFor(() => expect(core.callsOf(c.stopCommand)).toHaveLength(2));
  });
});

describe("taps after a stop", () => {
  it.each(CASES)("$name: taps 400 ms apart on its stop stop it once and start nothing; a start a second later starts", async (c) => {
    const { clock, core, stop } = await startedUntilTheStopShows(c, 4000);
    fireEvent.click(stop);
    await stopTaken(c, core);
    // The stop ends at once: the start is back under the finger that goes on tapping.
    await act(async () => stopGate.open());
    for (let i = 0; i < 2; i++) {
      clock.pass(400);
      fireEvent.click(await enabled(c.start));
    }
    await new Promise((r) => setTimeout(r, 50));
    expect(core.callsOf(c.startCommand)).toHaveLength(1);
    expect(core.callsOf(c.stopCommand)).toHaveLength(1);

    clock.pass(1000);
    fireEvent.click(await enabled(c.start));
    await waitFor(() => expect(core.callsOf(c.startCommand)).toHaveLength(2));
  });

  it("kiosk Stop Robot: a late answer of a stop the core already told ended does not start the cooldown again", async () => {
    let host = { running: false };
    const c: TapCase = {
      ...CASES[0],
      core: () => {
        const made = kioskHostCore(false);
        host = made.host;
        return made.core;
      },
    };
    const { clock, core, stop } = await startedUntilTheStopShows(c, 4000);
    fireEvent.click(stop);
    await stopTaken(c, core);
    // The core tells the end at once; the stop's own answer comes a second later (a loaded
    // machine), after the operator has lifted the finger.
    host.running = false;
    act(() => core.deliver("kiosk-host-stop-success", { nickname: "tandrell", message: "Robot stopped" }));
    await enabled(c.start);
    clock.pass(1000);
    await act(async () => stopGate.open());
    await new Promise((r) => setTimeout(r, 50));
    clock.pass(100);
    fireEvent.click(await enabled(c.start));
    await waitFor(() => expect(core.callsOf(c.startCommand)).toHaveLength(2));
  });

  it("kiosk: Stop Manual Control tapped three times opens no torque release, and Untorque Now is armed only once seen", async () => {
    const clock = pageClock();
    goTo("/kiosk/robot/");
    let bridge = true;
    const core = installFakeCore({
      get_app_mode: () => true,
      read_calibration: () => [{ shoulder: { id: 1 } }, true],
      is_kiosk_host_active: () => true,
      is_kiosk_calibration_running: () => false,
      is_kiosk_torque_release_running: () => false,
      is_kiosk_manual_drive_active: () => bridge,
      set_kiosk_manual_drive_keys: () => null,
      stop_kiosk_manual_drive: () => { bridge = false; return "stopped"; },
      untorque_kiosk_robot_arms: () => "Untorqued",
    });
    render(<Page><KioskRobotPage /></Page>);
    // The host's poll counts it as running once its start grace is behind it.
    clock.pass(10_000);
    fireEvent.click(await enabled("Stop Manual Control"));
    await waitFor(() => expect(core.callsOf("stop_kiosk_manual_drive")).toHaveLength(1));
    // What slides under the finger takes none of the next taps.
    for (const label of ["Untorque Arms", "Untorque Arms"]) {
      clock.pass(200);
      fireEvent.click(await enabled(label));
    }
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByRole("button", { name: /Untorque Now/ })).toBeNull();

    clock.pass(1000);
    fireEvent.click(await enabled("Untorque Arms"));
    const now = await named("Untorque Now");
    fireEvent.click(now);
    clock.pass(CONFIRM_ARMING_MS - 100);
    fireEvent.click(now);
    await new Promise((r) => setTimeout(r, 50));
    expect(core.callsOf("untorque_kiosk_robot_arms")).toHaveLength(0);
    clock.pass(100);
    fireEvent.click(now);
    await waitFor(() => expect(core.callsOf("untorque_kiosk_robot_arms")).toHaveLength(1));
  });
});

describe("the kiosk host while it starts", () => {
  it("offers its Stop from the start tap on, and a stop tapped before the start is answered follows the answer", async () => {
    const clock = pageClock();
    goTo("/kiosk/robot/");
    let running = false;
    const core = installFakeCore({
      get_app_mode: () => true,
      read_calibration: () => [{ shoulder: { id: 1 } }, true],
      is_kiosk_host_active: () => running,
      is_kiosk_calibration_running: () => false,
      is_kiosk_torque_release_running: () => false,
      start_kiosk_host: async () => { await startGate.opened; running = true; return "Robot starting for nickname: tandrell"; },
      stop_kiosk_host: () => { running = false; return "Robot stopping for nickname: tandrell"; },
      stop_kiosk_manual_drive: () => "stopped",
    });
    render(<Page><KioskRobotPage /></Page>);
    fireEvent.click(await enabled("Start Robot"));
    clock.pass(SECOND_TAP_MS);
    fireEvent.click(await enabled("Stop Robot"));
    await screen.findByRole("button", { name: /Stopping\.\.\./ });
    expect(core.callsOf("stop_kiosk_host")).toHaveLength(0);
    // The host's own start news does not undo the stop.
    act(() => core.deliver("kiosk-host-start-success", { nickname: "tandrell", message: "Kiosk host started successfully", pid: 1 }));
    await act(async () => startGate.open());
    await waitFor(() => expect(core.callsOf("stop_kiosk_host")).toHaveLength(1));
    await enabled("Start Robot");
  });
});
