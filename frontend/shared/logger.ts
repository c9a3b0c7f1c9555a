import { isInShell } from "./bridge";
import { invokeCommand } from "./commands";

export type FrontendLogLevel = "log" | "info" | "warn" | "error";

export const MAX_LOG_MESSAGE_CHARS = 4000;
const LEVELS: readonly FrontendLogLevel[] = ["log", "info", "warn", "error"];

export function describeLogValue(value: unknown): string {
  if (value instanceof Error) {
    const head = `${value.name}: ${value.message}`;
    return value.stack ? `${head}\n${value.stack}` : head;
  }
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value);
    if (typeof json === "string") return json;
  } catch {
    // fall through to plain text
  }
  return String(value);
}

// The core writes each message as one line of frontend.log; a stack trace or a multi-line
// text must not split an entry or pass for a line of its own.
function escapeLineBreaks(text: string): string {
  return text.replace(/\r\n|\r|\n|\u2028|\u2029/g, (br) => (br === "\r\n" ? "\\r\\n" : br === "\r" ? "\\r" : "\\n"));
}

/** The text sent for one console call, or null when there is nothing to send. */
export function formatLogMessage(args: readonly unknown[]): string | null {
  let text = escapeLineBreaks(args.map(describeLogValue).join(" "));
  if (text.length > MAX_LOG_MESSAGE_CHARS) text = `${text.slice(0, MAX_LOG_MESSAGE_CHARS)}...`;
  return text.length > 0 ? text : null;
}

function forward(level: FrontendLogLevel, text: string | null): void {
  if (text === null) return;
  try {
    invokeCommand("write_frontend_log", { level, message: text }).catch(() => {});
  } catch {
    // never let logging break the page
  }
}

let started = false;
let undo: (() => void)[] = [];

/** Starts forwarding console output and uncaught errors to the core's frontend log, once. */
export function initFrontendLogger(): void {
  if (started || typeof window === "undefined" || !isInShell()) return;
  started = true;

  for (const level of LEVELS) {
    const previous = console[level];
    const original = previous.bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      forward(level, formatLogMessage(args));
    };
    undo.push(() => {
      console[level] = previous;
    });
  }

  const onError = (event: ErrorEvent) => {
    let text = `window.error ${event.message}`;
    if (event.filename) text += ` ${event.filename}:${event.lineno}:${event.colno}`;
    if (event.error !== undefined && event.error !== null) text += ` ${describeLogValue(event.error)}`;
    forward("error", formatLogMessage([text]));
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    forward("error", formatLogMessage(["unhandledrejection", event.reason]));
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  undo.push(() => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  });
}

/** Puts the console back as it was, so a test can start from a fresh page. */
export function stopFrontendLoggerForTesting(): void {
  for (const step of undo.reverse()) step();
  undo = [];
  started = false;
}

export function isFrontendLoggerStarted(): boolean {
  return started;
}
