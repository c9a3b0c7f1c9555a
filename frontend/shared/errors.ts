// The three ways a page turns a failed call into user text. Core errors arrive as plain
// strings; the frontend's own faults are Error objects.

/** An error object gives its message; anything else is shown as text unchanged. */
export function messageOrText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/** An error object gives its message; anything else (a core error) gives the page's text. */
export function messageOrFixed(error: unknown, fallback: string): string {
  if (error instanceof Error) return error.message;
  return fallback;
}

/**
 * A failed run start or stop: the core's own text says why (a model folder removed, a port
 * held), so it is shown as it is; a fault of the page's own reads "Error: " and its message.
 */
export function runFailureText(error: unknown): string {
  if (typeof error === "string" && error.trim() !== "") return error.trim();
  return `Error: ${messageOrFixed(error, "Unknown error occurred")}`;
}

export const UNKNOWN_SETUP_ERROR = "Unknown setup error.";

export function formatSetupInvokeError(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object") {
    const record = error as { message?: unknown; error?: unknown };
    if (typeof record.message === "string") return record.message;
    if (typeof record.error === "string") return record.error;
    try {
      const text = JSON.stringify(error, null, 2);
      if (typeof text === "string") return text;
    } catch {
      // cyclic or otherwise unserialisable
    }
  }
  return UNKNOWN_SETUP_ERROR;
}

/** Drops empty and blank lines, keeping the order of the rest. */
export function filterLogs(lines: readonly string[]): string[] {
  return lines.filter((line) => line.trim().length > 0);
}
