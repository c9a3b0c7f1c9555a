// A page changes under a hurried finger: a start turns into its stop as soon as the start is
// answered, often before the second tap of a double tap lands, and a stop's button turns back
// into its start, or the card below slides up under it, while the operator still taps it. Each
// tap is judged by what the operator saw when making it:
// - only a tap within a double tap's span of the start tap itself is taken for its second, once,
//   and that is told at once; every other tap on a stop stops;
// - after a tap on any stop (and after a stop of this page's own ends) no start, confirmation or
//   other arm action takes a tap for a cooldown, and a tap refused for it renews it;
// - a confirmation that moves the arms or lets them drop takes no tap while it is just opening.
// Taps are judged by when they were made (the event's own time), not when the page got to them.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

/** How long after the start tap a tap is still the double tap's second. */
export const SECOND_TAP_MS = 450;
/** How long after a tap on a stop no start, confirmation or arm action takes a tap. */
export const STOP_COOLDOWN_MS = 800;
/** How long a confirmation that moves or drops the arms stays unarmed once it shows. */
export const CONFIRM_ARMING_MS = 500;
/** What a stop's button says when a tap on it was taken for the start's second. */
export const SECOND_TAP_TEXT = "Second tap of the start: tap Stop again to stop";
/** How long that stays on the button. */
export const SECOND_TAP_TOLD_MS = 2500;

export interface TapMarks {
  /** When this page's start was tapped (0: not tapped here, e.g. a run found after a reload). */
  startTapAt: number;
  /** Whether a tap was already taken for that start's second: a double tap has only one. */
  secondTaken: boolean;
}

/** Whether a stop tap at `at` is the operator's own; a tap taken for the start's second is marked. */
export function tapMayStop(at: number, marks: TapMarks): boolean {
  if (marks.startTapAt === 0 || marks.secondTaken || at - marks.startTapAt >= SECOND_TAP_MS) return true;
  marks.secondTaken = true;
  return false;
}

/** The cooldown after stops, shared by every control of the page. Times are in `Date.now()` ms. */
export class StopCooldown {
  private quietFrom = Number.NEGATIVE_INFINITY;

  /** A tap on a stop, taken or not, or the end of a stop this page asked for. */
  stopped(at: number): void {
    this.quietFrom = Math.max(this.quietFrom, at);
  }

  /** Whether a start, confirmation or arm action tapped at `at` may go on. */
  mayAct(at: number): boolean {
    if (at - this.quietFrom >= STOP_COOLDOWN_MS) return true;
    // Still the same hurried run of taps: the next one waits a full cooldown too.
    this.quietFrom = Math.max(this.quietFrom, at);
    return false;
  }

  reset(): void {
    this.quietFrom = Number.NEGATIVE_INFINITY;
  }
}

export const pageCooldown = new StopCooldown();

/**
 * When a tap was made, on the clock the guard counts by. An event carries the time it was made
 * (engines give the page's high-resolution time, test DOMs the wall clock); its age is taken
 * on that same clock.
 */
export function tapTime(event?: { timeStamp?: number } | null): number {
  const now = Date.now();
  const made = event?.timeStamp;
  if (typeof made !== "number" || !(made > 0)) return now;
  const eventNow = made > 1e11 ? now : performance.now();
  return now - Math.max(0, eventNow - made);
}

/** A start's and its stop's taps: `startTap` and `stopTap` say whether the tap goes on. */
export function useTapGuard() {
  const marks = useRef<TapMarks>({ startTapAt: 0, secondTaken: false });
  const [secondTapTold, setSecondTapTold] = useState(false);
  const toldTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (toldTimer.current) clearTimeout(toldTimer.current);
  }, []);
  const tell = useCallback((shown: boolean) => {
    if (toldTimer.current) clearTimeout(toldTimer.current);
    toldTimer.current = shown ? setTimeout(() => setSecondTapTold(false), SECOND_TAP_TOLD_MS) : null;
    setSecondTapTold(shown);
  }, []);
  const startTap = useCallback((event?: { timeStamp?: number } | null) => {
    const at = tapTime(event);
    if (!pageCooldown.mayAct(at)) return false;
    marks.current = { startTapAt: at, secondTaken: false };
    tell(false);
    return true;
  }, [tell]);
  const stopTap = useCallback((event?: { timeStamp?: number } | null) => {
    const at = tapTime(event);
    pageCooldown.stopped(at);
    const stops = tapMayStop(at, marks.current);
    tell(!stops);
    return stops;
  }, [tell]);
  const stopEnded = useCallback(() => pageCooldown.stopped(Date.now()), []);
  return useMemo(() => ({ startTap, stopTap, stopEnded, secondTapTold }), [startTap, stopTap, stopEnded, secondTapTold]);
}

/**
 * A tap on a control that acts on the arms but whose stop never takes its place under the
 * finger (opening a confirmation, a start with a Stop of its own beside it).
 */
export function armActionAllowed(event?: { timeStamp?: number } | null): boolean {
  return pageCooldown.mayAct(tapTime(event));
}

/** A tap on a stop that shows beside its start: it always stops, and starts the cooldown. */
export function separateStopTapped(event?: { timeStamp?: number } | null): void {
  pageCooldown.stopped(tapTime(event));
}

/**
 * A confirmation that moves the arms or lets them drop: `confirmAllowed` refuses a tap made in
 * its first moments on screen (one meant for what was there before) or within a stop's cooldown.
 */
export function useArmedConfirmation(open: boolean) {
  const openedAt = useRef(0);
  if (open && openedAt.current === 0) openedAt.current = Date.now();
  if (!open) openedAt.current = 0;
  const confirmAllowed = useCallback((event?: { timeStamp?: number } | null) => {
    const at = tapTime(event);
    if (openedAt.current === 0 || at - openedAt.current < CONFIRM_ARMING_MS) return false;
    return pageCooldown.mayAct(at);
  }, []);
  return confirmAllowed;
}
