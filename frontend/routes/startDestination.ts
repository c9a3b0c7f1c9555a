import { isInShell } from "../shared/bridge";
import { invokeCommand } from "../shared/commands";

export const KIOSK_HOME = "/kiosk/";
export const DESKTOP_HOME = "/desktop/";
export const DESKTOP_SETUP = "/desktop/setup/";

/** Where the start page sends the user once the mode is known. */
export async function resolveStartDestination(isKioskMode: boolean): Promise<string> {
  if (isKioskMode) {
    console.log("Kiosk mode: pushing to /kiosk");
    return KIOSK_HOME;
  }
  if (!isInShell()) return DESKTOP_HOME;
  try {
    const [setup, app, lerobot] = await Promise.all([
      invokeCommand("setup_check"),
      invokeCommand("desktop_update_check"),
      invokeCommand("check_lerobot_update"),
    ]);
    const installed = setup?.installed === true;
    const updateDue = app?.updateAvailable === true || lerobot?.state === "update_available";
    if (!installed) console.log("Desktop mode: runtime setup required");
    else if (updateDue) console.log("Desktop mode: update available");
    else console.log("Desktop mode: app and runtime are up to date");
    return !installed || updateDue ? DESKTOP_SETUP : DESKTOP_HOME;
  } catch (error) {
    console.error("Failed to check startup status:", error);
    return DESKTOP_HOME;
  }
}
