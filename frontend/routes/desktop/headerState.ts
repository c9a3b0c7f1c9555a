// The header bar's decisions, kept apart from its markup so they can be checked case by case.
import type { AiModelDownloadStatus } from "../../shared/models";
import type { DesktopAppUpdateStatus } from "../../shared/updates";

export const DISMISSED_VERSION_KEY = "desktop_app_update_dismissed_version";
export const SEEN_VERSION_KEY = "desktop_app_update_seen_version";

export interface AppUpdateOffer {
  version: string | null;
  forced: boolean;
}

export function appUpdateOffer(status: Pick<DesktopAppUpdateStatus, "updateAvailable" | "targetVersion" | "force"> | null | undefined): AppUpdateOffer {
  const version = status?.updateAvailable === true && status.targetVersion ? status.targetVersion : null;
  return { version, forced: version !== null && status?.force === true };
}

function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // storage refused: the choice lasts for this view only
  }
}

/** Reads (and marks as seen) what the control shows for an offer. */
export function settleOffer(offer: AppUpdateOffer): { hidden: boolean; highlight: boolean } {
  if (!offer.version) return { hidden: false, highlight: false };
  const hidden = !offer.forced && readKey(DISMISSED_VERSION_KEY) === offer.version;
  const highlight = readKey(SEEN_VERSION_KEY) !== offer.version;
  if (highlight) writeKey(SEEN_VERSION_KEY, offer.version);
  return { hidden, highlight };
}

export function hideVersion(version: string): void {
  writeKey(DISMISSED_VERSION_KEY, version);
}

export function undoHide(): void {
  writeKey(DISMISSED_VERSION_KEY, null);
}

export function appUpdateTooltip(version: string, releaseNotes: string | null | undefined): string {
  return `Desktop app update ${version} available${releaseNotes ? ". Click to review and install." : "."}`;
}

export function downloadChipText(status: Pick<AiModelDownloadStatus, "status" | "progress">): string {
  if (status.status === "cancelling") return "Cancelling model…";
  return `Model ${status.progress ?? 0}%`;
}

export type DownloadOutcome =
  | { kind: "success"; text: string }
  | { kind: "error"; text: string }
  | { kind: "info"; text: string };

/**
 * Given the stamp last looked at and a new status: the stamp to keep and the notification to
 * raise. The first status after mount only sets the stamp; a repeated stamp raises nothing.
 */
export function downloadOutcome(
  lastStamp: number | null,
  status: Pick<AiModelDownloadStatus, "status" | "repoId" | "error" | "updatedAtEpochMs">,
): { stamp: number; outcome: DownloadOutcome | null } {
  const stamp = status.updatedAtEpochMs;
  if (lastStamp === null || lastStamp === stamp) return { stamp, outcome: null };
  const repo = status.repoId || "model";
  if (status.status === "completed") return { stamp, outcome: { kind: "success", text: `Finished downloading ${repo}.` } };
  if (status.status === "error" && status.error) return { stamp, outcome: { kind: "error", text: status.error } };
  if (status.status === "cancelled") {
    return { stamp, outcome: { kind: "info", text: "Model download cancelled. Partial files were kept for a future resume." } };
  }
  return { stamp, outcome: null };
}

export function cancelFailureText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return "Could not cancel model download.";
}
