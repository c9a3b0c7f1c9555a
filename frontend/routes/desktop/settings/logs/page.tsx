import { useEffect, useRef, useState } from "react";
import { FolderOpen, RefreshCw, Trash2 } from "lucide-react";
import { isInShell, openPath } from "../../../../shared/bridge";
import { invokeCommand } from "../../../../shared/commands";
import { LinkButton } from "../../../../shared/components/LinkButton";

export const LOG_TAIL_MAX_LINES = 400;
export const LOG_TAIL_MAX_LINES_PER_FILE = 200;
const DESKTOP_ONLY_LOGS = "Logs are only available in the desktop app.";

/** An error object gives its message; anything else becomes text. */
export function logErrorText(error: unknown): string {
  if (error === undefined || error === null) return "Unknown error";
  if (error instanceof Error) return error.message;
  return String(error);
}

const cardClass = "rounded-xl border border-slate-700 bg-slate-800/70 p-6";
const captionClass = "text-xs font-semibold uppercase tracking-wider text-slate-400";
const buttonShape =
  "inline-flex items-center gap-2 rounded-lg border px-4 py-2 text-sm font-semibold transition-colors disabled:cursor-not-allowed disabled:opacity-60";
const buttonClass = `${buttonShape} border-slate-500 text-slate-100 hover:bg-slate-700`;

export default function DesktopLogsPage() {
  const [logDir, setLogDir] = useState("");
  const [folderMessage, setFolderMessage] = useState("");
  const [lines, setLines] = useState<string[]>([]);
  const [loadMessage, setLoadMessage] = useState("");
  const [loading, setLoading] = useState(false);
  const [clearing, setClearing] = useState(false);
  const live = useRef(true);

  const loadLines = async () => {
    if (!isInShell()) {
      setLoadMessage(DESKTOP_ONLY_LOGS);
      return;
    }
    setLoading(true);
    setLoadMessage("");
    try {
      const result = await invokeCommand("get_log_tail_all", {
        maxLines: LOG_TAIL_MAX_LINES,
        maxLinesPerFile: LOG_TAIL_MAX_LINES_PER_FILE,
      });
      if (live.current) setLines(result ?? []);
    } catch (error) {
      if (live.current) setLoadMessage(`Failed to load logs: ${logErrorText(error)}`);
    } finally {
      if (live.current) setLoading(false);
    }
  };

  useEffect(() => {
    live.current = true;
    if (isInShell()) {
      invokeCommand("get_log_dir")
        .then((dir) => live.current && setLogDir(dir ?? ""))
        .catch((error) => {
          console.error("Failed to load log directory:", error);
          if (live.current) setFolderMessage(`Unable to resolve log directory: ${logErrorText(error)}`);
        });
    }
    void loadLines();
    return () => {
      live.current = false;
    };
    // Loads on entry only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const openFolder = async () => {
    if (!isInShell()) {
      setFolderMessage("Log folder is only available in the desktop app.");
      return;
    }
    try {
      const dir = logDir || (await invokeCommand("get_log_dir"));
      const converted = dir.replace(/\\/g, "/");
      console.log("Log directory:", converted);
      setLogDir(dir);
      await openPath(converted);
    } catch (error) {
      console.error("Failed to open log directory:", error);
      setFolderMessage(`Failed to open the log folder: ${logErrorText(error)}`);
    }
  };

  const clearLogs = async () => {
    if (!isInShell()) {
      setLoadMessage(DESKTOP_ONLY_LOGS);
      return;
    }
    setClearing(true);
    setLoadMessage("");
    try {
      await invokeCommand("clear_log_dir");
      setLines([]);
    } catch (error) {
      setLoadMessage(`Failed to clear logs: ${logErrorText(error)}`);
    } finally {
      setClearing(false);
    }
  };

  return (
    <div className="flex flex-col gap-6 bg-slate-900 p-8">
      <section className={`${cardClass} flex flex-wrap items-start justify-between gap-4`}>
        <div>
          <p className={captionClass}>Settings</p>
          <h1 className="mt-1 text-2xl font-bold text-white">Logs</h1>
          <p className="mt-1 text-slate-400">Review local log files and recent app output.</p>
        </div>
        <LinkButton href="/desktop/settings" className={buttonClass}>
          Back to Settings
        </LinkButton>
      </section>

      <section className={cardClass}>
        <h2 className={captionClass}>Logs Folder</h2>
        <p className="mt-2 text-slate-300">Open the local logs folder to inspect pairing and runtime errors.</p>
        {logDir && (
          <p className="mt-3 break-all rounded-lg bg-slate-950 px-3 py-2 font-mono text-sm text-slate-200" data-testid="log-dir">
            {logDir}
          </p>
        )}
        {folderMessage && <p className="mt-3 text-sm text-red-400">{folderMessage}</p>}
        <button type="button" onClick={openFolder} className={`${buttonClass} mt-4`}>
          <FolderOpen className="h-4 w-4" aria-hidden="true" />
          Open Logs Folder
        </button>
      </section>

      <section className={cardClass}>
        <h2 className={captionClass}>All Logs</h2>
        <p className="mt-2 text-slate-300">Combined logs from the app data folder, sorted by timestamp.</p>
        <div className="mt-4 flex flex-wrap gap-3">
          <button type="button" onClick={() => void loadLines()} className={buttonClass}>
            <RefreshCw className={`h-4 w-4 ${loading ? "animate-spin" : ""}`} aria-hidden="true" />
            {loading ? "Loading..." : "Refresh"}
          </button>
          <button
            type="button"
            onClick={clearLogs}
            disabled={clearing}
            className={`${buttonShape} border-red-500/70 text-red-200 hover:bg-red-500/10`}
          >
            <Trash2 className="h-4 w-4" aria-hidden="true" />
            {clearing ? "Clearing..." : "Clear Logs"}
          </button>
        </div>
        {loadMessage && <p className="mt-3 text-sm text-red-400">{loadMessage}</p>}
        <div className="mt-4 h-64 overflow-y-auto rounded-lg border border-slate-700 bg-slate-950 p-3" data-testid="log-lines">
          {lines.length === 0 ? (
            <p className="text-sm text-slate-500">No logs yet.</p>
          ) : (
            lines.map((line, index) => (
              <p key={index} className="whitespace-pre-wrap break-all font-mono text-xs text-slate-300">
                {line}
              </p>
            ))
          )}
        </div>
      </section>
    </div>
  );
}
