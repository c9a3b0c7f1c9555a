// The leader-arm ports as the teleoperator calibration panel checks them against a port scan.
import type { DesktopSerialPortInfo } from "../commands";

export interface ArmPortState {
  bothSet: boolean;
  distinct: boolean;
  conflict: boolean;
  valid: boolean;
}

export function armPortState(
  nickname: string,
  left: string,
  right: string,
  scan: readonly DesktopSerialPortInfo[] | null,
): ArmPortState {
  const l = left.trim();
  const r = right.trim();
  const bothSet = l !== "" && r !== "";
  const distinct = l !== r;
  const entry = (port: string) => scan?.find((p) => p.port === port);
  const conflict = entry(l)?.suggestedArm === "right" || entry(r)?.suggestedArm === "left";
  return { bothSet, distinct, conflict, valid: nickname !== "" && bothSet && distinct && !conflict };
}

/** The save toast of ports that cannot be saved. */
export function armPortSaveProblem(state: ArmPortState): string {
  if (state.bothSet && !state.distinct) return "Select a different serial port for each leader arm.";
  if (state.conflict) return "The selected ports conflict with the motor IDs detected for the left and right arms.";
  return "Enter both leader arm ports before saving.";
}

/** The warning box under invalid ports. */
export function armPortWarning(state: ArmPortState): string {
  if (state.bothSet && !state.distinct) return "Select a different serial port for each leader arm.";
  if (state.conflict) return "The selected ports are reversed based on the detected motor IDs. Run Find Ports to assign them correctly.";
  return "Enter both leader arm ports above before calibrating.";
}

/** The ports a scan assigns: a side gets the port of the one entry that suggests it. */
export function assignScannedPorts(scan: readonly DesktopSerialPortInfo[]): { left: string | null; right: string | null } {
  const only = (arm: "left" | "right") => {
    const matches = scan.filter((p) => p.suggestedArm === arm);
    return matches.length === 1 ? matches[0].port : null;
  };
  return { left: only("left"), right: only("right") };
}

export interface DetectionText {
  text: string;
  tone: "green" | "amber" | "grey";
}

export function detectionText(
  side: "left" | "right",
  port: string,
  scan: readonly DesktopSerialPortInfo[],
): DetectionText {
  const entry = scan.find((p) => p.port === port.trim());
  if (!entry) return { text: "This port was not found in the latest scan.", tone: "grey" };
  const tone = entry.isComplete ? "green" : "amber";
  if (entry.probeError) return { text: `Could not inspect motors: ${entry.probeError}`, tone };
  if (entry.motorIds.length === 0) return { text: "No Feetech motors detected on this port.", tone };
  const arm = side === "left" && entry.suggestedArm === "left"
    ? "Left arm"
    : side === "right" && entry.suggestedArm === "right" ? "Right arm" : "unexpected arm";
  return {
    text: `Detected ${arm} \u00b7 Motor IDs: ${entry.motorIds.join(", ")}${entry.isComplete ? "" : " (incomplete)"}`,
    tone,
  };
}
