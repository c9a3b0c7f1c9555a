import { AlertTriangle, ArrowLeft, CloudDownload, Wrench } from "lucide-react";
import { LOGO_PATH } from "../../../shared/components/AppBootScreen";
import { LinkButton } from "../../../shared/components/LinkButton";
import { Spinner } from "../../../shared/components/Spinner";
import type { KioskUpdateAction, SectionStatus } from "./kioskUpdate";
import { useKioskSetup } from "./useKioskSetup";

const CHIP_CLASSES: Record<SectionStatus["chip"], string> = {
  Checking: "border-slate-500 bg-slate-700 text-slate-200",
  "Check unavailable": "border-slate-500 bg-slate-700 text-slate-300",
  "Update available": "border-amber-500/60 bg-amber-500/20 text-amber-200",
  "Up to date": "border-green-500/60 bg-green-500/20 text-green-200",
};

function statusColour(s: SectionStatus) {
  if (s.hasError) return "text-red-400";
  if (s.hasUpdate) return "text-amber-300";
  return "text-green-400";
}

export function KioskSetupPage() {
  const {
    status,
    running,
    runningAction,
    expanded,
    error,
    lines,
    logBox,
    startAction,
    appStatus,
    runtimeStatus,
    appInstalled,
    appLatest,
    runtimeInstalled,
    runtimeLatest,
    percent,
  } = useKioskSetup();

  const appButton =
    runningAction === "app" ? (<><Spinner /> Updating kiosk app… ~{percent}%</>)
    : appStatus.hasUpdate ? (<><CloudDownload className="h-5 w-5" /> {appLatest === "unknown" ? "Update kiosk app" : `Update kiosk app to ${appLatest}`}</>)
    : "Reinstall kiosk app";
  const runtimeButton =
    runningAction === "modules" ? (<><Spinner /> Updating runtime...</>)
    : runtimeInstalled === "unknown" ? "Install runtime"
    : status?.lerobotUpdateAvailable ? (<><Wrench className="h-5 w-5" /> {runtimeLatest === "unknown" ? "Update runtime" : `Update runtime to ${runtimeLatest}`}</>)
    : "Refresh runtime";

  const output = (action: KioskUpdateAction, notice: boolean) =>
    expanded === action && (
      <div className="flex flex-col gap-3" data-testid={`update-output-${action}`}>
        <p className="font-semibold text-white">Live update output</p>
        {notice && runningAction === action && (
          <p className="rounded-lg border border-amber-500/50 bg-amber-500/15 p-3 text-amber-100">
            Update in progress — this can take 40 minutes or longer. Keep the kiosk powered on and leave this app open.
          </p>
        )}
        <div className="rounded-xl border border-slate-700 bg-slate-950">
          <div className="flex items-center justify-between border-b border-slate-700 px-4 py-2 text-sm text-slate-300">
            <span>Command logs</span>
            {running && runningAction === action && <span className="animate-pulse text-green-400">Streaming</span>}
          </div>
          <div ref={logBox} className="max-h-96 min-h-48 overflow-y-auto p-4 font-mono text-xs text-slate-200">
            {lines.length === 0 ? (
              <p className="text-slate-500">Waiting for command output...</p>
            ) : (
              lines.map((line, i) => <div key={i} className="whitespace-pre-wrap break-all">{line}</div>)
            )}
          </div>
        </div>
      </div>
    );

  const section = (
    label: string,
    title: string,
    s: SectionStatus,
    installed: string,
    latest: string,
    action: KioskUpdateAction,
    buttonContent: React.ReactNode,
    accent: string,
    notice: boolean,
  ) => (
    <section className="flex flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-800/70 p-6" data-testid={`section-${action}`}>
      <div className="flex items-start justify-between">
        <div>
          <p className="text-xs font-semibold uppercase tracking-wider text-slate-400">{label}</p>
          <h2 className="text-xl font-bold text-white">{title}</h2>
        </div>
        <span className={`flex items-center gap-1 rounded-full border px-3 py-1 text-sm ${CHIP_CLASSES[s.chip]}`}>
          {s.chip === "Check unavailable" && <AlertTriangle className="h-4 w-4" />}
          {s.chip}
        </span>
      </div>
      <p className={statusColour(s)}>{s.text}</p>
      <div className="grid grid-cols-2 gap-4 rounded-xl border border-slate-700 bg-slate-900/50 p-4">
        <div>
          <p className="text-sm text-slate-400">Installed</p>
          <p className="font-mono text-white">{installed}</p>
        </div>
        <div>
          <p className="text-sm text-slate-400">Latest</p>
          <p className="font-mono text-white">{latest}</p>
        </div>
      </div>
      {notice && (
        <p className="rounded-lg border border-amber-500/50 bg-amber-500/15 p-3 text-amber-100">
          This update can take 40 minutes or longer. Keep the kiosk powered on and do not close the app.
        </p>
      )}
      <button
        type="button"
        disabled={running}
        onClick={() => void startAction(action)}
        className={`flex w-full items-center justify-center gap-2 rounded-xl py-5 text-lg font-semibold text-white disabled:opacity-60 ${accent}`}
      >
        {buttonContent}
      </button>
      {output(action, notice)}
    </section>
  );

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-6 p-8">
      <div className="flex items-center justify-between">
        <div className="flex items-center gap-4">
          <img src={LOGO_PATH} alt="Tandrell Logo" width={52} height={52} className="logo-glow" />
          <div>
            <h1 className="text-3xl font-bold text-white">Kiosk Setup &amp; Updates</h1>
            <p className="text-slate-400">The kiosk app and robot runtime update separately.</p>
          </div>
        </div>
        <LinkButton href="/kiosk/" className="flex items-center gap-2 rounded-lg border border-slate-600 px-5 py-3 text-slate-200">
          <ArrowLeft className="h-5 w-5" /> Back to home
        </LinkButton>
      </div>
      {section("Section 1", "Halvex Studio kiosk", appStatus, appInstalled, appLatest, "app", appButton, "bg-yellow-600 hover:bg-yellow-500", true)}
      {section("Section 2", "Robot runtime", runtimeStatus, runtimeInstalled, runtimeLatest, "modules", runtimeButton, "bg-orange-600 hover:bg-orange-500", false)}
      {status?.error && status.error.trim() && <p className="text-sm text-red-400">{status.error}</p>}
      {error && <p className="rounded-lg border border-red-500/50 bg-red-500/15 p-4 text-red-200" data-testid="setup-error">{error}</p>}
    </div>
  );
}

export default KioskSetupPage;
