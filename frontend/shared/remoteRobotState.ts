import { useQuery } from "@tanstack/react-query";
import { queryClient } from "./query/queryClient";
import { remoteRobotStateKey } from "./query/keys";

export const RemoteRobotStatus = {
  NONE: "none",
  CONNECTING: "connecting",
  CONNECTED: "connected",
  DISCONNECTING: "disconnecting",
  STARTING: "starting",
  STARTED: "started",
  STOPPING: "stopping",
} as const;
export type RemoteRobotStatus = (typeof RemoteRobotStatus)[keyof typeof RemoteRobotStatus];

export const RemoteControlType = {
  NONE: "none",
  TELEOP: "teleop",
  RECORDING: "recording",
  REPLAY: "replay",
  ROLLOUT: "rollout",
  INFERENCE: "inference",
} as const;
export type RemoteControlType = (typeof RemoteControlType)[keyof typeof RemoteControlType];

/** The core's phase of a run that holds a robot. */
export type RunPhase = "starting" | "running" | "stopping" | "saving";

export interface RemoteRobotState<Robot = unknown> {
  status: RemoteRobotStatus;
  controlType: RemoteControlType;
  controlledRobot: Robot | null;
  /** Set on a run the page took from the core (one it did not start here). */
  source?: "core";
  /** The core's latest word on the run; "saving" is a stopped recording still writing its data. */
  phase?: RunPhase;
  /** The page's own start, sent and not yet answered: nothing the core reports meanwhile replaces it. */
  startInFlight?: boolean;
  /** The core reported the run ended while its start was in flight: the start's answer then ends it. */
  endedInFlight?: boolean;
}

export function idleRemoteRobotState(): RemoteRobotState {
  return { status: RemoteRobotStatus.NONE, controlType: RemoteControlType.NONE, controlledRobot: null };
}

export function readRemoteRobotState(nickname: string | null | undefined): RemoteRobotState {
  return queryClient.getQueryData<RemoteRobotState>(remoteRobotStateKey(nickname)) ?? idleRemoteRobotState();
}

// Every write of a run state is numbered, so a read of the core can tell the states changed since
// it was asked from those it may replace.
let writes = 0;
const lastWrite = new Map<string, number>();

/** The count of run-state writes so far: a read of the core asked now is older than any later write. */
export function runStateRevision(): number {
  return writes;
}

/** The number of the robot's latest run-state write (0: none yet). */
export function runStateRevisionOf(nickname: string | null | undefined): number {
  return lastWrite.get(nickname ?? "") ?? 0;
}

/** Puts the robot's run state in place; every view of it updates at once. */
export function storeRunState(nickname: string | null | undefined, state: RemoteRobotState): RemoteRobotState {
  lastWrite.set(nickname ?? "", ++writes);
  queryClient.setQueryData(remoteRobotStateKey(nickname), state);
  return state;
}

/** The nicknames the page holds a run state of. */
export function knownRunStates(): string[] {
  return queryClient
    .getQueriesData<RemoteRobotState>({ queryKey: remoteRobotStateKey("").slice(0, 2) })
    .map(([key]) => String(key[2] ?? ""));
}

/** Merges into the robot's run state; a null argument keeps the stored field. */
export function setRemoteRobotState(
  nickname: string | null | undefined,
  status: RemoteRobotStatus | null,
  controlType: RemoteControlType | null = null,
  controlledRobot: unknown = null,
): RemoteRobotState {
  const current = readRemoteRobotState(nickname);
  const type = controlType ?? current.controlType;
  const nextStatus = status ?? current.status;
  if (nextStatus === RemoteRobotStatus.NONE) {
    return storeRunState(nickname, { ...idleRemoteRobotState(), controlledRobot: controlledRobot ?? current.controlledRobot });
  }
  // The same run goes on: what the core said of it, and a start in flight, stay.
  const same = type === current.controlType && current.status !== RemoteRobotStatus.NONE;
  return storeRunState(nickname, {
    ...(same ? current : {}),
    status: nextStatus,
    controlType: type,
    controlledRobot: controlledRobot ?? current.controlledRobot,
  });
}

/**
 * Marks the robot's run state "starting" for `controlType`, its start in flight, unless a run
 * of another kind holds the robot: a start never overwrites another run's state. False when refused.
 */
export function claimRemoteRobotState(
  nickname: string | null | undefined,
  controlType: RemoteControlType,
  controlledRobot: unknown,
): boolean {
  const current = readRemoteRobotState(nickname);
  if (current.status !== RemoteRobotStatus.NONE && current.controlType !== controlType) return false;
  storeRunState(nickname, {
    status: RemoteRobotStatus.STARTING,
    controlType,
    controlledRobot: controlledRobot ?? current.controlledRobot,
    startInFlight: true,
  });
  return true;
}

/**
 * The core answered the page's start of `controlType`: a start it took goes on as the core
 * reports it (or ends, when the core said so meanwhile); one it refused leaves the robot idle.
 */
export function settleOwnStart(nickname: string | null | undefined, controlType: RemoteControlType, accepted: boolean): void {
  const current = readRemoteRobotState(nickname);
  if (current.controlType !== controlType || !current.startInFlight) {
    if (!accepted) releaseRemoteRobotState(nickname, controlType);
    return;
  }
  if (!accepted || current.endedInFlight) {
    storeRunState(nickname, idleRemoteRobotState());
    return;
  }
  const { startInFlight: _sent, endedInFlight: _ended, ...rest } = current;
  storeRunState(nickname, rest);
}

/** Returns the robot's run state to "none", unless a run of another kind holds it now. */
export function releaseRemoteRobotState(nickname: string | null | undefined, controlType: RemoteControlType): void {
  const current = readRemoteRobotState(nickname);
  if (current.status !== RemoteRobotStatus.NONE && current.controlType !== controlType) return;
  storeRunState(nickname, idleRemoteRobotState());
}

/**
 * The page's own stop of `controlType` has been answered. When the core has said the run is
 * stopping or saving, its end is still to come and the run stays shown until the core reports
 * it; otherwise the robot is idle now.
 */
export function settleOwnStop(nickname: string | null | undefined, controlType: RemoteControlType): void {
  const current = readRemoteRobotState(nickname);
  if (current.controlType === controlType && (current.phase === "stopping" || current.phase === "saving")) return;
  releaseRemoteRobotState(nickname, controlType);
}

export function clearRemoteRobotState(nickname: string | null | undefined): void {
  storeRunState(nickname, idleRemoteRobotState());
}

export function useGetRemoteRobotState(nickname: string | null | undefined) {
  return useQuery({
    queryKey: remoteRobotStateKey(nickname),
    queryFn: () => readRemoteRobotState(nickname),
  });
}
