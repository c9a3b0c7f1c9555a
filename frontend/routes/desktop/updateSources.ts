// What the desktop frame and the setup page read about updates: the application update
// status, the runtime release status, the polled runtime operation and the application
// install. The pages import these names only from here, so the shared update module can take
// this file's place without touching them.
import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "../../shared/bridge";
import {
  invokeCommand,
  type DesktopSetupProgress,
  type DesktopUpdateStatus,
  type LerobotUpdateStatus,
} from "../../shared/commands";
import {
  DESKTOP_APP_UPDATE_STATUS_KEY,
  DESKTOP_SETUP_PROGRESS_KEY,
  LEROBOT_UPDATE_STATUS_KEY,
} from "../../shared/query/keys";

export type { DesktopSetupProgress, DesktopUpdateStatus, LerobotUpdateStatus };

export interface DesktopAppInstallProgress {
  running: boolean;
  percent: number;
  logs: string[];
  error: string | null;
}

const APP_UPDATE_INTERVAL_MS = 30 * 60_000;
const SETUP_PROGRESS_INTERVAL_MS = 2_000;

function fallbackUpdateStatus(currentVersion: string | null, error: string | null): DesktopUpdateStatus {
  return {
    updateAvailable: false,
    currentVersion: currentVersion ?? "",
    targetVersion: null,
    releaseNotes: null,
    parityPassed: true,
    force: false,
    error,
  };
}

function checkErrorText(error: unknown): string {
  if (error instanceof Error && error.message.trim()) return error.message;
  if (typeof error === "string" && error.trim()) return error;
  return "Unknown desktop update check error";
}

export async function fetchDesktopAppUpdateStatus(): Promise<DesktopUpdateStatus> {
  if (!isInShell()) return fallbackUpdateStatus(null, null);
  try {
    return await invokeCommand("desktop_update_check");
  } catch (error) {
    const version = await invoke<string>("plugin:app|version").catch(() => null);
    return fallbackUpdateStatus(version, checkErrorText(error));
  }
}

export function useDesktopAppUpdateStatus(enabled = true) {
  return useQuery({
    queryKey: DESKTOP_APP_UPDATE_STATUS_KEY,
    queryFn: fetchDesktopAppUpdateStatus,
    enabled,
    staleTime: APP_UPDATE_INTERVAL_MS,
    refetchInterval: APP_UPDATE_INTERVAL_MS,
    refetchOnWindowFocus: false,
    retry: 1,
  });
}

export function useLerobotUpdateStatus() {
  return useQuery({
    queryKey: LEROBOT_UPDATE_STATUS_KEY,
    queryFn: async (): Promise<LerobotUpdateStatus> =>
      isInShell()
        ? invokeCommand("check_lerobot_update")
        : {
            state: "up_to_date",
            upToDate: true,
            currentCommit: null,
            latestCommit: null,
            currentTag: null,
            latestTag: null,
            message: null,
          },
    staleTime: 60_000,
    refetchOnMount: "always",
    retry: 1,
  });
}

const IDLE_SETUP_PROGRESS: DesktopSetupProgress = {
  running: false,
  action: null,
  step: null,
  status: null,
  percent: 0,
  message: null,
  error: null,
  startedAt: null,
  stepStartedAt: null,
  log: [],
};

export function useDesktopSetupProgress() {
  return useQuery({
    queryKey: DESKTOP_SETUP_PROGRESS_KEY,
    queryFn: async () =>
      isInShell() ? invokeCommand("desktop_setup_progress") : { ...IDLE_SETUP_PROGRESS },
    staleTime: 0,
    refetchInterval: SETUP_PROGRESS_INTERVAL_MS,
    refetchOnMount: "always",
  });
}

// ---- labels and sentences ----

const blank = (text: string | null | undefined) => !text || text.trim().length === 0;

export function formatLerobotRuntimeVersionLabel(tag?: string | null, commit?: string | null): string {
  if (!blank(tag)) {
    let label = tag!.trim();
    if (label.startsWith("halvex/")) label = label.slice("halvex/".length);
    if (label.startsWith("kiosk/")) label = label.slice("kiosk/".length);
    return label;
  }
  if (!blank(commit)) return commit!.slice(0, 10);
  return "unknown";
}

export function getLerobotRuntimeStatusMessage(status: LerobotUpdateStatus | null | undefined, loading = false): string {
  if (loading) return "Checking lerobot-halvex runtime release status...";
  if (!status) return "lerobot-halvex runtime release status is unavailable.";
  if (!blank(status.message)) return status.message!.trim();
  if (status.state === "update_available") return "A newer lerobot-halvex runtime release tag is available.";
  if (status.state === "custom_build") return "This runtime is on an untagged local checkout.";
  if (status.state === "unknown") return "lerobot-halvex runtime release metadata is unavailable.";
  return "Your lerobot-halvex runtime is on the latest released tag.";
}

export function isLerobotRuntimeUpdateAvailable(status: LerobotUpdateStatus | null | undefined): boolean {
  return Boolean(status) && status!.state === "update_available";
}

// ---- application install ----

const MAX_INSTALL_LOG_LINES = 2000;
let installProgress: DesktopAppInstallProgress = { running: false, percent: 0, logs: [], error: null };
const installListeners = new Set<() => void>();
let installRun: Promise<boolean> | null = null;

function replaceInstallProgress(change: Partial<DesktopAppInstallProgress>): void {
  installProgress = { ...installProgress, ...change };
  for (const listener of [...installListeners]) listener();
}

function logInstall(line: string): void {
  replaceInstallProgress({ logs: [...installProgress.logs, line].slice(-MAX_INSTALL_LOG_LINES) });
}

export function getDesktopAppInstallProgress(): DesktopAppInstallProgress {
  return installProgress;
}

export function subscribeToDesktopAppInstallProgress(listener: () => void): () => void {
  installListeners.add(listener);
  return () => installListeners.delete(listener);
}

export function useDesktopAppInstallProgress(): DesktopAppInstallProgress {
  const [progress, setProgress] = useState(installProgress);
  useEffect(() => {
    setProgress(installProgress);
    return subscribeToDesktopAppInstallProgress(() => setProgress(installProgress));
  }, []);
  return progress;
}

// This build's shell checks for releases but cannot install them; the run says so in its
// log and dialog instead of pretending to install.
async function runInstall(): Promise<boolean> {
  logInstall("Checking the configured updater endpoint...");
  const message = "Installing desktop app updates is not available in this build.";
  replaceInstallProgress({ error: message });
  logInstall(`Update failed: ${message}`);
  await invoke("plugin:dialog|message", {
    message: `Failed to install desktop update.\n\n${message}`,
    title: "Update Failed",
    kind: "error",
  }).catch(() => undefined);
  return false;
}

export function installAvailableDesktopUpdate(_options: { expectedVersion?: string | null } = {}): Promise<boolean> {
  if (installRun) return installRun;
  replaceInstallProgress({ running: true, percent: 0, logs: [], error: null });
  installRun = runInstall()
    .catch(() => false)
    .finally(() => {
      replaceInstallProgress({ running: false });
      installRun = null;
    });
  return installRun;
}
