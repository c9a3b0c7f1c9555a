import { useEffect, useRef } from "react";
import {
  AlertTriangle,
  ArrowRight,
  Check,
  CheckCircle2,
  CloudDownload,
  Wrench,
} from "lucide-react";
import { LOGO_PATH } from "../../../shared/components/AppBootScreen";
import { LinkButton } from "../../../shared/components/LinkButton";
import { Spinner } from "../../../shared/components/Spinner";
import {
  appButtonLabel,
  appSentence,
  pillState,
  runtimeButtonLabel,
  runtimeSentence,
  type PillState,
} from "./setupState";
import { useDesktopSetup } from "./useDesktopSetup";
import { useRevealOn } from "../../../shared/components/useRevealOn";

const PILLS: Record<PillState, { text: string; className: string }> = {
  loading: { text: "Checking", className: "border-slate-600 bg-slate-700/60 text-slate-200" },
  warning: { text: "Check unavailable", className: "border-slate-600 bg-slate-700/60 text-slate-300" },
  setup: { text: "Setup required", className: "border-amber-500/50 bg-amber-500/15 text-amber-200" },
  update: { text: "Update available", className: "border-amber-500/50 bg-amber-500/15 text-amber-200" },
  current: { text: "Up to date", className: "border-emerald-500/50 bg-emerald-500/15 text-emerald-200" },
};

function StatusPill({ state }: { state: PillState }) {
  const pill = PILLS[state];
  return (
    <span className={`inline-flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs font-semibold ${pill.className}`}>
      {state === "warning" && <AlertTriangle className="h-3.5 w-3.5" aria-hidden="true" />}
      {pill.text}
    </span>
  );
}

function LogPanel({ title, running, lines }: { title: string; running: boolean; lines: readonly string[] }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (running) end.current?.scrollIntoView?.({ block: "nearest" });
  }, [running, lines.length]);
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <h3 className="text-xs font-semibold uppercase tracking-wider text-slate-400">{title}</h3>
        {running && <span className="animate-pulse text-xs font-semibold text-emerald-300">Streaming</span>}
      </div>
      <div
        className="max-h-96 min-h-48 overflow-y-auto rounded-lg border border-slate-700 bg-slate-950 p-3 font-mono text-xs text-slate-300"
        data-testid="log-panel"
      >
        {lines.length === 0 ? (
          <p className="text-slate-500">Waiting for command output...</p>
        ) : (
          lines.map((line, index) => (
            <p key={index} className="whitespace-pre-wrap break-words">
              {line}
            </p>
          ))
        )}
        <div ref={end} />
      </div>
    </div>
  );
}

function VersionPair({ caption = "Installed", installed, latest }: { caption?: string; installed: string; latest: string }) {
  return (
    <div className="grid grid-cols-2 gap-3">
      {[
        [caption, installed],
        ["Latest", latest],
      ].map(([label, value]) => (
        <div key={label} className="rounded-lg border border-slate-700 bg-slate-900/60 p-3">
          <p className="text-2xs font-semibold uppercase tracking-wider text-slate-400">{label}</p>
          <p className="mt-1 font-mono text-sm text-white">{value}</p>
        </div>
      ))}
    </div>
  );
}

const toneClass = (tone: "red" | "amber" | "green" | "grey") =>
  ({ red: "text-red-300", amber: "text-amber-300", green: "text-emerald-300", grey: "text-slate-400" })[tone];

export default function DesktopSetupPage() {
  const {
    ready,
    running,
    installed,
    showOutput,
    error,
    lines,
    runtime,
    app,
    install,
    installedLabel,
    latestLabel,
    updateDue,
    stateUnknown,
    runtimeMessage,
    installedAppLabel,
    targetAppLabel,
    appError,
    appUpdate,
    percent,
    startRuntime,
    installApp,
  } = useDesktopSetup();
  const errorBox = useRevealOn<HTMLDivElement>(error);

  if (!ready) return <div className="min-h-screen bg-slate-900" />;

  const primary = !installed || updateDue;
  const showBanner =
    !running &&
    !install.running &&
    !runtime.isLoading &&
    !app.isLoading &&
    !appError &&
    !appUpdate &&
    installed &&
    !stateUnknown &&
    !updateDue;

  const appTone = appError ? "red" : appUpdate ? "amber" : "green";
  const runtimeTone = stateUnknown ? "grey" : updateDue || !installed ? "amber" : "green";

  const runtimeButton = (
    <button
      type="button"
      disabled={running || install.running}
      onClick={startRuntime}
      className={
        primary
          ? "inline-flex w-full items-center justify-center gap-2 rounded-lg bg-orange-500 px-5 py-3 font-semibold text-white shadow-lg transition-colors hover:bg-orange-400 disabled:cursor-not-allowed disabled:opacity-60"
          : "inline-flex items-center gap-2 rounded-lg border border-slate-500 px-3 py-1.5 text-sm font-semibold text-slate-200 transition-colors hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-60"
      }
    >
      {running ? <Spinner width="w-4" height="h-4" /> : <Wrench className="h-4 w-4" aria-hidden="true" />}
      <span>{runtimeButtonLabel({ running, installed, updateDue, percent, latestLabel })}</span>
    </button>
  );

  return (
    <div className="min-h-screen bg-slate-900 px-4 py-10">
      <div className="mx-auto flex max-w-3xl flex-col gap-6 rounded-2xl border border-slate-700 bg-slate-850/95 p-8 shadow-2xl">
        <header className="flex items-center gap-4">
          <img src={LOGO_PATH} alt="Tandrell Logo" width={52} height={52} className="logo-glow" />
          <div className="flex-1">
            <h1 className="text-2xl font-bold text-white">Desktop Setup &amp; Updates</h1>
            <p className="text-sm text-slate-400">The app and robot runtime update separately.</p>
          </div>
          <LinkButton
            href="/desktop/"
            className="rounded-lg border border-slate-500 px-4 py-2 text-sm font-semibold text-slate-200 hover:bg-slate-700"
          >
            Back to home
          </LinkButton>
        </header>

        {showBanner && (
          <section className="flex flex-col items-start gap-3 rounded-xl border border-emerald-500/40 bg-emerald-500/10 p-6" data-testid="ready-banner">
            <p className="flex items-center gap-2 text-sm font-semibold text-emerald-300">
              <CheckCircle2 className="h-4 w-4" aria-hidden="true" /> Setup complete
            </p>
            <h2 className="text-2xl font-bold text-white">Your desktop is ready</h2>
            <p className="text-slate-300">Halvex Studio and the robot runtime are both up to date.</p>
            <LinkButton
              href="/desktop/"
              className="inline-flex items-center gap-2 rounded-lg bg-emerald-500 px-6 py-3 text-lg font-semibold text-white shadow-lg hover:bg-emerald-400"
            >
              Enter Studio <ArrowRight className="h-5 w-5" aria-hidden="true" />
            </LinkButton>
          </section>
        )}

        <section className="flex flex-col gap-4 rounded-xl border border-slate-700 bg-slate-800/70 p-6">
          <div className="flex items-center justify-between">
            <div>
              <p className="text-2xs font-semibold uppercase tracking-wider text-slate-500">Section 1</p>
              <h2 className="text-lg font-semibold text-white">Halvex Studio app</h2>
            </div>
            <StatusPill state={pillState({ loading: app.isLoading, warning: Boolean(appError), update: appUpdate })} />
          </div>
          <p className={`text-sm ${toneClass(appTone)}`}>{appSentence(app.isLoading, appError, appUpdate, targetAppLabel)}</p>
          <VersionPair installed={installedAppLabel} latest={targetAppLabel} />
          {appError && <p className="text-xs text-red-300">{appError}</p>}
          <button
            type="button"
            disabled={!appUpdate || install.running || running}
            onClick={installApp}
            className="inline-flex items-center justify-center gap-2 rounded-lg border border-slate-500 px-4 py-2 font-semibold text-slate-100 transition-colors hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-60"
          >
            {install.running ? (
              <Spinner width="w-4" height="h-4" />
            ) : appUpdate ? (
              <CloudDownload className="h-4 w-4" aria-hidden="true" />
            ) : appError ? (
              <AlertTriangle className="h-4 w-4" aria-hidden="true" />
            ) : (
              <Check className="h-4 w-4" aria-hidden="true" />
            )}
            <span>{appButtonLabel(install.running, install.percent, appUpdate, targetAppLabel, Boolean(appError))}</span>
          </button>
          {(install.running || install.logs.length > 0) && (
            <LogPanel title="Live app update output" running={install.running} lines={install.logs} />
          )}
        </section>

        <section className="flex flex-col gap-4 rounded-xl border border-slate-700 bg-slate-800/70 p-6">
          <div className="flex items-center justify-between">
            <div>
              <p className="text-2xs font-semibold uppercase tracking-wider text-slate-500">Section 2</p>
              <h2 className="text-lg font-semibold text-white">Robot runtime</h2>
            </div>
            <StatusPill
              state={pillState({ loading: runtime.isLoading, warning: stateUnknown, notInstalled: !installed, update: updateDue })}
            />
          </div>
          <p className={`text-sm ${toneClass(runtimeTone)}`}>
            {runtimeSentence(installed, runtimeMessage, installedLabel, latestLabel)}
          </p>
          <VersionPair caption={installed ? "Installed" : "Downloaded"} installed={installedLabel} latest={latestLabel} />
          <p className="flex items-start gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3 text-sm text-amber-200">
            <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden="true" />
            Runtime installation or updates can take 40 minutes or longer. Keep Halvex Studio open and the computer
            powered on.
          </p>
          {primary ? (
            runtimeButton
          ) : (
            <div className="flex flex-wrap items-center justify-between gap-3">
              <p className="text-sm text-slate-400">Only repair the runtime if robot features are not working correctly.</p>
              {runtimeButton}
            </div>
          )}
          {showOutput && (
            <>
              <hr className="border-slate-700" />
              <h3 className="font-semibold text-white">Live runtime output</h3>
              <LogPanel title="Command logs" running={running} lines={lines} />
            </>
          )}
        </section>

        {error && (
          <div ref={errorBox} className="whitespace-pre-wrap rounded-lg border border-red-500/50 bg-red-500/10 p-4 text-sm text-red-200" role="alert">
            {error}
          </div>
        )}
      </div>
    </div>
  );
}
