// A start button turns into its stop as soon as the start is answered, often before the second
// tap of a double tap lands: that tap would stop what the first started. Only a tap that comes
// within a double tap's span of the start tap itself is taken for its second; every other tap
// on the stop stops, however soon after the stop showed up it comes.
import { useCallback, useMemo, useRef } from "react";

/** How long after the start tap a tap is still the double tap's second. */
export const SECOND_TAP_MS = 800;

export interface TapMarks {
  /** When this page's start was tapped (0: not tapped here, e.g. a run found after a reload). */
  startTapAt: number;
  /** Whether a tap was already taken for that start's second: a double tap has only one. */
  secondTaken: boolean;
}

/** Whether a stop tap at `now` is the operator's own; a tap taken for the start's second is marked. */
export function tapMayStop(now: number, marks: TapMarks): boolean {
  if (marks.startTapAt === 0 || marks.secondTaken || now - marks.startTapAt >= SECOND_TAP_MS) return true;
  marks.secondTaken = true;
  return false;
}

export function useTapGuard() {
  const marks = useRef<TapMarks>({ startTapAt: 0, secondTaken: false });
  const startTapped = useCallback(() => {
    marks.current = { startTapAt: Date.now(), secondTaken: false };
  }, []);
  const stopAllowed = useCallback(() => tapMayStop(Date.now(), marks.current), []);
  return useMemo(() => ({ startTapped, stopAllowed }), [startTapped, stopAllowed]);
}
