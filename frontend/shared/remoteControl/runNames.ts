// Names and outcomes the remote-control panels share.
import type { ProcessShutdownPayload } from "../processShutdown";

/** The nickname the commands, log lines and run state use: one leading at sign removed. */
export function commandNickname(nickname: string | null | undefined): string {
  const name = nickname ?? "";
  return name.startsWith("@") ? name.slice(1) : name;
}

/** A text that is not blank after trimming. */
export function isSet(value: unknown): value is string {
  return typeof value === "string" && value.trim().length > 0;
}

/** Whether a line carries the ready text of the robot named by its prefix. */
export function isReadyLine(line: unknown, nickname: string, readyText: string): boolean {
  return typeof line === "string" && line.startsWith(`[${nickname}] `) && line.includes(readyText);
}

/**
 * A run that ended by itself failed when the core says so: a "failed" status, a non-zero exit
 * code, or (for a supervised child, which has no exit code to give) a missing one.
 */
export function runEndFailed(payload: Partial<ProcessShutdownPayload> & { status?: unknown }, endsOnItsOwn: boolean): boolean {
  if (payload.status === "failed") return true;
  const code = payload.exit_code;
  if (code === null || code === undefined) return !endsOnItsOwn;
  return code !== 0;
}
