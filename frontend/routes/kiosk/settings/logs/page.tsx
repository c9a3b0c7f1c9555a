import { useCallback, useEffect, useState } from "react";
import { isInShell } from "../../../../shared/bridge";
import { invokeCommand } from "../../../../shared/commands";
import { SettingsSubPageHeader } from "../SettingsSubPageHeader";

const OUTSIDE_SHELL = "Logs are only available in the kiosk app.";

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null || error === "") return "Unknown error";
  return String(error);
}

export function KioskLogsPage() {
  const [logDir, setLogDir] = useState<string | null>(null);
  const [dirError, setDirError] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [clearing, setClearing] = useState(false);

  const load = useCallback(async () => {
    if (!isInShell()) {
      setError(OUTSIDE_SHELL);
      return;
    }
    setLoading(true);
    setError(null);
    try {
      setLines((await invokeCommand("get_log_tail_all", { maxLines: 400, maxLinesPerFile: 200 })) ?? []);
    } catch (failure) {
      setError(`Failed to load logs: ${errorText(failure)}`);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (!isInShell()) {
      void load();
      return;
    }
    invokeCommand("get_log_dir")
      .then((dir) => setLogDir(String(dir)))
      .catch((failure) => {
        console.error("Failed to load log directory:", failure);
        setDirError(`Unable to resolve log directory: ${errorText(failure)}`);
      })
      .finally(() => void load());
  }, [load]);

  const clear = async () => {
    if (!isInShell()) {
      setError(OUTSIDE_SHELL);
      return;
    }
    setClearing(true);
    setError(null);
    try {
      await invokeCommand("clear_log_dir");
      setLines([]);
    } catch (failure) {
      setError(`Failed to clear logs: ${errorText(failure)}`);
    } finally {
      setClearing(false);
    }
  };

  return (
    <div className="flex flex-col gap-6 p-8">
      <SettingsSubPageHeader title="Logs" description="Review local log files captured on the robot." />
      {logDir && <p className="rounded-lg bg-slate-900 p-3 font-mono text-sm text-slate-200 wrap-anywhere" data-testid="log-dir">{logDir}</p>}
      {dirError && <p className="text-red-400">{dirError}</p>}
      <section className="flex flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-800/70 p-6">
        <div className="flex items-start justify-between gap-4">
          <div>
            <p className="text-xs font-semibold uppercase tracking-wider text-slate-400">All Logs</p>
            <p className="text-slate-300">Combined logs from the app data folder, sorted by timestamp.</p>
          </div>
          <div className="flex gap-3">
            <button type="button" onClick={() => void load()} className="rounded-lg bg-slate-700 px-5 py-3 font-semibold text-white hover:bg-slate-600">
              {loading ? "Loading..." : "Refresh"}
            </button>
            <button
              type="button"
              onClick={clear}
              disabled={clearing}
              className="rounded-lg border border-red-500/70 px-5 py-3 font-semibold text-red-300 disabled:opacity-60"
            >
              {clearing ? "Clearing..." : "Clear Logs"}
            </button>
          </div>
        </div>
        {error && <p className="text-red-400">{error}</p>}
        <div className="h-64 overflow-y-auto rounded-lg bg-slate-950 p-3 font-mono text-xs text-slate-200" data-testid="log-lines">
          {lines.length === 0 ? <p className="text-slate-500">No logs yet.</p> : lines.map((line, i) => <div key={i} className="whitespace-pre-wrap break-all">{line}</div>)}
        </div>
      </section>
    </div>
  );
}

export default KioskLogsPage;
