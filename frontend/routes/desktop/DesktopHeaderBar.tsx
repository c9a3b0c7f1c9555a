import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Download, Square, X } from "lucide-react";
import { LOGO_PATH } from "../../shared/components/AppBootScreen";
import { LinkButton } from "../../shared/components/LinkButton";
import { useDesktopEnvironmentSettings } from "../../shared/environment";
import {
  dismissNotification,
  notify,
  toastErrorDefaults,
  toastInfoDefaults,
  toastSuccessDefaults,
} from "../../shared/notifications";
import {
  appUpdateOffer,
  appUpdateTooltip,
  cancelFailureText,
  downloadChipText,
  downloadOutcome,
  hideVersion,
  settleOffer,
  undoHide,
} from "./headerState";
import { AI_MODEL_KEY, useAiModelDownloadStatus, useCancelAiModelDownload } from "../../shared/models";
import {
  installAvailableDesktopUpdate,
  isLerobotRuntimeUpdateAvailable,
  useDesktopAppInstallProgress,
  useDesktopAppUpdateStatus,
  useDesktopSetupProgress,
  useLerobotUpdateStatus,
} from "../../shared/updates";

const RUNTIME_TOOLTIP =
  "A newer lerobot-halvex runtime release tag is available. Open Desktop Updates to repair or refresh modules.";
const HIDE_TOAST_MS = 5500;

function ModelDownloadChip() {
  const client = useQueryClient();
  const { data: status } = useAiModelDownloadStatus();
  const cancel = useCancelAiModelDownload();
  const lastStamp = useRef<number | null>(null);

  useEffect(() => {
    if (!status) return;
    const { stamp, outcome } = downloadOutcome(lastStamp.current, status);
    lastStamp.current = stamp;
    if (!outcome) return;
    if (outcome.kind === "success") {
      void client.invalidateQueries({ queryKey: AI_MODEL_KEY });
      notify("success", outcome.text, toastSuccessDefaults);
    } else if (outcome.kind === "error") {
      notify("error", outcome.text, toastErrorDefaults);
    } else {
      notify("info", outcome.text, toastInfoDefaults);
    }
  }, [status, client]);

  if (!status?.running) return null;
  const progress = status.progress ?? 0;
  const onCancel = () =>
    cancel.mutate(undefined, {
      onError: (error) => notify("error", cancelFailureText(error), toastErrorDefaults),
    });
  return (
    <div className="relative flex items-center overflow-hidden rounded-lg border border-emerald-500/50 bg-slate-800">
      <LinkButton
        href="/desktop/models"
        tooltip={`Downloading ${status.repoId || "model"}`}
        className="flex items-center gap-2 px-3 py-1.5 text-sm font-medium text-emerald-200 hover:text-white"
      >
        <Download className="h-4 w-4" aria-hidden="true" />
        <span>{downloadChipText(status)}</span>
      </LinkButton>
      <button
        type="button"
        aria-label="Cancel model download"
        title="Cancel model download"
        disabled={status.cancelRequested || cancel.isPending}
        onClick={onCancel}
        className="border-l border-slate-700 px-2 py-1.5 text-slate-300 hover:text-red-300 disabled:cursor-not-allowed disabled:opacity-40"
      >
        <Square className="h-3.5 w-3.5" aria-hidden="true" />
      </button>
      <span className="absolute bottom-0 left-0 h-0.5 bg-emerald-500" style={{ width: `${progress}%` }} />
    </div>
  );
}

function EnvironmentBadge() {
  const { data } = useDesktopEnvironmentSettings();
  if (!data?.badgeLabel) return null;
  return (
    <LinkButton
      href="/desktop/settings/developer"
      tooltip="Open desktop developer settings"
      className="rounded-full border border-amber-400/60 bg-amber-500/20 px-3 py-1 text-xs font-bold tracking-wide text-amber-200 hover:bg-amber-500/30"
    >
      {data.badgeLabel}
    </LinkButton>
  );
}

function AppUpdateControl() {
  const { data: status, refetch } = useDesktopAppUpdateStatus();
  const install = useDesktopAppInstallProgress();
  const { data: setup } = useDesktopSetupProgress();
  const offer = appUpdateOffer(status);
  const [hidden, setHidden] = useState(false);
  const [highlight, setHighlight] = useState(false);

  useEffect(() => {
    const settled = settleOffer(offer);
    setHidden(settled.hidden);
    setHighlight(settled.highlight);
    // Recomputed only when the offer itself changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [offer.version, offer.forced, status?.updateAvailable]);

  if (!offer.version || (hidden && !offer.forced)) return null;
  const version = offer.version;
  const runtimeRunning = setup?.running === true;

  const onInstall = async () => {
    if (install.running || runtimeRunning) return;
    try {
      await installAvailableDesktopUpdate({ expectedVersion: version });
    } finally {
      void refetch();
    }
  };
  const onHide = () => {
    setHidden(true);
    hideVersion(version);
    const id = notify(
      "info",
      <div className="flex items-center gap-3">
        <span>Desktop update hidden for {version}.</span>
        <button
          type="button"
          className="rounded border border-sky-300/60 px-2 py-0.5 text-xs font-semibold text-sky-200 hover:bg-sky-500/20"
          onClick={() => {
            undoHide();
            setHidden(false);
            dismissNotification(id);
          }}
        >
          Undo
        </button>
      </div>,
      { ...toastInfoDefaults, duration: HIDE_TOAST_MS, closeOnClick: false },
    );
  };

  return (
    <div
      className={`flex items-center overflow-hidden rounded-lg border border-amber-400/70 bg-slate-800 ${
        highlight ? "animate-pulse shadow-[0_0_16px_rgba(251,191,36,0.6)]" : ""
      }`}
      title={appUpdateTooltip(version, status?.releaseNotes)}
    >
      <button
        type="button"
        disabled={install.running || runtimeRunning}
        onClick={onInstall}
        className="px-3 py-1.5 text-sm font-semibold text-amber-200 hover:text-white disabled:cursor-not-allowed disabled:opacity-50"
      >
        {install.running ? `Installing… ${install.percent}%` : `App Update ${version}`}
      </button>
      {!offer.forced && (
        <button
          type="button"
          aria-label="Hide this app update version"
          title="Hide this version"
          onClick={onHide}
          className="border-l border-slate-700 px-2 py-1.5 text-slate-300 hover:text-white"
        >
          <X className="h-3.5 w-3.5" aria-hidden="true" />
        </button>
      )}
    </div>
  );
}

function RuntimeUpdateLink() {
  const { data: status } = useLerobotUpdateStatus();
  const { data: setup } = useDesktopSetupProgress();
  const running = setup?.running === true;
  if (!running && !isLerobotRuntimeUpdateAvailable(status)) return null;
  return (
    <LinkButton
      href="/desktop/setup"
      tooltip={RUNTIME_TOOLTIP}
      className="rounded-lg bg-amber-500 px-3 py-1.5 text-sm font-semibold text-slate-900 hover:bg-amber-400"
    >
      {running ? `Runtime ~${setup?.percent ?? 0}%` : "Update Available"}
    </LinkButton>
  );
}

/** The always-visible status strip of the desktop frame. */
export function DesktopHeaderBar() {
  return (
    <header className="flex items-center gap-3 border-b border-slate-700 bg-slate-850 px-6 py-3" data-testid="desktop-header">
      <LinkButton href="/desktop/" className="flex items-center gap-3">
        <img src={LOGO_PATH} alt="Tandrell Logo" width={48} height={48} className="logo-glow" />
        <span className="bg-gradient-to-r from-red-500 via-orange-500 to-yellow-500 bg-clip-text text-xl font-bold text-transparent">
          Halvex Studio
        </span>
        <span className="-rotate-6 rounded bg-amber-500 px-1.5 py-0.5 text-2xs font-bold text-slate-900">Beta</span>
      </LinkButton>
      <div className="flex-1" />
      <div className="flex items-center gap-3">
        <ModelDownloadChip />
        <EnvironmentBadge />
        <AppUpdateControl />
        <RuntimeUpdateLink />
      </div>
    </header>
  );
}
