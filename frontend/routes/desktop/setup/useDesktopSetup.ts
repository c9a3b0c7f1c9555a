// What the desktop setup page knows and does: the first status check, the runtime and app
// update checks, the polled record of a running runtime operation with its output, the
// creeping figure's clock, and starting a runtime repair or update or the app's install.
import { useEffect, useRef, useState } from "react";
import { isInShell } from "../../../shared/bridge";
import { invokeCommand } from "../../../shared/commands";
import {
  formatLerobotRuntimeVersionLabel,
  getLerobotRuntimeStatusMessage,
  installAvailableDesktopUpdate,
  shownPercent,
  useDesktopAppInstallProgress,
  useDesktopAppUpdateStatus,
  useDesktopSetupProgress,
  useLerobotUpdateStatus,
} from "../../../shared/updates";
import { runtimeAction, stampLine, startFailureText } from "./setupState";

export function useDesktopSetup() {
  const [ready, setReady] = useState(false);
  const [running, setRunning] = useState(false);
  const [installed, setInstalled] = useState(false);
  const [showOutput, setShowOutput] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const wasRunning = useRef(false);
  // Counts the runs this page started, so the record is read again once a start is answered.
  const [started, setStarted] = useState(0);
  // The record shown when the last start was asked for: an earlier run's, never this run's end.
  const recordAtStart = useRef<unknown>(null);
  const [now, setNow] = useState(() => Date.now());

  const runtime = useLerobotUpdateStatus();
  const app = useDesktopAppUpdateStatus();
  const progressQuery = useDesktopSetupProgress();
  const install = useDesktopAppInstallProgress();
  const progress = progressQuery.data;

  useEffect(() => {
    let live = true;
    if (!isInShell()) {
      setInstalled(true);
      setReady(true);
      return;
    }
    invokeCommand("setup_check")
      .then((status) => live && setInstalled(Boolean(status?.installed)))
      .catch((failure) => console.error("Setup status check failed:", failure))
      .finally(() => live && setReady(true));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!progress?.action || progress === recordAtStart.current) return;
    setRunning(progress.running);
    setShowOutput(true);
    setLines(progress.log ?? []);
    setError(progress.error ?? null);
    if (wasRunning.current && !progress.running) {
      void runtime.refetch();
      void app.refetch();
      if (!progress.error) setInstalled(true);
    }
    wasRunning.current = progress.running;
    // Follows the polled record, and reads it again after a start.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [progress, started]);

  // The creeping figure needs a clock while a step runs.
  useEffect(() => {
    if (!progress?.running) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [progress?.running]);

  const status = runtime.data;
  const state = status?.state ?? "unknown";
  const updateDue = state === "update_available";
  const appStatus = app.data;
  const appError = appStatus?.error?.trim() ? appStatus.error.trim() : null;
  const appUpdate = appStatus?.updateAvailable === true && Boolean(appStatus.targetVersion);
  const action = runtimeAction(installed, updateDue);

  const startRuntime = async () => {
    setShowOutput(true);
    setRunning(true);
    setError(null);
    setLines([]);
    recordAtStart.current = progress ?? null;
    try {
      await invokeCommand("desktop_setup_start", { action, force: installed });
      // The run has begun once the start is answered: a record that already shows it ended
      // (a quick run between two polls) is this run's end.
      wasRunning.current = true;
      setStarted((count) => count + 1);
      void progressQuery.refetch();
    } catch (failure) {
      const text = startFailureText(failure);
      setError(text);
      setRunning(false);
      setLines((current) => [...current, stampLine(text)]);
    }
  };

  const installApp = async () => {
    const target = appStatus?.targetVersion;
    if (!target || install.running || running) return;
    try {
      await installAvailableDesktopUpdate({ expectedVersion: target });
    } finally {
      void app.refetch();
    }
  };

  return {
    ready,
    running,
    installed,
    showOutput,
    error,
    lines,
    runtime,
    app,
    install,
    installedLabel: formatLerobotRuntimeVersionLabel(status?.currentTag, status?.currentCommit),
    latestLabel: formatLerobotRuntimeVersionLabel(status?.latestTag, status?.latestCommit),
    updateDue,
    stateUnknown: state === "unknown",
    runtimeMessage: getLerobotRuntimeStatusMessage(status, runtime.isLoading),
    installedAppLabel: formatLerobotRuntimeVersionLabel(appStatus?.currentVersion),
    targetAppLabel: formatLerobotRuntimeVersionLabel(appStatus?.targetVersion),
    appError,
    appUpdate,
    percent: shownPercent("desktop", progress, now),
    startRuntime,
    installApp,
  };
}
