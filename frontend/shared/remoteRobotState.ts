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

export interface RemoteRobotState<Robot = unknown> {
  status: RemoteRobotStatus;
  controlType: RemoteControlType;
  controlledRobot: Robot | null;
}

export function idleRemoteRobotState(): RemoteRobotState {
  return { status: RemoteRobotStatus.NONE, controlType: RemoteControlType.NONE, controlledRobot: null };
}

function readRemoteRobotState(nickname: string | null | undefined): RemoteRobotState {
  return queryClient.getQueryData<RemoteRobotState>(remoteRobotStateKey(nickname)) ?? idleRemoteRobotState();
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
  queryClient.setQueryData(remoteRobotStateKey(nickname), idleRemoteRobotState());
}

export function useGetRemoteRobotState(nickname: string | null | undefined) {
  return useQuery({
    queryKey: remoteRobotStateKey(nickname),
    queryFn: () => readRemoteRobotState(nickname),
  });
}
