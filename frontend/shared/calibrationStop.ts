// A calibration moves the arms until its program ends, so it offers a Stop like every run that
// holds them. The core answers a stopped run with a fixed text, which is told as a stop, not an error.
import { useEffect, useState } from "react";

import { invokeCommand } from "./commands";
import { armActionAllowed, pageCooldown, separateStopTapped } from "./tapGuard";

export const CALIBRATION_STOPPED = "Calibration stopped.";

export function isCalibrationStopped(failure: unknown): boolean {
  return typeof failure === "string" && failure.trim() === CALIBRATION_STOPPED;
}

const RETRY_MS = 250;

/**
 * Stops the robot's calibration. A run whose start the core is still taking in is not known
 * there yet: the stop is asked again while `ownRunPending` says this page's run goes on.
 */
export async function stopCalibration(nickname: string, ownRunPending: () => boolean): Promise<void> {
  for (;;) {
    try {
      await invokeCommand("stop_calibration", { nickname });
      return;
    } catch (error) {
      if (!ownRunPending()) return;
      await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
      if (!ownRunPending()) return;
    }
  }
}

/**
 * A calibration panel's Stop: taken once, shown as stopping until the run has ended. It shows
 * beside the starts, never in their place, so every tap on it stops; its starts ask `startTap`
 * first, as every start does after a stop.
 */
export function useCalibrationStop(calibrating: boolean, nickname: string, ownRunPending: () => boolean) {
  const [stopping, setStopping] = useState(false);
  useEffect(() => {
    if (calibrating) return;
    setStopping((was) => {
      if (was) pageCooldown.stopped(Date.now());
      return false;
    });
  }, [calibrating]);
  const stop = (event?: { timeStamp: number }) => {
    separateStopTapped(event);
    if (stopping) return;
    setStopping(true);
    void stopCalibration(nickname, ownRunPending).catch(() => {});
  };
  return { stopping, stop, startTap: armActionAllowed };
}
