import { useQuery } from "@tanstack/react-query";
import { queryClient } from "./query/queryClient";
import { remoteRobotOwnRunKey, remoteRobotStateKey } from "./query/keys";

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

export interface RemoteRobotState<Robot = unknown> {
  status: RemoteRobotStatus;
  controlType: RemoteControlType;
  controlledRobot: Robot | null;
  /** Set on a run the page took from the core (one it did not start); any change of the page drops it. */
  source?: "core";
}

export function idleRemoteRobotState(): RemoteRobotState {
  return { status: RemoteRobotStatus.NONE, controlType: RemoteControlType.NONE, controlledRobot: null };
}

export function readRemoteRobotState(nickname: string | null | undefined): RemoteRobotState {
  return queryClient.getQueryData<RemoteRobotState>(remoteRobotStateKey(nickname)) ?? idleRemoteRobotState();
}

/**
 * Whether the page held a run of its own on the robot since the core last reported no session
 * there: a run it stopped may still be ending in the core, which is no run to take over. Kept
 * beside the run state, in the same cache.
 */
export function readOwnRunMark(nickname: string | null | undefined): boolean {
  return queryClient.getQueryData<boolean>(remoteRobotOwnRunKey(nickname)) ?? false;
}

function setOwnRunMark(nickname: string | null | undefined, ownRun: boolean): void {
  queryClient.setQueryData<boolean>(remoteRobotOwnRunKey(nickname), ownRun);
}

// A run the page started, or one it took from the core and then stopped or saw end, is its own.
function markPageChange(nickname: string | null | undefined, current: RemoteRobotState, next: RemoteRobotState): void {
  const touchedRun = current.status !== RemoteRobotStatus.NONE || next.status !== RemoteRobotStatus.NONE;
  if (touchedRun) setOwnRunMark(nickname, true);
}

/** Merges into the robot's run state; a null argument keeps the stored field. */
export function setRemoteRobotState(
  nickname: string | null | undefined,
  status: RemoteRobotStatus | null,
  controlType: RemoteControlType | null = null,
  controlledRobot: unknown = null,
): RemoteRobotState {
  const current = readRemoteRobotState(nickname);
  const next: RemoteRobotState = {
    status: status ?? current.status,
    controlType: controlType ?? current.controlType,
    controlledRobot: controlledRobot ?? current.controlledRobot,
  };
  queryClient.setQueryData(remoteRobotStateKey(nickname), next);
  markPageChange(nickname, current, next);
  return next;
}

/**
 * Marks the robot's run state "starting" for `controlType`, unless a run of another kind holds
 * the robot: a start never overwrites another run's state. False when refused.
 */
export function claimRemoteRobotState(
  nickname: string | null | undefined,
  controlType: RemoteControlType,
  controlledRobot: unknown,
): boolean {
  const current = readRemoteRobotState(nickname);
  if (current.status !== RemoteRobotStatus.NONE && current.controlType !== controlType) return false;
  setRemoteRobotState(nickname, RemoteRobotStatus.STARTING, controlType, controlledRobot);
  return true;
}

/** Returns the robot's run state to "none", unless a run of another kind holds it now. */
export function releaseRemoteRobotState(nickname: string | null | undefined, controlType: RemoteControlType): void {
  const current = readRemoteRobotState(nickname);
  if (current.status !== RemoteRobotStatus.NONE && current.controlType !== controlType) return;
  setRemoteRobotState(nickname, RemoteRobotStatus.NONE, RemoteControlType.NONE);
}

export function clearRemoteRobotState(nickname: string | null | undefined): void {
  const current = readRemoteRobotState(nickname);
  const next = idleRemoteRobotState();
  queryClient.setQueryData(remoteRobotStateKey(nickname), next);
  markPageChange(nickname, current, next);
}

/** The page's take of the core's answer (`sessionInCore`): the run state, or null to keep it, and the mark. */
export function applyRunStateFromCore(
  nickname: string | null | undefined,
  state: RemoteRobotState | null,
  ownRun: boolean,
): void {
  if (state) queryClient.setQueryData(remoteRobotStateKey(nickname), state);
  setOwnRunMark(nickname, ownRun);
}

export function useGetRemoteRobotState(nickname: string | null | undefined) {
  return useQuery({
    queryKey: remoteRobotStateKey(nickname),
    queryFn: () => readRemoteRobotState(nickname),
  });
}
