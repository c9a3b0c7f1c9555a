// A start button turns into its stop as soon as the start is answered, often before the second
// tap of a double tap lands: that tap would stop what the first started. After a start tapped
// here, a tap that comes as soon after the stop showed up is taken for the start's own.
import { useCallback, useLayoutEffect, useMemo, useRef } from "react";

/** How long after its stop shows, and after the start tap, a tap is still the double tap's second. */
export const SECOND_TAP_MS = 800;

export interface TapMarks {
  /** When this page's start was tapped (0: not tapped here, e.g. a run found after a reload). */
  startTapAt: number;
  /** When the button last began to offer its stop. */
  stopShownAt: number;
}

/** Whether a stop tap at `now` is the operator's own. */
export function tapMayStop(now: number, marks: TapMarks): boolean {
  return marks.startTapAt === 0 || now - Math.max(marks.startTapAt, marks.stopShownAt) >= SECOND_TAP_MS;
}

/** `offersStop`: a tap on the button now would stop (or cancel) the run. */
export function useTapGuard(offersStop: boolean) {
  const marks = useRef<TapMarks>({ startTapAt: 0, stopShownAt: 0 });
  useLayoutEffect(() => {
    if (offersStop) marks.current.stopShownAt = Date.now();
  }, [offersStop]);
  const startTapped = useCallback(() => {
    marks.current.startTapAt = Date.now();
  }, []);
  const stopAllowed = useCallback(() => tapMayStop(Date.now(), marks.current), []);
  return useMemo(() => ({ startTapped, stopAllowed }), [startTapped, stopAllowed]);
}
