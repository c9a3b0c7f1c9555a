import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { NotificationArea } from "../shared/notifications";
import type { DesktopSerialPortInfo } from "../shared/commands";
import type { OwnedRobotWithRelations, RemoteConfig } from "../shared/robots/records";
import { TeleoperatorCalibrationPanel } from "../routes/desktop/robot/TeleoperatorCalibrationPanel";
import { installFakeCore, type FakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";

const ROBOT: OwnedRobotWithRelations = { id: "r1", robot_id: "t1", nickname: "@@arm", robot: { id: "t1", name: "Tandrell", robot_type: "tandrell" } };
const CONFIG: RemoteConfig = { remote_ip: "10.0.0.5", remote_port: "22", left_arm_port: "", right_arm_port: "", keyboard: "keyboard", fps: 30 };
const port = (name: string, ids: number[], arm: "left" | "right" | null): DesktopSerialPortInfo =>
  ({ port: name, motorIds: ids, suggestedArm: arm, isComplete: ids.length === 6, probeError: null });
const LEFT = port("/dev/a", [1, 2, 3, 4, 5, 6], "left");
const RIGHT = port("/dev/b", [7, 8, 9, 10, 11, 12], "right");

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

function setUp(handlers: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}): FakeCore {
  let calibrated = false;
  const core = installFakeCore({
    read_remote_config: () => CONFIG,
    write_remote_config: () => null,
    get_log_tail_all: () => ["old line"],
    desktop_get_teleop_calibration_status: () => ({ isCalibrated: calibrated, leftCalibrated: calibrated, rightCalibrated: calibrated, modifiedAt: calibrated ? 1_700_000_000_000 : null, calibrationPath: "/c" }),
    desktop_auto_calibrate_teleoperator: () => {
      calibrated = true;
      return null;
    },
    ...handlers,
  });
  render(<PageHarness><NotificationArea /><TeleoperatorCalibrationPanel robot={ROBOT} /></PageHarness>);
  return core;
}

const field = (side: "left" | "right") => screen.getByPlaceholderText(side === "left" ? "COM5 or /dev/robotLeftArm" : "COM6 or /dev/robotRightArm") as HTMLInputElement;
const type = (side: "left" | "right", value: string) => fireEvent.change(field(side), { target: { value } });

describe("teleoperator calibration panel", () => {
  it("assigns both arms from a scan and calibrates with the saved ports", async () => {
    const core = setUp({ desktop_list_serial_ports: () => [RIGHT, LEFT] });
    await screen.findByText("Calibration Required");
    fireEvent.click(screen.getByText("Find Ports & Motors"));
    await screen.findByText("Detected and assigned both leader arms from their motor IDs.");
    expect([field("left").value, field("right").value]).toEqual(["/dev/a", "/dev/b"]);
    expect(screen.getByTestId("right-detection").textContent).toBe("Detected Right arm \u00b7 Motor IDs: 7, 8, 9, 10, 11, 12");
    expect(core.callsOf("write_remote_config")).toHaveLength(0);

    fireEvent.click(screen.getByText("Calibrate Teleoperator"));
    await screen.findByText("Teleoperator calibration completed.");
    expect(core.callsOf("write_remote_config")[0]).toEqual({ nickname: "@@arm", config: { ...CONFIG, left_arm_port: "/dev/a", right_arm_port: "/dev/b" } });
    expect(core.callsOf("desktop_auto_calibrate_teleoperator")[0]).toEqual({
      config: { nickname: "arm", teleop_type: "bi_tandrell_leader", left_arm_port: "/dev/a", right_arm_port: "/dev/b" },
    });
    expect(screen.queryByText("Teleoperator arm ports saved.")).toBeNull();
    await screen.findByText("Calibrated");
  });

  it.each([
    ["two entries for one side", [LEFT, { ...LEFT, port: "/dev/c" }], "Port scan finished. Review the detection details in each arm port box.", ["", ""]],
    ["no port at all", [], "No serial ports were found. Connect both leader arms and try again.", ["", ""]],
  ])("a scan with %s fills nothing", async (_name, found, toast, values) => {
    setUp({ desktop_list_serial_ports: () => found });
    fireEvent.click(await screen.findByText("Find Ports & Motors"));
    await screen.findByText(toast);
    expect([field("left").value, field("right").value]).toEqual(values);
  });

  it("calls ports reversed against the scan, and the same port twice a conflict", async () => {
    setUp({ desktop_list_serial_ports: () => [LEFT, RIGHT] });
    fireEvent.click(await screen.findByText("Find Ports & Motors"));
    await screen.findByText("Detected and assigned both leader arms from their motor IDs.");
    type("left", "/dev/b");
    type("right", "/dev/a");
    expect(screen.getByTestId("arm-port-warning").textContent?.trim()).toBe(
      "The selected ports are reversed based on the detected motor IDs. Run Find Ports to assign them correctly.",
    );
    type("right", "/dev/x");
    expect(screen.getByTestId("right-detection").textContent).toBe("This port was not found in the latest scan.");
    type("left", "COM5");
    type("right", "COM5");
    expect(screen.getByTestId("arm-port-warning").textContent?.trim()).toBe("Select a different serial port for each leader arm.");
    expect((screen.getByText("Save Arm Ports") as HTMLButtonElement).disabled).toBe(true);
  });

  it("keeps the saved ports when the calibration fails and shows only the fixed toast", async () => {
    const core = setUp({ desktop_auto_calibrate_teleoperator: () => { throw "Calibration command failed: no motors"; } });
    await screen.findByText("Calibration Required");
    type("left", " COM5 ");
    type("right", "COM6");
    fireEvent.click(screen.getByText("Calibrate Teleoperator"));
    await screen.findByText("Calibration error. See logs for details.");
    expect(screen.queryByText(/no motors/)).toBeNull();
    expect(core.callsOf("write_remote_config")[0]?.config).toMatchObject({ left_arm_port: "COM5", right_arm_port: "COM6" });
    expect(console.debug).toHaveBeenCalledWith("Desktop teleoperator calibration failure details:", "Calibration command failed: no motors");
    await waitFor(() => expect(screen.getByText("Logs captured for the current calibration run.")).toBeTruthy());
  });

  const SAME_ROBOT = "Failed to start a calibration: arm is running a calibration. Stop the active robot operation before starting a calibration.";
  const PORT_HELD = "Failed to start a calibration: serial port /dev/ttyACM0 is in use by bot's teleoperation. Stop the active robot operation before starting a calibration.";
  it.each([
    ["a second calibration of the robot", SAME_ROBOT, SAME_ROBOT],
    ["a port another robot holds", PORT_HELD, PORT_HELD],
    ["a program that could not start", "Failed to launch desktop teleoperator calibration: No such file or directory", "Calibration error. See logs for details."],
    ["another kind's refusal", "Failed to start teleoperation: arm is running a calibration. Stop the active robot operation before starting teleoperation.", "Calibration error. See logs for details."],
  ])("a core refusal is shown as it is, any other failure as the fixed toast: %s", async (_name, failure, toast) => {
    setUp({ desktop_auto_calibrate_teleoperator: () => { throw failure; } });
    await screen.findByText("Calibration Required");
    type("left", "/dev/ttyACM0");
    type("right", "/dev/ttyACM1");
    fireEvent.click(screen.getByText("Calibrate Teleoperator"));
    await screen.findByText(toast);
    if (toast !== failure) expect(screen.queryByText(failure)).toBeNull();
    await waitFor(() => expect((screen.getByTestId("calibrate-teleoperator") as HTMLButtonElement).disabled).toBe(false));
  });
});
