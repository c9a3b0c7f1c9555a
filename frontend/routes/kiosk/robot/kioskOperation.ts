// One program on the kiosk's arms at a time: the host (with its manual-drive bridge), a
// calibration or the torque release. The core refuses the others; the page offers only what
// it would accept, and says why on the screen (a touch screen shows no tooltips).
import { useIsMutating } from "@tanstack/react-query";
import { KIOSK_CALIBRATION_RUN_KEY } from "../../../shared/query/keys";

export type KioskOperation = "a calibration" | "the robot host" | "a torque release";

export function kioskBlockedText(starting: KioskOperation): string {
  return `Stop the active robot operation before starting ${starting}.`;
}

/** Whether a calibration of the kiosk's arms is under way, from any view of the page. */
export function useKioskCalibrationRunning(): boolean {
  return useIsMutating({ mutationKey: KIOSK_CALIBRATION_RUN_KEY, exact: true }) > 0;
}
