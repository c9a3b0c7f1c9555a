import { listen, type ShellEvent } from "./bridge";
import { notify, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "./notifications";
import { clearRemoteRobotState } from "./remoteRobotState";
import { endAlreadyTold, markEndTold } from "./remoteControl/runsInCore";

export interface ProcessShutdownPayload {
  nickname: string;
  exit_code: number | null;
  message: string;
}

interface ShutdownEventSpec {
  event: string;
  name: string;
  /** The run's kind in the core's run event. */
  kind: string;
  // Replay children end by themselves, so a missing exit code there is no failure. The others
  // are only ever reported when the supervisor found the child gone without a stop command.
  endsOnItsOwn: boolean;
}

export const PROCESS_SHUTDOWN_EVENTS: readonly ShutdownEventSpec[] = [
  { event: "teleop-process-shutdown", kind: "teleop", name: "Teleop", endsOnItsOwn: false },
  { event: "record-process-shutdown", kind: "recording", name: "Recording", endsOnItsOwn: false },
  { event: "replay-process-shutdown", kind: "replay", name: "Replay", endsOnItsOwn: true },
  { event: "rollout-process-shutdown", kind: "rollout", name: "Rollout", endsOnItsOwn: false },
  { event: "inference-process-shutdown", kind: "inference", name: "Inference", endsOnItsOwn: false },
];

export type ShutdownOutcome = "success" | "failure" | "neutral";

export function classifyShutdown(spec: Pick<ShutdownEventSpec, "endsOnItsOwn">, exitCode: number | null | undefined): ShutdownOutcome {
  if (exitCode === 0) return "success";
  if (exitCode === null || exitCode === undefined) return spec.endsOnItsOwn ? "neutral" : "failure";
  return "failure";
}

function handleShutdown(spec: ShutdownEventSpec, event: ShellEvent<ProcessShutdownPayload>): void {
  const payload = (event.payload ?? {}) as Partial<ProcessShutdownPayload>;
  const exitCode = payload.exit_code ?? null;
  const message = typeof payload.message === "string" ? payload.message : "";
  // The core's run event told this end already, at once; this event comes at the monitor's look.
  if (typeof payload.nickname === "string" && endAlreadyTold(payload.nickname, spec.kind, "shutdown")) {
    clearRemoteRobotState(payload.nickname);
    return;
  }
  switch (classifyShutdown(spec, exitCode)) {
    case "failure":
      console.error(`🚨 ${spec.name} process failed:`, { nickname: payload.nickname, exit_code: exitCode, message });
      notify("error", `${spec.name} process failed: ${message}`, toastErrorDefaults);
      break;
    case "neutral":
      notify("info", `${spec.name} process ended: ${message}`, toastInfoDefaults);
      break;
    case "success":
      notify("success", `${spec.name} process completed successfully`, toastSuccessDefaults);
      break;
  }
  if (typeof payload.nickname === "string") markEndTold(payload.nickname, spec.kind, "shutdown");
  clearRemoteRobotState(payload.nickname);
}

let registration: Promise<() => void> | null = null;

/** Registers the five process-shutdown listeners once per page; concurrent callers share it. */
export function setupProcessShutdownListeners(): Promise<() => void> {
  if (!registration) {
    registration = (async () => {
      for (const spec of PROCESS_SHUTDOWN_EVENTS) {
        try {
          await listen<ProcessShutdownPayload>(spec.event, (event) => handleShutdown(spec, event));
        } catch (error) {
          console.error(`Failed to create process shutdown listener for ${spec.event}:`, error);
        }
      }
      return () => {};
    })();
  }
  return registration;
}

/** Forgets the registration, so a test can start from a fresh page. */
export function resetProcessShutdownListenersForTesting(): void {
  registration = null;
}
