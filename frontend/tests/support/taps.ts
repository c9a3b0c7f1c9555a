import { act } from "@testing-library/react";
import { SECOND_TAP_MS } from "../../shared/tapGuard";

/** Lets the double-tap window of a start pass, so the next tap is the operator's own. */
export const pastSecondTap = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, SECOND_TAP_MS + 20)));
