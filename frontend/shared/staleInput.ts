// Input the page took while it could not run (a hang, a frozen web process) is handed to it
// all at once when it runs again; by then it says nothing of what the operator wants, so it
// drives nothing. Letting go is never refused: callers apply releases whatever their age.

/** An input event this much older than its handling was taken while the page stood still. */
export const STALE_INPUT_MS = 1000;

/** Whether the event (its own time against the page's clock) waited out a hang. */
export function isStaleInput(event: { timeStamp: number }, now: number = performance.now()): boolean {
  return now - event.timeStamp > STALE_INPUT_MS;
}
