// What a calibration run printed: the merged log tail less what was there before the run,
// narrowed to the lines that matter.
import { useEffect, useMemo, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { ChevronDown, ChevronUp, Terminal, Trash2 } from "lucide-react";
import { isInShell } from "./bridge";
import { invokeCommand } from "./commands";
import { GeneralModal } from "./components/GeneralModal";
import { Spinner } from "./components/Spinner";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "./notifications";
import { queryClient } from "./query/queryClient";
import { calibrationDebugLogsKey } from "./query/keys";

export const CALIBRATION_DEBUG_LOGS_KEY = "calibration-debug-logs";
const ERROR_KEYWORDS = ["traceback", "exception", "error", "failed", "stderr", "jsondecodeerror", "runtimeerror", "valueerror"];
const CALIBRATION_KEYWORDS = [
  "calibration", "auto calibrate", "auto_calibrate", "teleoperator", "traceback", "exception", "python script failed",
  "failed", "error", "stderr", "stdout", "motor", "port", "disconnect", "disconnected", "not connected", "missing", "dxl",
];

export async function getCalibrationDebugLogs({ maxLines = 300, maxLinesPerFile = 150 } = {}): Promise<string[]> {
  if (!isInShell()) return [];
  return (await invokeCommand("get_log_tail_all", { maxLines, maxLinesPerFile })) ?? [];
}

export function getCalibrationErrorMessage(failure: unknown): string {
  if (typeof failure === "string" && failure.trim()) return failure.trim();
  const message = (failure as { message?: unknown } | null)?.message;
  if (typeof message === "string" && message.trim()) return message.trim();
  return "Unknown error";
}

export function getCalibrationToastErrorMessage(_failure?: unknown): string {
  return "Calibration error. See logs for details.";
}

/** The fetched lines that came after the baseline (the longest overlap wins). */
export function linesAfterBaseline(baseline: readonly string[], fetched: readonly string[]): string[] {
  if (baseline.length === 0) return [...fetched];
  for (let k = Math.min(baseline.length, fetched.length); k >= 1; k--) {
    let same = true;
    for (let i = 0; i < k && same; i++) same = baseline[baseline.length - k + i] === fetched[i];
    if (same) return fetched.slice(k);
  }
  return [...fetched];
}

const hasAny = (line: string, words: readonly string[]) => {
  const lower = line.toLowerCase();
  return words.some((w) => w !== "" && lower.includes(w));
};

export function chooseCalibrationLines(lines: readonly string[], tokens: readonly string[]): string[] {
  const last = lines.slice(-300);
  if (last.some((l) => hasAny(l, ERROR_KEYWORDS))) return last.slice(-120);
  const withToken = last.filter((l) => hasAny(l, tokens));
  const kept = last.filter((l) => hasAny(l, CALIBRATION_KEYWORDS) || (withToken.length > 0 && hasAny(l, tokens)));
  return (kept.length > 0 ? kept : last).slice(-80);
}

export interface CalibrationDebugLogsProps {
  nickname?: string;
  robotType?: string;
  teleopType?: string;
  leftArmPort?: string;
  rightArmPort?: string;
  isActive?: boolean;
  isRunning?: boolean;
  sessionKey?: number;
  baselineLogs?: readonly string[];
}

export function CalibrationDebugLogs({
  nickname, robotType, teleopType, leftArmPort, rightArmPort,
  isActive = false, isRunning = false, sessionKey = 0, baselineLogs = [],
}: CalibrationDebugLogsProps) {
  // Known only once the page runs: the pre-rendered page has no shell.
  const [inShell, setInShell] = useState(false);
  useEffect(() => setInShell(isInShell()), []);
  const [expanded, setExpanded] = useState(isActive);
  const [clearing, setClearing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [inlineError, setInlineError] = useState<string | null>(null);
  useEffect(() => setExpanded(isActive), [isActive, sessionKey]);

  const key = calibrationDebugLogsKey(400, 200);
  const query = useQuery({
    queryKey: key,
    queryFn: () => getCalibrationDebugLogs({ maxLines: 400, maxLinesPerFile: 200 }),
    enabled: inShell && expanded && isActive,
    staleTime: 0,
    retry: 1,
    refetchInterval: isRunning ? 2000 : false,
  });
  const { refetch } = query;
  const enabled = inShell && expanded && isActive;
  useEffect(() => {
    if (enabled) void refetch();
  }, [enabled, sessionKey, refetch]);
  const wasRunning = useRef(isRunning);
  useEffect(() => {
    if (wasRunning.current && !isRunning && enabled) void refetch();
    wasRunning.current = isRunning;
  }, [isRunning, enabled, refetch]);

  const tokens = useMemo(
    () => [...new Set([nickname, robotType, teleopType, leftArmPort, rightArmPort].map((v) => (v ?? "").trim().toLowerCase()).filter(Boolean))],
    [nickname, robotType, teleopType, leftArmPort, rightArmPort],
  );
  const shown = useMemo(
    () => chooseCalibrationLines(linesAfterBaseline(baselineLogs, query.data ?? []), tokens),
    [baselineLogs, query.data, tokens],
  );

  // Clearing deletes every log file of the application, so it is asked for first.
  const clear = async () => {
    setConfirming(false);
    if (!inShell) {
      setInlineError("Calibration logs are only available inside the desktop or kiosk app.");
      return;
    }
    setClearing(true);
    setInlineError(null);
    try {
      await invokeCommand("clear_log_dir");
      queryClient.setQueryData(key, []);
      notify("success", "Calibration logs cleared.", toastSuccessDefaults);
    } catch (error) {
      const text = `Failed to clear logs: ${error instanceof Error ? error.message : typeof error === "string" ? error : "Unknown error"}`;
      setInlineError(text);
      notify("error", text, toastErrorDefaults);
    } finally {
      setClearing(false);
    }
  };

  if (!inShell) return <p className="text-slate-400">Calibration logs are available inside the desktop or kiosk app.</p>;
  return (
    <div className="flex flex-col gap-3 rounded-xl border border-slate-700 bg-slate-900/60 p-4">
      {/* On a narrow screen the buttons go under the title rather than squeezing it or themselves. */}
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <p className="flex items-center gap-2 whitespace-nowrap font-semibold text-white"><Terminal className="h-5 w-5 shrink-0" /> Calibration Debug Logs</p>
          <p className="text-sm text-slate-400">
            {isActive ? "Logs captured for the current calibration run." : "Run calibration to start a fresh log session."}
          </p>
        </div>
        <div className="flex shrink-0 gap-2">
          <button type="button" onClick={() => setConfirming(true)} disabled={clearing} className="flex items-center gap-2 whitespace-nowrap rounded-lg border border-red-500/60 px-4 py-2 text-red-300 disabled:opacity-50">
            {clearing ? (<><Spinner /> Clearing...</>) : (<><Trash2 className="h-4 w-4 shrink-0" /> Clear Logs</>)}
          </button>
          <button type="button" onClick={() => setExpanded((v) => !v)} className="flex items-center gap-1 whitespace-nowrap rounded-lg border border-slate-600 px-4 py-2 text-slate-200">
            {expanded ? <ChevronUp className="h-4 w-4 shrink-0" /> : <ChevronDown className="h-4 w-4 shrink-0" />}
            {expanded ? "Hide" : "Show"}
          </button>
        </div>
      </div>
      <GeneralModal isOpen={confirming} onClose={() => setConfirming(false)} title="Clear all logs?" size="sm">
        <p className="text-slate-300">This deletes the application&apos;s log files, not only the calibration output.</p>
        <div className="flex justify-end gap-2">
          <button type="button" onClick={() => setConfirming(false)} className="rounded-lg border border-slate-600 px-4 py-2 text-slate-200">Cancel</button>
          <button type="button" onClick={() => void clear()} className="rounded-lg bg-red-600 px-4 py-2 font-semibold text-white">Delete Logs</button>
        </div>
      </GeneralModal>
      {query.error && (
        <p className="rounded-lg border border-red-500/40 bg-red-500/15 p-3 text-red-200">
          Failed to load logs: {getCalibrationErrorMessage(query.error)}
        </p>
      )}
      {inlineError && <p className="rounded-lg border border-red-500/40 bg-red-500/15 p-3 text-red-200">{inlineError}</p>}
      {expanded && (
        <div className="rounded-lg border border-slate-700">
          <p className="border-b border-slate-700 px-3 py-2 text-sm text-slate-300">Current Calibration Logs · {shown.length} lines</p>
          <div className="max-h-80 overflow-y-auto p-3 font-mono text-xs text-slate-200">
            {!isActive ? (
              <p>Run auto calibrate or full calibrate to capture logs for this session.</p>
            ) : query.isLoading ? (
              <p>Loading calibration logs...</p>
            ) : shown.length === 0 ? (
              <p>{isRunning ? "Waiting for calibration output..." : "No calibration log lines were captured for this run."}</p>
            ) : (
              shown.map((line, i) => <div key={i} className="whitespace-pre-wrap break-all">{line}</div>)
            )}
          </div>
        </div>
      )}
    </div>
  );
}
