// The three update status sources every desktop page shares, through the query cache.
import { useQuery } from "@tanstack/react-query";
import { isInShell } from "../bridge";
import { invokeCommand } from "../commands";
import type { DesktopSetupProgress } from "../commands";
import { getAppVersion } from "../shellPlugins";
import {
  DESKTOP_APP_UPDATE_STATUS_KEY,
  DESKTOP_SETUP_PROGRESS_KEY,
  LEROBOT_UPDATE_STATUS_KEY,
} from "../query/keys";
import type { LerobotUpdateStatus } from "./runtimeLabels";

export { DESKTOP_APP_UPDATE_STATUS_KEY, DESKTOP_SETUP_PROGRESS_KEY, LEROBOT_UPDATE_STATUS_KEY };

export interface DesktopAppUpdateStatus {
  updateAvailable: boolean;
  currentVersion: string | null;
  targetVersion: string | null;
  releaseNotes: string | null;
  parityPassed: boolean;
  force: boolean;
  error: string | null;
}

export type { DesktopSetupProgress } from "../commands";

export const APP_UPDATE_FRESH_MS = 30 * 60 * 1000;
export const LEROBOT_UPDATE_FRESH_MS = 60_000;
export const SETUP_PROGRESS_POLL_MS = 2000;
export const UNKNOWN_UPDATE_CHECK_ERROR = "Unknown desktop update check error";

export function fallbackDesktopAppUpdateStatus(
  currentVersion: string | null = null,
  error: string | null = null,
): DesktopAppUpdateStatus {
  return {
    updateAvailable: false,
    currentVersion,
    targetVersion: null,
    releaseNotes: null,
    parityPassed: true,
    force: false,
    error,
  };
}

export const FALLBACK_LEROBOT_UPDATE_STATUS: LerobotUpdateStatus = { state: "up_to_date", upToDate: true };

export const IDLE_DESKTOP_SETUP_PROGRESS: DesktopSetupProgress = {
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

/** The error's message when it has a non-blank one, else the error as non-blank text. */
export function describeUpdateCheckError(error: unknown): string {
  if (error instanceof Error && error.message.trim().length > 0) return error.message;
  if (typeof error === "string" && error.trim().length > 0) return error;
  return UNKNOWN_UPDATE_CHECK_ERROR;
}

export async function fetchDesktopAppUpdateStatus(): Promise<DesktopAppUpdateStatus> {
  if (!isInShell()) return fallbackDesktopAppUpdateStatus();
  try {
    return await invokeCommand("desktop_update_check");
  } catch (error) {
    let version: string | null = null;
    try {
      version = await getAppVersion();
    } catch {
      version = null;
    }
    return fallbackDesktopAppUpdateStatus(version, describeUpdateCheckError(error));
  }
}

export async function fetchLerobotUpdateStatus(): Promise<LerobotUpdateStatus> {
  if (!isInShell()) return FALLBACK_LEROBOT_UPDATE_STATUS;
  return invokeCommand("check_lerobot_update");
}

export async function fetchDesktopSetupProgress(): Promise<DesktopSetupProgress> {
  if (!isInShell()) return IDLE_DESKTOP_SETUP_PROGRESS;
  return invokeCommand("desktop_setup_progress");
}

export function useDesktopAppUpdateStatus({ enabled = true }: { enabled?: boolean } = {}) {
  return useQuery({
    queryKey: DESKTOP_APP_UPDATE_STATUS_KEY,
    queryFn: fetchDesktopAppUpdateStatus,
    enabled,
    staleTime: APP_UPDATE_FRESH_MS,
    refetchInterval: APP_UPDATE_FRESH_MS,
    refetchOnMount: true,
    refetchOnWindowFocus: false,
    retry: 1,
  });
}

export function useLerobotUpdateStatus() {
  return useQuery({
    queryKey: LEROBOT_UPDATE_STATUS_KEY,
    queryFn: fetchLerobotUpdateStatus,
    staleTime: LEROBOT_UPDATE_FRESH_MS,
    refetchOnMount: "always",
    refetchOnWindowFocus: true,
    retry: 1,
  });
}

export function useDesktopSetupProgress() {
  return useQuery({
    queryKey: DESKTOP_SETUP_PROGRESS_KEY,
    queryFn: fetchDesktopSetupProgress,
    staleTime: 0,
    refetchInterval: SETUP_PROGRESS_POLL_MS,
    refetchOnMount: "always",
    refetchOnWindowFocus: true,
  });
}
