// One operation at a time on a robot. Its runs (teleoperation, recording, replay, rollout) hold
// the shared run state; a teleoperator calibration holds the robot's leader arms and lives in
// the mutation cache, and in the core, which a page loaded during the run asks. Both sit above
// the workspace tabs, so every panel sees the same answer whichever tab started the operation
// and whichever tabs were left since.
import { useIsMutating, useQuery } from "@tanstack/react-query";
import { isInShell } from "../bridge";
import { invokeCommand } from "../commands";
import { teleopCalibrationRunKey, teleopCalibrationRunningKey } from "../query/keys";
import { RemoteControlType, RemoteRobotStatus, useGetRemoteRobotState, type RemoteRobotState } from "../remoteRobotState";
import { normaliseCalibrationNickname } from "../robots/queries";
import { commandNickname } from "./runNames";

export type RobotOperation = "teleoperation" | "recording" | "replay" | "rollout" | "calibration";

const RUN_CONTROL_TYPES: Record<Exclude<RobotOperation, "calibration">, RemoteControlType> = {
  teleoperation: RemoteControlType.TELEOP,
  recording: RemoteControlType.RECORDING,
  replay: RemoteControlType.REPLAY,
  rollout: RemoteControlType.ROLLOUT,
};

const STARTING_WHAT: Record<RobotOperation, string> = {
  teleoperation: "teleoperation",
  recording: "a recording",
  replay: "a replay",
  rollout: "a rollout",
  calibration: "a calibration",
};

/** The tooltip of a start that another operation of the robot holds back. */
export function blockedStartText(operation: RobotOperation): string {
  return `Stop the active robot operation before starting ${STARTING_WHAT[operation]}.`;
}

/**
 * The core's refusal of a start that another operation holds back (of the robot, or of another
 * robot on a serial port the start opens), or null for any other failure. Only the core knows
 * what runs after a page load, so its refusal is what the page shows.
 */
export function startRefusal(operation: RobotOperation, failure: unknown): string | null {
  if (typeof failure !== "string") return null;
  const text = failure.trim();
  return text.startsWith("Failed to start ") && text.endsWith(blockedStartText(operation)) ? text : null;
}

/** Whether an operation other than `operation` holds the robot. */
export function otherOperationActive(
  operation: RobotOperation,
  runState: RemoteRobotState | null | undefined,
  calibrating: boolean,
): boolean {
  if (operation !== "calibration" && calibrating) return true;
  const status = runState?.status ?? RemoteRobotStatus.NONE;
  if (status === RemoteRobotStatus.NONE) return false;
  return operation === "calibration" || runState?.controlType !== RUN_CONTROL_TYPES[operation];
}

/** How often the core is asked again while it runs a calibration this page did not start. */
export const TELEOP_CALIBRATION_POLL_MS = 1000;

/** The core's answer; false outside the shell and when it cannot answer (its refusal then says why). */
export async function readTeleopCalibrationRunning(nickname: string): Promise<boolean> {
  if (!isInShell() || nickname === "") return false;
  try {
    return (await invokeCommand("is_teleoperator_calibration_running", { nickname })) === true;
  } catch {
    return false;
  }
}

/** Whether a teleoperator calibration of the robot is under way, from any view and after a reload. */
export function useTeleopCalibrationRunning(storedNickname: string | null | undefined): boolean {
  const nickname = normaliseCalibrationNickname(storedNickname ?? "");
  const mutating = useIsMutating({ mutationKey: teleopCalibrationRunKey(nickname), exact: true }) > 0;
  const { data: inCore } = useQuery({
    queryKey: teleopCalibrationRunningKey(nickname),
    queryFn: () => readTeleopCalibrationRunning(nickname),
    enabled: nickname !== "",
    // A run started before the page loaded ends without a word to it: asked until it has.
    refetchInterval: (query) => (query.state.data === true ? TELEOP_CALIBRATION_POLL_MS : false),
    retry: false,
  });
  return mutating || inCore === true;
}

/** Whether another operation than `operation` holds the robot of `storedNickname`. */
export function useOtherOperationActive(operation: RobotOperation, storedNickname: string | null | undefined): boolean {
  const { data: runState } = useGetRemoteRobotState(commandNickname(storedNickname));
  const calibrating = useTeleopCalibrationRunning(storedNickname);
  return otherOperationActive(operation, runState, calibrating);
}
