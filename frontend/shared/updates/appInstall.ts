// The application's self-update: one process-wide progress record and one flow at a time,
// whichever page starts it.
import { useSyncExternalStore } from "react";
import {
  askConfirm,
  checkForUpdate,
  downloadAndInstallUpdate,
  restartApp,
  showMessage,
  type UpdaterDownloadEvent,
  type UpdaterRelease,
} from "../shellPlugins";

export interface DesktopAppInstallProgress {
  running: boolean;
  percent: number;
  logs: string[];
  error: string | null;
}

export const MAX_INSTALL_LOG_LINES = 2000;
export const INITIAL_DESKTOP_APP_INSTALL_PROGRESS: DesktopAppInstallProgress = Object.freeze({
  running: false,
  percent: 0,
  logs: [],
  error: null,
}) as DesktopAppInstallProgress;

let progress: DesktopAppInstallProgress = INITIAL_DESKTOP_APP_INSTALL_PROGRESS;
const subscribers = new Set<() => void>();
let inFlight: Promise<boolean> | null = null;

function update(change: Partial<DesktopAppInstallProgress>): void {
  progress = { ...progress, ...change };
  for (const listener of [...subscribers]) listener();
}

function log(line: string): void {
  const logs = [...progress.logs, line];
  update({ logs: logs.length > MAX_INSTALL_LOG_LINES ? logs.slice(logs.length - MAX_INSTALL_LOG_LINES) : logs });
}

export function getDesktopAppInstallProgress(): DesktopAppInstallProgress {
  return progress;
}

export function subscribeToDesktopAppInstallProgress(listener: () => void): () => void {
  subscribers.add(listener);
  return () => {
    subscribers.delete(listener);
  };
}

export function useDesktopAppInstallProgress(): DesktopAppInstallProgress {
  return useSyncExternalStore(
    subscribeToDesktopAppInstallProgress,
    getDesktopAppInstallProgress,
    () => INITIAL_DESKTOP_APP_INSTALL_PROGRESS,
  );
}

const mebibytes = (bytes: number) => (bytes / 1024 / 1024).toFixed(1);

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}

function isForced(release: UpdaterRelease): boolean {
  return release.rawJson !== null && typeof release.rawJson === "object" && release.rawJson.force === true;
}

function confirmationText(release: UpdaterRelease): string {
  const notes = release.body && release.body.trim().length > 0 ? release.body : null;
  const head = `Install desktop update ${release.version}?`;
  return notes ? `${head}\n\nRelease notes:\n${notes}` : head;
}

/** Follows the download events: percent up to 90 while bytes arrive, 95 once downloaded. */
export function createDownloadProgressTracker(version: string) {
  let contentLength: number | null = null;
  let downloaded = 0;
  let lastLoggedPercent = -10;
  return (event: UpdaterDownloadEvent) => {
    if (event.event === "Started") {
      const length = event.data?.contentLength;
      contentLength = typeof length === "number" && length > 0 ? length : null;
      update({ percent: 1 });
      log(contentLength ? `Downloading ${version} (${mebibytes(contentLength)} MB)...` : `Downloading ${version}...`);
    } else if (event.event === "Progress") {
      downloaded += event.data?.chunkLength ?? 0;
      if (contentLength === null) return;
      const downloadPercent = Math.min(100, Math.trunc((downloaded / contentLength) * 100));
      update({ percent: Math.min(90, Math.max(1, Math.trunc(0.9 * downloadPercent))) });
      if (downloadPercent >= lastLoggedPercent + 10) {
        lastLoggedPercent = downloadPercent;
        log(`Download progress: ${downloadPercent}% (${mebibytes(downloaded)} MB).`);
      }
    } else {
      update({ percent: 95 });
      log("Download complete. Verifying signature and installing update...");
    }
  };
}

async function runInstall(expectedVersion: string | null): Promise<boolean> {
  try {
    log("Checking the configured updater endpoint...");
    const release = await checkForUpdate();
    if (!release) {
      log("No desktop app update is available.");
      await showMessage("No desktop app update is currently available.", { title: "Up To Date", kind: "info" });
      return false;
    }
    log(`Updater found version ${release.version} (currently ${release.currentVersion}).`);
    if (expectedVersion && release.version !== expectedVersion) {
      log(`Update metadata changed from ${expectedVersion} to ${release.version}; installation was stopped.`);
      await showMessage(
        `A newer update (${release.version}) is now available. Please click update again to install the newest version.`,
        { title: "Update Refreshed", kind: "info" },
      );
      return false;
    }
    if (isForced(release)) {
      await showMessage(`Required update ${release.version} will be installed now.`, {
        title: "Update Required",
        kind: "info",
      });
    } else if (!(await askConfirm(confirmationText(release), { title: "Desktop Update" }))) {
      log("Update cancelled by the user.");
      return false;
    }
    await downloadAndInstallUpdate(release, createDownloadProgressTracker(release.version));
    update({ percent: 100 });
    log("Update installed successfully. Relaunching Halvex Studio...");
    await restartApp();
    return true;
  } catch (error) {
    const message = errorText(error);
    update({ error: message });
    log(`Update failed: ${message}`);
    try {
      await showMessage(`Failed to install desktop update.\n\n${message}`, { title: "Update Failed", kind: "error" });
    } catch {
      // the failure is already in the record
    }
    return false;
  }
}

/** Checks, confirms, downloads and installs the offered release; one run at a time. */
export function installAvailableDesktopUpdate(options: { expectedVersion?: string | null } = {}): Promise<boolean> {
  if (inFlight) return inFlight;
  const expected = options.expectedVersion?.trim() || null;
  progress = { running: true, percent: 0, logs: [], error: null };
  for (const listener of [...subscribers]) listener();
  inFlight = runInstall(expected).finally(() => {
    update({ running: false });
    inFlight = null;
  });
  return inFlight;
}

/** Back to the state of a fresh page, for tests. */
export function resetDesktopAppInstallForTesting(): void {
  progress = INITIAL_DESKTOP_APP_INSTALL_PROGRESS;
  inFlight = null;
  subscribers.clear();
}
