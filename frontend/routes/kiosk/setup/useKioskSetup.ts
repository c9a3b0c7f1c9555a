// What the kiosk setup page knows and does: the update check, the polled record of the running
// update and its events, the live output, and starting an update or a repair.
import { useEffect, useRef, useState } from "react";
import { isInShell, listen } from "../../../shared/bridge";
import { invokeCommand } from "../../../shared/commands";
import { shownPercent } from "../../../shared/updates/setupPercent";
import {
  appSectionStatus,
  kioskUpdateErrorText,
  runtimeSectionStatus,
  useKioskUpdateProgress,
  useKioskUpdateStatus,
  versionLabel,
  type KioskUpdateAction,
  type KioskUpdateStatus,
} from "./kioskUpdate";

interface SetupProgressEvent {
  step?: string;
  status?: string;
  message?: string | null;
}

function failureText(error: unknown, fallback: string): string {
  if ((typeof error === "string" && error) || (error instanceof Error && error.message)) return kioskUpdateErrorText(error);
  return fallback;
}

export function useKioskSetup() {
  const statusQuery = useKioskUpdateStatus();
  const progressQuery = useKioskUpdateProgress();
  const checkError = statusQuery.error ? kioskUpdateErrorText(statusQuery.error) : null;
  // A check that failed outright reads like one that reported its own error.
  const status: KioskUpdateStatus | undefined =
    statusQuery.data ?? (checkError ? { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false, error: checkError } : undefined);
  const progress = progressQuery.data;
  const [running, setRunning] = useState(false);
  const [runningAction, setRunningAction] = useState<KioskUpdateAction | null>(null);
  const [expanded, setExpanded] = useState<KioskUpdateAction | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const activeAction = useRef<KioskUpdateAction | null>(null);
  const wasRunning = useRef(false);
  const logBox = useRef<HTMLDivElement | null>(null);

  // Follow the polled record.
  useEffect(() => {
    if (!progress || !progress.action) return;
    const action = progress.action as KioskUpdateAction;
    activeAction.current = progress.running ? action : null;
    setRunningAction(progress.running ? action : null);
    setExpanded(action);
    setRunning(progress.running);
    setLines(progress.log ?? []);
    setError(progress.error ?? null);
    if (wasRunning.current && !progress.running) void statusQuery.refetch();
    wasRunning.current = progress.running;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [progress]);

  useEffect(() => {
    if (!isInShell()) return;
    let off: (() => void) | null = null;
    let gone = false;
    listen<SetupProgressEvent>("kiosk:setup-progress", ({ payload }) => {
      if (!activeAction.current) return;
      if (payload?.status === "log") {
        if (payload.message) setLines((kept) => [...kept, payload.message!]);
        return;
      }
      void progressQuery.refetch();
      if (payload?.status === "error") {
        setError(payload.message || "Kiosk update failed.");
        setRunning(false);
        setRunningAction(null);
        activeAction.current = null;
      }
    })
      .then((fn) => (gone ? fn() : (off = fn)))
      .catch((e) => console.error("Failed to listen for kiosk setup progress:", e));
    return () => {
      gone = true;
      off?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (running && logBox.current) logBox.current.scrollTop = logBox.current.scrollHeight;
  }, [lines.length, running]);

  const startAction = async (action: KioskUpdateAction) => {
    activeAction.current = action;
    setRunningAction(action);
    setExpanded(action);
    setRunning(true);
    setError(null);
    setLines([]);
    try {
      await (action === "app" ? invokeCommand("kiosk_setup_update") : invokeCommand("kiosk_setup_repair"));
      void progressQuery.refetch();
    } catch (failure) {
      const text = failureText(failure, action === "app" ? "Kiosk app update failed." : "Robot runtime update failed.");
      setError(text);
      setLines((kept) => [...kept, text]);
      setRunning(false);
      setRunningAction(null);
      activeAction.current = null;
    }
  };

  const loading = statusQuery.isLoading && !checkError;
  return {
    status,
    running,
    runningAction,
    expanded,
    error,
    lines,
    logBox,
    startAction,
    appStatus: appSectionStatus(status, loading),
    runtimeStatus: runtimeSectionStatus(status, loading),
    appInstalled: versionLabel(status?.appCurrent, status?.appCurrentCommit),
    appLatest: versionLabel(status?.appRemote, status?.appRemoteCommit),
    runtimeInstalled: versionLabel(status?.lerobotCurrent, status?.lerobotCurrentCommit),
    runtimeLatest: versionLabel(status?.lerobotRemote, status?.lerobotRemoteCommit),
    percent: shownPercent("kiosk", progress, Date.now()),
  };
}
