// A calibration moves the arms from its first moment: its panel offers a Stop for as long as it
// runs, shows at once that a tap was taken, asks again while the core has not taken the run in
// yet, and tells the stopped run as stopped, not as a failed calibration.
import { configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { NotificationArea } from "../shared/notifications";
import type { OwnedRobotWithRelations, RemoteConfig } from "../shared/robots/records";
import { TeleoperatorCalibrationPanel } from "../routes/desktop/robot/TeleoperatorCalibrationPanel";
import { CalibrationPanel } from "../routes/kiosk/robot/CalibrationPanel";
import { installFakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";

configure({ asyncUtilTimeout: 8000 });
vi.setConfig({ testTimeout: 30000 });

const ROBOT: OwnedRobotWithRelations = { id: "r1", robot_id: "t1", nickname: "@arm", robot: { id: "t1", name: "Tandrell", robot_type: "tandrell" } };
const CONFIG: RemoteConfig = { remote_ip: "10.0.0.5", remote_port: "22", left_arm_port: "/dev/a", right_arm_port: "/dev/b", keyboard: "keyboard", fps: 30 };

interface StopCase {
  name: string;
  ui: ReactNode;
  start: string;
  command: string;
  nickname: string;
}

const CASES: StopCase[] = [
  { name: "kiosk Auto calibrate", ui: <CalibrationPanel nickname="tandrell" calibration={{ shoulder: { id: 1 } }} />, start: "Auto calibrate", command: "remote_auto_calibrate", nickname: "tandrell" },
  { name: "kiosk Full Calibrate", ui: <CalibrationPanel nickname="tandrell" calibration={null} />, start: "Full Calibrate", command: "remote_auto_calibrate", nickname: "tandrell" },
  { name: "desktop teleoperator calibration", ui: <TeleoperatorCalibrationPanel robot={ROBOT} />, start: "Calibrate Teleoperator", command: "desktop_auto_calibrate_teleoperator", nickname: "arm" },
];

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

const button = (name: string) => screen.findByRole("button", { name: new RegExp(`^\\s*${name}\\s*$`) }) as Promise<HTMLButtonElement>;

describe("a calibration's Stop", () => {
  it.each(CASES)("$name: stopped from the screen, told as stopped", async (c) => {
    let stopRun = () => {};
    let stopAsks = 0;
    const core = installFakeCore({
      read_remote_config: () => CONFIG,
      write_remote_config: () => null,
      get_log_tail_all: () => [],
      read_calibration: () => [{ shoulder: { id: 1 } }, true],
      desktop_get_teleop_calibration_status: () => ({ isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: 1, calibrationPath: "/c" }),
      is_teleoperator_calibration_running: () => false,
      [c.command]: () => new Promise((_resolve, reject) => (stopRun = () => reject("Calibration stopped."))),
      stop_calibration: () => {
        // The first ask comes before the core has taken the run in.
        if (++stopAsks === 1) throw `No calibration running for nickname: ${c.nickname}`;
        stopRun();
        return `Calibration stopped for nickname: ${c.nickname}`;
      },
    });
    render(<PageHarness><NotificationArea />{c.ui}</PageHarness>);
    await waitFor(async () => expect((await button(c.start)).disabled).toBe(false));
    expect(screen.queryByRole("button", { name: /Stop Calibration/ })).toBeNull();
    fireEvent.click(await button(c.start));
    fireEvent.click(await button("Stop Calibration"));
    await screen.findByRole("button", { name: /Stopping\.\.\./ });
    await waitFor(() => expect(core.callsOf("stop_calibration")).toEqual([{ nickname: c.nickname }, { nickname: c.nickname }]));
    expect(await screen.findAllByText("Calibration stopped.")).not.toHaveLength(0);
    await waitFor(() => expect(screen.queryByRole("button", { name: /Stop Calibration|Stopping/ })).toBeNull());
    expect(screen.queryByText("Calibration error. See logs for details.")).toBeNull();
    expect(core.callsOf(c.command)).toHaveLength(1);
  });
});
