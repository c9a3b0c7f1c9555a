// What runs on each robot, as the core reports it: its "robot-operation" event whenever a run
// starts, becomes ready, is asked to stop (by anyone: this page, another window, a tool),
// saves or ends, and its read of every run that holds a robot, for a page that loads or comes
// back. The robot's run state is drawn from these alone, so every panel shows the same run
// whoever started or stopped it; a start of the page's own is kept until the core answers it.
import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { isInShell, listen } from "../bridge";
import { invokeCommand } from "../commands";
import { notify, toastErrorDefaults, toastSuccessDefaults, toastWarningDefaults } from "../notifications";
import { queryClient } from "../query/queryClient";
import { ROBOT_OPERATIONS_KEY } from "../query/keys";
import {
  ROBOT_OPERATION_EVENT,
  type RobotOperationEnd,
  type RobotOperationEvent,
  type RobotOperationKind,
  type RobotOperationPhase,
  type RobotOperationRecord,
} from "../records/robotOperations";
import {
  RemoteControlType,
  RemoteRobotStatus,
  idleRemoteRobotState,
  knownRunStates,
  readRemoteRobotState,
  runStateRevision,
  runStateRevisionOf,
  storeRunState,
  type RemoteRobotState,
  type RunPhase,
} from "../remoteRobotState";

export type { RobotOperationEnd as OperationEnd, RobotOperationEvent } from "../records/robotOperations";
export type ListedOperation = RobotOperationRecord;

type SessionKind = Exclude<RemoteControlType, "none">;
const SESSION_KINDS: readonly string[] = [
  RemoteControlType.TELEOP,
  RemoteControlType.RECORDING,
  RemoteControlType.REPLAY,
  RemoteControlType.ROLLOUT,
  RemoteControlType.INFERENCE,
];
const PHASES: readonly string[] = ["starting", "running", "stopping", "saving", "ended"];

export function isSessionKind(kind: unknown): kind is SessionKind {
  return typeof kind === "string" && SESSION_KINDS.includes(kind);
}

const STATUS_OF_PHASE: Record<RunPhase, RemoteRobotStatus> = {
  starting: RemoteRobotStatus.STARTING,
  running: RemoteRobotStatus.STARTED,
  stopping: RemoteRobotStatus.STOPPING,
  saving: RemoteRobotStatus.STOPPING,
};

/** The event's payload, or null for one the page cannot read. */
export function readOperationEvent(payload: unknown): RobotOperationEvent | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.robot !== "string" || typeof p.kind !== "string" || typeof p.phase !== "string" || !PHASES.includes(p.phase)) return null;
  const end = p.end && typeof p.end === "object" ? (p.end as Record<string, unknown>) : null;
  return {
    robot: p.robot,
    kind: p.kind as RobotOperationKind,
    phase: p.phase as RobotOperationPhase,
    end: end
      ? {
          how: (["completed", "failed", "crashed", "stopped"].includes(String(end.how)) ? end.how : "crashed") as RobotOperationEnd["how"],
          exitCode: typeof end.exitCode === "number" ? end.exitCode : null,
          message: typeof end.message === "string" && end.message.trim() !== "" ? end.message : null,
        }
      : null,
  };
}

function held(state: RemoteRobotState): boolean {
  return state.status !== RemoteRobotStatus.NONE;
}

/**
 * The robot's run state after one of the core's events (null: unchanged). An end reaches only
 * the run of its kind; a start of the page's own in flight is kept whatever else is said, and
 * an end heard meanwhile is kept for the start's answer to settle (`endedInFlight`).
 */
export function runStateAfterEvent(current: RemoteRobotState, event: RobotOperationEvent): RemoteRobotState | null {
  if (!isSessionKind(event.kind)) return null;
  const mine = held(current) && current.controlType === event.kind;
  if (current.startInFlight && !mine) return null;
  if (event.phase === "ended") {
    if (!mine) return null;
    if (current.startInFlight) return { ...current, endedInFlight: true };
    return idleRemoteRobotState();
  }
  const next: RemoteRobotState = {
    status: STATUS_OF_PHASE[event.phase],
    controlType: event.kind,
    controlledRobot: mine ? current.controlledRobot : null,
    phase: event.phase,
  };
  if (mine && current.source) next.source = current.source;
  if (!mine) next.source = "core";
  if (mine && current.startInFlight) next.startInFlight = true;
  // The ready line may have come first: a run already shown ready stays so until it stops.
  if (mine && current.status === RemoteRobotStatus.STARTED && event.phase === "starting") next.status = RemoteRobotStatus.STARTED;
  return next;
}

/**
 * The robot's run state after the core's read (null: unchanged). `listed` is the robot's run
 * in the read, if any; `changedAt` the revision of the robot's state, `askedAt` the run states'
 * revision when the read was asked: a read older than
 * the robot's latest change, or one that comes while the page's own start is in flight, says
 * nothing the page does not know better.
 */
export function runStateAfterRead(
  current: RemoteRobotState,
  changedAt: number,
  listed: ListedOperation | undefined,
  askedAt: number,
  robot: unknown = null,
): RemoteRobotState | null {
  if (changedAt > askedAt || current.startInFlight) return null;
  if (!listed || !isSessionKind(listed.kind)) return held(current) ? idleRemoteRobotState() : null;
  const mine = held(current) && current.controlType === listed.kind;
  const status = STATUS_OF_PHASE[listed.phase] ?? RemoteRobotStatus.STARTED;
  if (mine && current.status === status && current.phase === listed.phase) return null;
  const next: RemoteRobotState = {
    status,
    controlType: listed.kind,
    controlledRobot: (mine ? current.controlledRobot : null) ?? robot,
    phase: listed.phase,
  };
  if (!mine) next.source = "core";
  else if (current.source) next.source = current.source;
  return next;
}

export function applyOperationEvent(payload: unknown): RobotOperationEvent | null {
  const event = readOperationEvent(payload);
  if (!event) return null;
  const next = runStateAfterEvent(readRemoteRobotState(event.robot), event);
  if (next) storeRunState(event.robot, next);
  return event;
}

/** The core's runs, or null outside the shell and when it cannot answer. */
export async function readOperationsInCore(): Promise<ListedOperation[] | null> {
  if (!isInShell()) return null;
  try {
    const listed = await invokeCommand("get_robot_operations");
    return Array.isArray(listed)
      ? listed.filter((o): o is RobotOperationRecord => !!o && typeof o.robot === "string" && typeof o.kind === "string")
      : null;
  } catch {
    return null;
  }
}

/**
 * Weighs a read asked at `askedAt` against every robot the page knows a run state of, and those
 * the read names; `robots` gives the owned-robot record a run taken from the core is shown with.
 */
export function applyOperationsRead(listed: ListedOperation[], askedAt: number, robots: (nickname: string) => unknown = () => null): void {
  const nicknames = new Set<string>([...knownRunStates(), ...listed.map((o) => o.robot)]);
  for (const nickname of nicknames) {
    const mine = listed.find((o) => o.robot === nickname && isSessionKind(o.kind));
    const next = runStateAfterRead(readRemoteRobotState(nickname), runStateRevisionOf(nickname), mine, askedAt, robots(nickname));
    if (next) storeRunState(nickname, next);
  }
}

type EndHandler = (event: RobotOperationEvent, before: RemoteRobotState) => void;
const endHandlers = new Set<EndHandler>();

/** Calls `handler` with every end of a run, and the run state it ended from. */
export function onRunEnded(handler: EndHandler): () => void {
  endHandlers.add(handler);
  return () => {
    endHandlers.delete(handler);
  };
}

/**
 * What a stopped recording's end tells: saved only when the core ended the save as saved (no
 * message); a forced or failed save shows the core's warning instead. Null for other ends.
 */
export function recordingEndNotice(event: RobotOperationEvent, before: RemoteRobotState): { kind: "success" | "warning"; text: string } | null {
  const wasStopping = before.phase === "stopping" || before.phase === "saving";
  if (event.kind !== RemoteControlType.RECORDING || before.controlType !== RemoteControlType.RECORDING || !wasStopping || !event.end) return null;
  const { how, message } = event.end;
  // A failure is told as one (runEndText).
  if (how !== "stopped" && how !== "completed") return null;
  return message ? { kind: "warning", text: message } : { kind: "success", text: "Recording stopped and saved." };
}

// A stopped recording has saved its dataset once it has ended, and only then is the operator
// told so: a page that stopped it, another window, or one loaded during the save alike.
function sayRecordingEnded(event: RobotOperationEvent, before: RemoteRobotState): void {
  const notice = recordingEndNotice(event, before);
  if (notice) notify(notice.kind, notice.text, notice.kind === "success" ? toastSuccessDefaults : toastWarningDefaults);
}

const RUN_NAMES: Record<SessionKind, string> = {
  teleop: "Teleop",
  recording: "Recording",
  replay: "Replay",
  rollout: "Rollout",
  inference: "Inference",
};

/** How an end reads: exit 0 completed, anything else a failure with the core's message; null for a stop. */
export function runEndText(event: RobotOperationEvent): { kind: "success" | "error"; text: string } | null {
  if (!isSessionKind(event.kind) || !event.end) return null;
  const name = RUN_NAMES[event.kind];
  const { how, exitCode, message } = event.end;
  if (how === "stopped") return null;
  if (how === "completed") return { kind: "success", text: `${name} process completed successfully` };
  const why = message ?? (exitCode !== null ? `exited with code ${exitCode}` : "ended unexpectedly");
  return { kind: "error", text: `${name} process failed: ${why}` };
}

// The ends already told, by the core's run event or by the process's own shutdown event, so
// the other of the two, whichever comes second, does not tell the same end again. Each source
// takes only the other's marks: two runs ended one after the other are two ends.
export type EndSource = "run" | "shutdown";
const told: Record<EndSource, Map<string, number>> = { run: new Map(), shutdown: new Map() };
const TOLD_FOR_MS = 120_000;
const toldKey = (robot: string, kind: string) => `${kind}\n${robot}`;

/** Whether the other source told this end already; its mark is taken either way. */
export function endAlreadyTold(robot: string, kind: string, asker: EndSource): boolean {
  const other = told[asker === "run" ? "shutdown" : "run"];
  const at = other.get(toldKey(robot, kind));
  other.delete(toldKey(robot, kind));
  return at !== undefined && Date.now() - at < TOLD_FOR_MS;
}

/** Notes that `source` told the end of `kind` on `robot` now. */
export function markEndTold(robot: string, kind: string, source: EndSource): void {
  told[source].set(toldKey(robot, kind), Date.now());
}

function tellEnd(event: RobotOperationEvent): void {
  const shown = runEndText(event);
  if (!shown) return;
  if (endAlreadyTold(event.robot, event.kind, "run")) return;
  markEndTold(event.robot, event.kind, "run");
  notify(shown.kind, shown.text, shown.kind === "success" ? toastSuccessDefaults : toastErrorDefaults);
}

let registration: Promise<void> | null = null;

/** Follows the core's runs for the life of the page; concurrent callers share one subscription. */
export function followRunsInCore(): Promise<void> {
  if (!registration) {
    registration = listen<unknown>(ROBOT_OPERATION_EVENT, (e) => {
      const event = readOperationEvent(e.payload);
      if (!event) return;
      const before = readRemoteRobotState(event.robot);
      applyOperationEvent(e.payload);
      if (event.phase !== "ended") return;
      sayRecordingEnded(event, before);
      tellEnd(event);
      for (const handler of [...endHandlers]) handler(event, before);
    }).then(
      () => {},
      (error) => console.error(`Failed to follow ${ROBOT_OPERATION_EVENT}:`, error),
    );
  }
  return registration;
}

export function resetRunsInCoreForTesting(): void {
  registration = null;
  endHandlers.clear();
  told.run.clear();
  told.shutdown.clear();
}

/** How often the core is asked again while the page shows a run (its events carry the rest). */
export const RUNS_IN_CORE_POLL_MS = 5000;

/**
 * Draws the robots' runs from the core when a page loads or comes back, and now and then while
 * one is shown; `robots` names the owned-robot record for a run taken from the core.
 */
export function useRunsInCore(robots: (nickname: string) => unknown = () => null, enabled = true): void {
  useEffect(() => {
    if (enabled) void followRunsInCore();
  }, [enabled]);
  useQuery({
    queryKey: ROBOT_OPERATIONS_KEY,
    queryFn: async () => {
      const askedAt = runStateRevision();
      const listed = await readOperationsInCore();
      if (listed) applyOperationsRead(listed, askedAt, robots);
      return listed ?? [];
    },
    enabled: enabled && isInShell(),
    refetchInterval: (query) => ((query.state.data?.length ?? 0) > 0 ? RUNS_IN_CORE_POLL_MS : false),
    retry: false,
  });
}

export function invalidateRunsInCore(): Promise<void> {
  return queryClient.invalidateQueries({ queryKey: ROBOT_OPERATIONS_KEY });
}
