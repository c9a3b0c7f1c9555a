// What the core says runs on the robots: the "robot-operation" event sent at every phase of
// every operation, and the rows of `get_robot_operations` for a page that loads meanwhile.
export type RobotOperationKind =
  | "teleop"
  | "recording"
  | "replay"
  | "rollout"
  | "inference"
  | "calibration"
  | "teleoperator-calibration"
  | "kiosk-host"
  | "kiosk-manual-drive"
  | "torque-release";

export type RobotOperationPhase = "starting" | "running" | "stopping" | "saving" | "ended";

export interface RobotOperationEnd {
  how: "completed" | "failed" | "crashed" | "stopped";
  /** Null when a signal or an unknown cause ended it. */
  exitCode: number | null;
  message: string | null;
}

export const ROBOT_OPERATION_EVENT = "robot-operation";

export interface RobotOperationEvent {
  robot: string;
  kind: RobotOperationKind;
  phase: RobotOperationPhase;
  /** Set only when the phase is "ended". */
  end: RobotOperationEnd | null;
}

/** An operation that holds a robot now (never an ended one). */
export interface RobotOperationRecord {
  robot: string;
  kind: RobotOperationKind;
  phase: Exclude<RobotOperationPhase, "ended">;
}
