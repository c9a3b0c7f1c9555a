// One run per tap: a double tap on a start, whose stop shows as soon as the start is answered,
// does not stop what its first tap started; a later tap on the stop does.
import { act, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { getDefaultDesktopEnvironmentSettings, resetDesktopEnvironmentSettingsForTesting } from "../shared/environment";
import { NotificationArea } from "../shared/notifications";
import { RobotStatusProvider } from "../shared/RobotStatusProvider";
import type { OwnedRobotWithRelations } from "../shared/robots/records";
import { TeleopControlTab } from "../routes/desktop/robot/TeleopControlPanel";
import { kioskEventHub } from "../routes/kiosk/robot/kioskEvents";
import { ManualDriveCard } from "../routes/kiosk/robot/ManualDriveCard";
import { KioskRobotPage } from "../routes/kiosk/robot/page";
import { installFakeCore, type FakeCore } from "./support/fakeCore";
import { PageHarness, goTo } from "./support/render";
import { SECOND_TAP_MS } from "../shared/tapGuard";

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
  confirm: (core: FakeCore) => void;
}

const CASES: TapCase[] = [
  {
    name: "kiosk Start Robot",
    route: "/kiosk/robot/",
    core: () => {
      let running = false;
      return installFakeCore({
        get_app_mode: () => true,
        read_calibration: () => [{ shoulder: { id: 1 } }, true],
        is_kiosk_host_active: () => running,
        is_kiosk_calibration_running: () => false,
        is_kiosk_torque_release_running: () => false,
        start_kiosk_host: () => { running = true; return "Robot starting for nickname: tandrell"; },
        stop_kiosk_host: () => { running = false; return "Robot stopping for nickname: tandrell"; },
        stop_kiosk_manual_drive: () => "stopped",
      });
    },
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
        start_kiosk_manual_drive: () => { active = true; return "started"; },
        set_kiosk_manual_drive_keys: () => null,
        stop_kiosk_manual_drive: () => { active = false; return "stopped"; },
      });
    },
    ui: <ManualDriveCard nickname="r1" robotStarted />,
    start: "Start Manual Control",
    stop: "Stop Manual Control",
    startCommand: "start_kiosk_manual_drive",
    stopCommand: "stop_kiosk_manual_drive",
    confirm: () => {},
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
      start_remote_teleop: () => "Remote teleop command started successfully for nickname: arm",
      stop_remote_teleop: () => "Teleop command stop sent for nickname: arm",
    }),
    ui: <TeleopControlTab ownedRobot={ROBOT} mode="teleoperation" />,
    start: "Start Control",
    stop: "Cancel startup",
    startCommand: "start_remote_teleop",
    stopCommand: "stop_remote_teleop",
    confirm: () => {},
  },
];

beforeEach(() => {
  kioskEventHub.reset();
  resetDesktopEnvironmentSettingsForTesting();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("one run per tap", () => {
  it.each(CASES)("$name: the second tap of a double tap leaves the run going", async (c) => {
    // The page's clock stands still until the test moves it: a slow machine makes no tap later.
    let now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    goTo(c.route);
    const core = c.core();
    render(<Page>{c.ui}</Page>);
    fireEvent.click(await enabled(c.start));
    await waitFor(() => expect(core.callsOf(c.startCommand)).toHaveLength(1));
    c.confirm(core);
    const stop = await enabled(c.stop);
    fireEvent.click(stop);
    await new Promise((r) => setTimeout(r, 50));
    expect(core.callsOf(c.stopCommand)).toHaveLength(0);
    expect(core.callsOf(c.startCommand)).toHaveLength(1);

    now += SECOND_TAP_MS;
    fireEvent.click(await enabled(c.stop));
    await waitFor(() => expect(core.callsOf(c.stopCommand)).toHaveLength(1));
  });
});
