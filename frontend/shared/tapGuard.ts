// A start button turns into its stop as soon as the start is answered, often before the second
// tap of a double tap lands: that tap would stop what the first started. A stop tap that
// follows this page's start tap that closely is taken for the same tap.
import { useCallback, useMemo, useRef } from "react";

/** How soon after the start tap a tap is still the double tap's second. */
export const SECOND_TAP_MS = 800;

/** Whether a stop tap at `now` is the operator's own; `startTapAt` 0: no start tapped here. */
export function tapMayStop(now: number, startTapAt: number): boolean {
  return startTapAt === 0 || now - startTapAt >= SECOND_TAP_MS;
}

export function useTapGuard() {
  const startTapAt = useRef(0);
  const startTapped = useCallback(() => {
    startTapAt.current = Date.now();
  }, []);
  const stopAllowed = useCallback(() => tapMayStop(Date.now(), startTapAt.current), []);
  return useMemo(() => ({ startTapped, stopAllowed }), [startTapped, stopAllowed]);
}
