import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { ArrowDownToLine, Square } from "lucide-react";
import { GeneralModal } from "../components/GeneralModal";
import { Spinner } from "../components/Spinner";
import { notify, toastErrorDefaults } from "../notifications";
import { downloadStatusTitle, formatBytes, formatStallDuration, normalizeRepoId } from "./downloadText";
import {
  AI_MODEL_KEY,
  useAiModelDownloadStatus,
  useCancelAiModelDownload,
  useDownloadAiModelFromHuggingface,
  type AiModelDownloadStatus,
} from "./modelQueries";

export const INVALID_REPO_MESSAGE = "Enter a valid Hugging Face repo URL or repo ID (org/model).";

/** An error's message, the error itself when it is text, else the fallback. */
export function downloadErrorText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error.length > 0) return error;
  return fallback;
}

function barColour(status: string): string {
  if (status === "error") return "bg-red-500";
  if (status === "stalled") return "bg-amber-500";
  if (status === "cancelled") return "bg-slate-500";
  return "bg-green-500";
}

function DownloadStatusBox({ status }: { status: AiModelDownloadStatus }) {
  const title = downloadStatusTitle(status.status);
  const hasProgress = typeof status.progress === "number";
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-slate-700 bg-slate-900/60 p-3 text-sm text-slate-200" data-testid="download-status">
      <div className="flex items-center justify-between gap-3">
        <span className="min-w-0 truncate font-semibold text-white">{status.repoId ? `${title}: ${status.repoId}` : title}</span>
        {hasProgress && <span className="shrink-0 font-mono text-slate-300">{status.progress}%</span>}
      </div>
      <div className="h-2 w-full overflow-hidden rounded-full bg-slate-700">
        {hasProgress ? (
          <div className={`h-full ${barColour(status.status)} transition-all`} style={{ width: `${Math.min(100, Math.max(0, status.progress!))}%` }} />
        ) : status.running ? (
          <div className={`h-full w-1/3 animate-pulse ${barColour(status.status)}`} />
        ) : null}
      </div>
      <p className="text-slate-300">
        Transferred {formatBytes(status.downloadedBytes)} / {formatBytes(status.totalBytes)}
        {status.running && status.speedBps ? ` at ${formatBytes(status.speedBps)}/s` : ""}
      </p>
      {status.running && status.currentFile && (
        <div className="rounded-md border border-slate-700 bg-slate-800/70 px-2 py-1.5 text-xs text-slate-300">
          <p className="truncate">Current file: {status.currentFile}</p>
          {typeof status.currentFileTotalBytes === "number" && (
            <p className="mt-0.5 font-mono">
              {formatBytes(status.currentFileBytes)} / {formatBytes(status.currentFileTotalBytes)}
            </p>
          )}
        </div>
      )}
      {status.status === "stalled" && (
        <p className="text-amber-300">
          No byte progress for {formatStallDuration(status.stallSeconds)}. The backend is still retrying.
        </p>
      )}
      {status.message && <p className="text-slate-400">{status.message}</p>}
    </div>
  );
}

export interface DownloadModelButtonProps {
  onCompleteAction?: () => void;
  className?: string;
  label?: string;
}

/** Starts, follows and cancels a Hub download; the header keeps showing it once closed. */
export function DownloadModelButton({ onCompleteAction, className, label = "Download Model" }: DownloadModelButtonProps) {
  const client = useQueryClient();
  const [open, setOpen] = useState(false);
  const [input, setInput] = useState("");
  const { data: status } = useAiModelDownloadStatus();
  const start = useDownloadAiModelFromHuggingface();
  const cancel = useCancelAiModelDownload();
  // Set from the click on Cancel until the download ends: the polled status may still say no
  // cancel was asked for a moment after the core took it.
  const [cancelAsked, setCancelAsked] = useState(false);
  const stamp = useRef<number | null>(null);
  const onComplete = useRef(onCompleteAction);
  onComplete.current = onCompleteAction;

  useEffect(() => {
    if (!status) return;
    if (stamp.current === null) {
      stamp.current = status.updatedAtEpochMs;
      return;
    }
    if (stamp.current === status.updatedAtEpochMs) return;
    stamp.current = status.updatedAtEpochMs;
    if (status.status === "completed") {
      client.invalidateQueries({ queryKey: AI_MODEL_KEY });
      onComplete.current?.();
    }
  }, [status, client]);

  const running = status?.running === true;
  useEffect(() => {
    if (!running) setCancelAsked(false);
  }, [running]);
  const cancelling = cancelAsked || status?.cancelRequested === true;
  const busy = running || start.isPending;
  const showProgress = busy && typeof status?.progress === "number";

  const submit = () => {
    const repoId = normalizeRepoId(input);
    if (!repoId) {
      notify("error", INVALID_REPO_MESSAGE, toastErrorDefaults);
      return;
    }
    start.mutate(
      { repoId },
      {
        onSuccess: () => setInput(""),
        onError: (error) => notify("error", downloadErrorText(error, "Model download failed."), toastErrorDefaults),
      },
    );
  };

  const stop = () => {
    if (cancelling) return;
    setCancelAsked(true);
    cancel.mutate(undefined, {
      onError: (error) => {
        setCancelAsked(false);
        notify("error", downloadErrorText(error, "Could not cancel model download."), toastErrorDefaults);
      },
    });
  };

  return (
    <>
      <button
        type="button"
        onClick={() => setOpen(true)}
        className={
          className ??
          "inline-flex items-center gap-2 rounded-lg bg-green-600 px-4 py-2 text-sm font-semibold text-white transition-colors hover:bg-green-500"
        }
      >
        <ArrowDownToLine className="h-4 w-4" aria-hidden="true" />
        <span>{showProgress ? `${status!.progress}%` : label}</span>
      </button>
      <GeneralModal isOpen={open} onClose={() => setOpen(false)} title="Download AI Models" size="sm">
        <label className="flex flex-col gap-1.5 text-sm font-medium text-slate-200">
          Model repo
          <input
            name="repo"
            className="rounded-lg border border-slate-600 bg-slate-900/60 px-3 py-2 text-sm text-white placeholder-slate-500 focus:border-amber-500 focus:outline-none disabled:opacity-50"
            placeholder="Enter Hugging Face repo URL or repo ID (org/model)"
            value={input}
            disabled={busy}
            onChange={(event) => setInput(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !busy) submit();
            }}
          />
        </label>
        {status && status.status !== "idle" && <DownloadStatusBox status={status} />}
        <div className="flex items-center justify-between gap-3">
          <p className="text-xs text-amber-300">{busy ? "You can close this window; the download will continue." : ""}</p>
          {running ? (
            <button
              type="button"
              onClick={stop}
              disabled={cancelling}
              className="inline-flex items-center gap-2 rounded-lg bg-red-600 px-4 py-2 text-sm font-semibold text-white transition-colors hover:bg-red-500 disabled:cursor-not-allowed disabled:opacity-50"
            >
              <Square className="h-4 w-4" aria-hidden="true" />
              {cancelling ? "Cancelling..." : "Cancel"}
            </button>
          ) : (
            <button
              type="button"
              onClick={submit}
              disabled={start.isPending}
              className="inline-flex items-center gap-2 rounded-lg bg-green-600 px-4 py-2 text-sm font-semibold text-white transition-colors hover:bg-green-500 disabled:cursor-not-allowed disabled:opacity-50"
            >
              {start.isPending && <Spinner width="w-4" height="h-4" />}
              {start.isPending ? "Starting..." : "Download"}
            </button>
          )}
        </div>
      </GeneralModal>
    </>
  );
}
