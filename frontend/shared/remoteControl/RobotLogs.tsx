import { useCallback, useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronUp, Terminal, Trash2 } from "lucide-react";
import { listen } from "../bridge";
import { useDesktopEnvironmentSettings } from "../environment";
import {
  DEFAULT_LOG_THRESHOLD,
  LOG_FLUSH_MS,
  SHOWN_LOG_LINES,
  acceptsLogLine,
  foldLogLines,
} from "./robotLogLines";

export type RobotLogsMode = "teleoperation" | "recording" | "replay" | "rollout";

interface ModeTexts {
  title: string;
  active: string;
  idle: string;
  waiting: string;
  inactive: string;
  event: string;
}

export const ROBOT_LOG_MODES: Readonly<Record<RobotLogsMode, ModeTexts>> = {
  teleoperation: {
    title: "Teleoperation Logs", active: "Live teleop output", idle: "Teleop idle",
    waiting: "Waiting for teleop output...", inactive: "Teleop log stream is inactive", event: "teleop-log",
  },
  recording: {
    title: "Recording Logs", active: "Live recording output", idle: "Recording idle",
    waiting: "Waiting for recording output...", inactive: "Recording log stream is inactive", event: "record-log",
  },
  replay: {
    title: "Replay Logs", active: "Live replay output", idle: "Replay idle",
    waiting: "Waiting for replay output...", inactive: "Replay log stream is inactive", event: "replay-log",
  },
  rollout: {
    title: "Rollout Logs", active: "Live rollout output", idle: "Rollout idle",
    waiting: "Waiting for rollout output...", inactive: "Rollout log stream is inactive", event: "rollout-log",
  },
};

export interface RobotLogsProps {
  isControlling: boolean;
  nickname: string;
  mode?: RobotLogsMode;
}

/** The live output of one robot's run: listened to only while the run starts or runs. */
export function RobotLogs({ isControlling, nickname, mode = "teleoperation" }: RobotLogsProps) {
  const texts = ROBOT_LOG_MODES[mode];
  const { data: settings } = useDesktopEnvironmentSettings();
  const threshold = settings?.teleopLogLevel ?? DEFAULT_LOG_THRESHOLD;
  const thresholdRef = useRef(threshold);
  thresholdRef.current = threshold;

  const [lines, setLines] = useState<string[]>([]);
  const [expanded, setExpanded] = useState(isControlling);
  const pending = useRef<string[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const flush = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    if (pending.current.length === 0) return;
    const batch = pending.current;
    pending.current = [];
    setLines((shown) => foldLogLines(shown, batch));
  }, []);

  useEffect(() => {
    if (!isControlling) return;
    setExpanded(true);
    let active = true;
    let unlisten: (() => void) | null = null;
    listen<unknown>(texts.event, (event) => {
      const line = typeof event.payload === "string" ? event.payload : "";
      if (!active || !acceptsLogLine(line, nickname, thresholdRef.current)) return;
      pending.current.push(line);
      if (timer.current === null) timer.current = setTimeout(flush, LOG_FLUSH_MS);
    })
      .then((off) => {
        // A subscription that completes after the card stopped listening is undone at once.
        if (active) unlisten = off;
        else off();
      })
      .catch((error) => console.error(`Failed to listen to ${texts.event}:`, error));
    return () => {
      active = false;
      unlisten?.();
      flush();
    };
  }, [isControlling, nickname, texts.event, flush]);

  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);

  const clear = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    pending.current = [];
    setLines([]);
  };

  const visible = lines.slice(-SHOWN_LOG_LINES);
  return (
    <div className="rounded-xl border border-slate-700 bg-slate-900/60" data-testid="robot-logs" data-mode={mode}>
      <div className="flex items-center justify-between gap-3 p-4">
        <div className="flex items-center gap-3">
          <Terminal className="h-5 w-5 text-slate-300" />
          <div>
            <p className="font-semibold text-white">{texts.title}</p>
            <p className="flex items-center gap-2 text-xs text-slate-400">
              <span className={`h-2 w-2 rounded-full ${isControlling ? "animate-pulse bg-green-400" : "bg-slate-500"}`} />
              {isControlling ? texts.active : texts.idle}
            </p>
          </div>
        </div>
        <div className="flex gap-2">
          {expanded && lines.length > 0 && (
            <button type="button" onClick={clear} className="flex items-center gap-1 rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-slate-200">
              <Trash2 className="h-4 w-4" /> Clear
            </button>
          )}
          <button type="button" onClick={() => setExpanded((v) => !v)} className="flex items-center gap-1 rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-slate-200">
            {expanded ? <ChevronUp className="h-4 w-4" /> : <ChevronDown className="h-4 w-4" />}
            {expanded ? "Hide" : "Show"}
          </button>
        </div>
      </div>
      {expanded && (
        <>
          <div className="h-[320px] overflow-y-auto border-t border-slate-700 p-3" data-testid="robot-log-lines">
            {visible.length === 0 ? (
              <p className="text-sm text-slate-400">{isControlling ? texts.waiting : texts.inactive}</p>
            ) : (
              visible.map((line, i) => (
                <div key={i} className="mb-1 rounded border border-slate-800 bg-slate-950/60 px-2 py-1 font-mono text-xs text-slate-200 break-all whitespace-pre-wrap">
                  {line}
                </div>
              ))
            )}
          </div>
          <div className="border-t border-slate-700 px-4 py-2 text-xs text-slate-400">{visible.length} recent entries shown</div>
        </>
      )}
    </div>
  );
}
