// The session that runs on a robot as the core knows it. The page's run state starts empty at
// every load, so a page loaded (or reloaded) while a session runs asks the core and takes the
// run over as running, with its Stop, while the other panels hold their starts. It never
// overrides a run the page holds itself, and watches a run it took over until the core reports
// it gone (ended by itself, crashed), which returns the page to idle.
import { useQuery } from "@tanstack/react-query";
import { isInShell } from "../bridge";
import { invokeCommand } from "../commands";
import { remoteRobotOperationKey } from "../query/keys";
import {
  RemoteControlType,
  RemoteRobotStatus,
  idleRemoteRobotState,
  applyRunStateFromCore,
  readOwnRunMark,
  readRemoteRobotState,
  useGetRemoteRobotState,
  type RemoteRobotState,
} from "../remoteRobotState";
import { commandNickname } from "./runNames";

/** How often the core is asked again while it runs a session the page did not start. */
export const SESSION_IN_CORE_POLL_MS = 1500;

type SessionKind = Exclude<RemoteControlType, "none">;
const SESSION_KINDS: readonly SessionKind[] = [
  RemoteControlType.TELEOP,
  RemoteControlType.RECORDING,
  RemoteControlType.REPLAY,
  RemoteControlType.ROLLOUT,
  RemoteControlType.INFERENCE,
];

/** The core's session of the robot; null outside the shell and when it cannot answer. */
export async function readSessionInCore(nickname: string): Promise<SessionKind | null> {
  if (!isInShell() || nickname === "") return null;
  try {
    const kind = await invokeCommand("get_remote_robot_operation", { nickname });
    return SESSION_KINDS.find((k) => k === kind) ?? null;
  } catch {
    return null;
  }
}

/** Whether the page holds a run of its own (one it started, not one it took from the core). */
export function pageHoldsRun(state: RemoteRobotState): boolean {
  return state.status !== RemoteRobotStatus.NONE && state.source !== "core";
}

/**
 * What the page makes of the core's answer: the run state to put in place (null keeps the one
 * there), and whether a run of the page's own may still be ending in the core.
 */
export function runStateFromCore(
  current: RemoteRobotState,
  ownRun: boolean,
  inCore: SessionKind | null,
  robot: unknown,
): { next: RemoteRobotState | null; ownRun: boolean } {
  if (pageHoldsRun(current)) return { next: null, ownRun };
  const tookOver = current.source === "core";
  if (inCore === null) return { next: tookOver ? idleRemoteRobotState() : null, ownRun: false };
  if (tookOver && current.controlType === inCore) return { next: null, ownRun };
  // The page's own run, stopped and still ending there: the page has already said it stopped.
  if (!tookOver && ownRun) return { next: null, ownRun };
  return {
    next: { status: RemoteRobotStatus.STARTED, controlType: inCore, controlledRobot: current.controlledRobot ?? robot, source: "core" },
    ownRun,
  };
}

/**
 * Asks the core when the robot's page loads or comes back, and every little while as long as it
 * reports a session the page holds no run of; `robot` goes into a run state taken over.
 */
export function useSessionInCore(storedNickname: string | null | undefined, robot: unknown): void {
  const nickname = commandNickname(storedNickname);
  const { data: runState } = useGetRemoteRobotState(nickname);
  const held = pageHoldsRun(runState ?? idleRemoteRobotState());
  useQuery({
    queryKey: remoteRobotOperationKey(nickname),
    queryFn: async ({ signal }) => {
      const inCore = await readSessionInCore(nickname);
      // Weighed against the run state as it is now: the page may have changed it meanwhile.
      if (!signal.aborted) {
        const { next, ownRun } = runStateFromCore(readRemoteRobotState(nickname), readOwnRunMark(nickname), inCore, robot);
        applyRunStateFromCore(nickname, next, ownRun);
      }
      return inCore;
    },
    enabled: nickname !== "",
    refetchInterval: (query) => (query.state.data && !held ? SESSION_IN_CORE_POLL_MS : false),
    retry: false,
  });
}
