import { useEffect } from "react";
import { isInShell } from "../../shared/bridge";
import { invokeCommand } from "../../shared/commands";
import { notify, toastWarningDefaults } from "../../shared/notifications";

export const COMEBACK_NOTICE_ID = "kiosk-comeback";

/**
 * After the studio died and came back, the core holds one notice of it: shown until the operator
 * taps it away, since whoever was at the robot may have looked away while the screen was dark.
 * The core gives it once, so a page loaded again later shows nothing.
 */
export function useComebackNotice(): void {
  useEffect(() => {
    if (!isInShell()) return;
    invokeCommand("take_kiosk_comeback_notice")
      .then((text) => {
        if (text) notify("warning", text, { ...toastWarningDefaults, duration: Infinity, id: COMEBACK_NOTICE_ID });
      })
      .catch((error) => console.error("Failed to read the comeback notice:", error));
  }, []);
}
