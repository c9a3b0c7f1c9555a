import type { DesktopAppUpdateStatus } from "../../../shared/updates";

/** The one line of update status on the settings page; the first match wins. */
export function settingsUpdateLine(
  app: Pick<DesktopAppUpdateStatus, "updateAvailable" | "targetVersion"> | null | undefined,
  runtime: { state: string } | null | undefined,
): string {
  if (app?.updateAvailable === true) return `App update available: ${app.targetVersion || "new version"}`;
  switch (runtime?.state) {
    case "update_available":
      return "lerobot-halvex runtime update available";
    case "custom_build":
      return "lerobot-halvex runtime is on a custom local build";
    case "unknown":
      return "lerobot-halvex runtime release metadata needs attention";
    default:
      return "Status: No confirmed updates";
  }
}
