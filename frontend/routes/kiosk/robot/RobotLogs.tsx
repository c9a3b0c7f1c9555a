import { useEffect, useState } from "react";
import { ChevronDown, ChevronUp, Terminal } from "lucide-react";
import { filterLogs } from "../../../shared/errors";
import { listenHostLog } from "./kioskEvents";

export const KEPT_LINES = 100;
export const SHOWN_LINES = 50;

/** The host's recent output for one robot; it collects only while active. */
export function RobotLogs({ nickname, isActive }: { nickname: string; isActive: boolean }) {
  const [lines, setLines] = useState<string[]>([]);
  const [expanded, setExpanded] = useState(false);

  useEffect(() => setLines([]), [nickname]);

  useEffect(() => {
    if (!isActive || !nickname) return;
    const tag = `[${nickname}]`;
    return listenHostLog((line) => {
      if (!line.includes(tag)) return;
      setLines((kept) => filterLogs([...kept, line]).slice(-KEPT_LINES));
    });
  }, [isActive, nickname]);

  return (
    <div className="rounded-xl border border-slate-700 bg-slate-900/60" data-testid="robot-logs">
      {/* On a narrow screen the buttons go under the title rather than squeezing it. */}
      <div className="flex flex-wrap items-center justify-between gap-3 p-4">
        <div className="flex items-center gap-3 whitespace-nowrap">
          <Terminal className="h-5 w-5 shrink-0 text-slate-300" />
          <span className="font-semibold text-white">Robot Logs</span>
          <span className="flex items-center gap-2 text-sm text-slate-300">
            <span className={`h-2.5 w-2.5 shrink-0 rounded-full ${isActive ? "animate-pulse bg-green-400" : "bg-red-500"}`} />
            {isActive ? "Live" : "Inactive"}
          </span>
        </div>
        <div className="flex shrink-0 gap-2 whitespace-nowrap">
          <button
            type="button"
            disabled={lines.length === 0}
            onClick={() => setLines([])}
            className="rounded-lg border border-slate-600 px-4 py-2 text-slate-200 disabled:opacity-50"
          >
            Clear
          </button>
          <button
            type="button"
            onClick={() => setExpanded((v) => !v)}
            className="flex items-center gap-1 rounded-lg border border-slate-600 px-4 py-2 text-slate-200"
          >
            {expanded ? <ChevronUp className="h-4 w-4" /> : <ChevronDown className="h-4 w-4" />}
            {expanded ? "Hide" : "Show"}
          </button>
        </div>
      </div>
      {expanded && (
        <>
          <div className="h-[500px] overflow-y-auto border-t border-slate-700 p-4 font-mono text-sm text-slate-200" data-testid="robot-log-lines">
            {lines.length === 0 ? (
              <p className="text-slate-400">{isActive ? "Waiting for host output..." : "Robot host is not running yet"}</p>
            ) : (
              lines.slice(-SHOWN_LINES).map((line, i) => (
                <div key={i} className="whitespace-pre-wrap break-all">
                  {line}
                </div>
              ))
            )}
          </div>
          <div className="border-t border-slate-700 px-4 py-2 text-xs text-slate-400">ENTRIES: {lines.length}</div>
        </>
      )}
    </div>
  );
}
