import { act } from "@testing-library/react";
import { CONFIRM_ARMING_MS, SECOND_TAP_MS } from "../../shared/tapGuard";

const pause = (ms: number) => act(() => new Promise<void>((resolve) => setTimeout(resolve, ms)));

/** Lets the double-tap window of a start pass, so the next tap is the operator's own. */
export const pastSecondTap = () => pause(SECOND_TAP_MS + 20);

/** Lets a confirmation that moves or drops the arms arm itself, as it does once it has been seen. */
export const pastConfirmArming = () => pause(CONFIRM_ARMING_MS + 20);
