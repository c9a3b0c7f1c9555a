// One program on the kiosk's arms at a time: the host (with its manual-drive bridge), a
// calibration or the torque release. The core refuses the others; the page offers only what
// it would accept, and says why on the screen (a touch screen shows no tooltips).
import { useIsMutating, useQuery } from "@tanstack/react-query";
import { invokeCommand } from "../../../shared/commands";
import { queryClient } from "../../../shared/query/queryClient";
import {
  KIOSK_CALIBRATION_RUNNING_KEY,
  KIOSK_CALIBRATION_RUN_KEY,
  KIOSK_TORQUE_RELEASE_RUNNING_KEY,
  KIOSK_TORQUE_RELEASE_RUN_KEY,
} from "../../../shared/query/keys";

export type KioskOperation = "a calibration" | "the robot host" | "a torque release";

/** How often the page asks the core what runs on the arms. */
export const ARMS_STATUS_POLL_MS = 1000;

export function kioskBlockedText(starting: KioskOperation): string {
  return `Stop the active robot operation before starting ${starting}.`;
}

/**
 * The core's refusal of a start that another operation holds back (on the arms, or on a serial
 * port the start opens), or null for any other failure: the core knows what runs, so its
 * reason is what the operator reads.
 */
export function kioskStartRefusal(starting: KioskOperation, failure: unknown): string | null {
  if (typeof failure !== "string") return null;
  const text = failure.trim();
  return text.startsWith("Failed to start ") && text.endsWith(kioskBlockedText(starting)) ? text : null;
}

/** What holds the arms as the page knows it. */
export interface KioskArmsState {
  /** The host as the page shows it. */
  hostRunning: boolean;
  hostStarting: boolean;
  hostStopping: boolean;
  calibrating: boolean;
  releasing: boolean;
  /** False until the core has answered what runs: nothing is offered before. */
  known: boolean;
}

/** Which starts the page holds back and which of them it explains. */
export interface KioskHolds {
  /** Start Robot (or Stop Robot while the host starts or runs) is not offered. */
  hostButtonHeld: boolean;
  hostNote: boolean;
  untorqueHeld: boolean;
  untorqueNote: boolean;
  calibrationHeld: boolean;
  calibrationNote: boolean;
  /** The host starts or runs where the page holds a calibration for it: its stop is offered there. */
  offerHostStop: boolean;
}

export function kioskHolds(s: KioskArmsState): KioskHolds {
  const hostBusy = s.hostStarting || s.hostStopping;
  // A running host can always be stopped; a start waits for a calibration or a release to end.
  const hostBlocked = (s.calibrating || s.releasing) && !s.hostRunning;
  const hostHoldsArms = s.hostRunning || hostBusy;
  return {
    // A starting host offers its stop at once.
    hostButtonHeld: s.hostStopping || hostBlocked || (!s.known && !s.hostRunning && !s.hostStarting),
    hostNote: hostBlocked,
    untorqueHeld: hostBusy || s.releasing || s.calibrating || !s.known,
    untorqueNote: s.calibrating && !s.releasing,
    calibrationHeld: s.calibrating || hostHoldsArms || s.releasing || !s.known,
    calibrationNote: (hostHoldsArms || s.releasing) && !s.calibrating,
    offerHostStop: (s.hostRunning || s.hostStarting) && !s.hostStopping && !s.calibrating && !s.releasing,
  };
}

/** Whether this page's own calibration run is under way, from any view of the page. */
export function useKioskCalibrationRunning(): boolean {
  return useIsMutating({ mutationKey: KIOSK_CALIBRATION_RUN_KEY, exact: true }) > 0;
}

/** Whether this page's own torque release is under way, whichever page was shown since. */
export function useKioskTorqueReleaseRunning(): boolean {
  return useIsMutating({ mutationKey: KIOSK_TORQUE_RELEASE_RUN_KEY, exact: true }) > 0;
}

function useCoreRead(queryKey: readonly unknown[], read: () => Promise<boolean>) {
  return useQuery({
    queryKey,
    queryFn: async () => Boolean(await read()),
    refetchInterval: ARMS_STATUS_POLL_MS,
    refetchIntervalInBackground: true,
    staleTime: 0,
    retry: false,
  });
}

/** What the core runs on the arms (its own records), for a run started before a reload. */
export function useKioskArmsActivity() {
  const calibrationRead = useCoreRead(KIOSK_CALIBRATION_RUNNING_KEY, () => invokeCommand("is_kiosk_calibration_running"));
  const releaseRead = useCoreRead(KIOSK_TORQUE_RELEASE_RUNNING_KEY, () => invokeCommand("is_kiosk_torque_release_running"));
  const ownCalibration = useKioskCalibrationRunning();
  const ownRelease = useKioskTorqueReleaseRunning();
  // A failed read (a core without it) counts as nothing running: the core still refuses.
  const answered = (q: { isPending: boolean }) => !q.isPending;
  return {
    calibrating: ownCalibration || calibrationRead.data === true,
    releasing: ownRelease || releaseRead.data === true,
    /** Runs the core reports that this page did not start. */
    foreignCalibration: !ownCalibration && calibrationRead.data === true,
    known: answered(calibrationRead) && answered(releaseRead),
  };
}

/**
 * A run of this page answered: the core let go of the arms before its reply, so its read is
 * false now (asked again to be sure), and the run is not taken for one started elsewhere
 * before the next poll.
 */
export function settleArmsRead(queryKey: readonly unknown[]): Promise<void> {
  queryClient.setQueryData(queryKey, false);
  return queryClient.refetchQueries({ queryKey, exact: true });
}
