// The kiosk update status and progress queries, and what the setup page and the top bar
// make of them.
import { useQuery } from "@tanstack/react-query";
import { isInShell } from "../../../shared/bridge";
import { invokeCommand, type KioskUpdateProgress, type KioskUpdateStatus } from "../../../shared/commands";
import { KIOSK_UPDATE_PROGRESS_KEY, KIOSK_UPDATE_STATUS_KEY } from "../../../shared/query/keys";

export type { KioskUpdateProgress, KioskUpdateStatus };

export type KioskUpdateAction = "app" | "modules";

export const KIOSK_UPDATE_CHECK_MS = 3_600_000;
export const KIOSK_PROGRESS_POLL_MS = 2_000;

export function useKioskUpdateStatus({ enabled = true }: { enabled?: boolean } = {}) {
  return useQuery<KioskUpdateStatus>({
    queryKey: KIOSK_UPDATE_STATUS_KEY,
    queryFn: async () =>
      isInShell()
        ? invokeCommand("kiosk_update_check")
        : { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false },
    enabled,
    staleTime: KIOSK_UPDATE_CHECK_MS,
    refetchInterval: KIOSK_UPDATE_CHECK_MS,
    refetchOnMount: true,
    refetchOnWindowFocus: false,
    retry: 1,
  });
}

export function useKioskUpdateProgress() {
  return useQuery<KioskUpdateProgress>({
    queryKey: KIOSK_UPDATE_PROGRESS_KEY,
    queryFn: async () =>
      isInShell() ? invokeCommand("kiosk_update_progress") : { running: false, percent: 0, log: [] },
    refetchInterval: KIOSK_PROGRESS_POLL_MS,
    refetchOnMount: "always",
    refetchOnWindowFocus: "always",
    staleTime: 0,
    retry: false,
  });
}

export const UPDATES_UNAVAILABLE = "Kiosk updates are not available in this version of the app.";

/** The text of a failed update call; a command this core does not have is told plainly. */
export function kioskUpdateErrorText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return /^command \S+ not found$/i.test(text.trim()) ? UPDATES_UNAVAILABLE : text;
}

/** "1.4.0" for the tag halvex/1.4.0, "commit 0123ab" without a tag, else "unknown". */
export function versionLabel(name: string | null | undefined, commit: string | null | undefined): string {
  const tag = (name ?? "").trim();
  if (tag) return tag.replace(/^halvex\//, "").replace(/^kiosk\//, "");
  const sha = (commit ?? "").trim();
  if (sha) return `commit ${sha.slice(0, 6)}`;
  return "unknown";
}

export interface SectionStatus {
  text: string;
  chip: "Checking" | "Check unavailable" | "Update available" | "Up to date";
  hasUpdate: boolean;
  hasError: boolean;
}

function hasError(status: KioskUpdateStatus | undefined): boolean {
  return typeof status?.error === "string" && status.error.trim().length > 0;
}

export function appSectionStatus(status: KioskUpdateStatus | undefined, loading: boolean): SectionStatus {
  const error = hasError(status);
  const hasUpdate = !!status?.appUpdateAvailable;
  const latest = versionLabel(status?.appRemote, status?.appRemoteCommit);
  let text: string;
  if (loading) text = "Checking for a kiosk app update...";
  else if (error) text = "The update check could not be completed.";
  else if (hasUpdate) text = `Version ${latest} is ready to install.`;
  else text = "Your kiosk app is up to date.";
  return { text, chip: chipOf(loading, error, hasUpdate), hasUpdate, hasError: error };
}

export function runtimeSectionStatus(status: KioskUpdateStatus | undefined, loading: boolean): SectionStatus {
  const error = hasError(status);
  const installed = versionLabel(status?.lerobotCurrent, status?.lerobotCurrentCommit);
  const latest = versionLabel(status?.lerobotRemote, status?.lerobotRemoteCommit);
  const hasUpdate = !!status?.lerobotUpdateAvailable || installed === "unknown";
  let text: string;
  if (loading) text = "Checking for a robot runtime update...";
  else if (error) text = "The update check could not be completed.";
  else if (installed === "unknown")
    text = latest === "unknown"
      ? "No robot runtime is installed. Install the latest version."
      : `No robot runtime is installed. Install version ${latest}.`;
  else if (status?.lerobotUpdateAvailable) text = `Version ${latest} is ready to install.`;
  else text = "Your robot runtime is up to date.";
  return { text, chip: chipOf(loading, error, hasUpdate), hasUpdate, hasError: error };
}

function chipOf(loading: boolean, error: boolean, update: boolean): SectionStatus["chip"] {
  if (loading) return "Checking";
  if (error) return "Check unavailable";
  if (update) return "Update available";
  return "Up to date";
}
