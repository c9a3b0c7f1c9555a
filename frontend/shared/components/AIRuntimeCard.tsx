import type { ReactNode } from "react";
import { AlertTriangle, CheckCircle2, FolderOpen, Wrench } from "lucide-react";
import { LinkButton } from "./LinkButton";
import { Spinner } from "./Spinner";
import { AI_RUNTIME_STEPS, stepStateOf, type StepState } from "./aiRuntimeSteps";
import { useAIRuntime } from "./useAIRuntime";
import { useRevealOn } from "./useRevealOn";

export interface AIRuntimeCardProps {
  children?: ReactNode;
  title?: string;
  showInstallAction?: boolean;
  installOnlyWhenMissing?: boolean;
  showOpenModules?: boolean;
  showSettingsLink?: boolean;
  className?: string;
}

const STEP_TONES: Record<StepState, string> = {
  pending: "text-slate-400",
  started: "text-amber-300",
  success: "text-emerald-300",
  error: "text-red-300",
};

/** Stands in front of every model feature until the robot runtime and the AI modules are installed. */
export function AIRuntimeCard({
  children,
  title = "AI Runtime",
  showInstallAction = true,
  installOnlyWhenMissing = false,
  showOpenModules = true,
  showSettingsLink = true,
  className = "",
}: AIRuntimeCardProps) {
  const {
    extras, lines, steps, baseInstalled, baseChecking, inlineError, stepsShown, missing, baseMissing, checking,
    needsAttention, ready, installing, queryError, install, copyLog, openModules, hideSteps,
  } = useAIRuntime();
  const inlineErrorLine = useRevealOn<HTMLParagraphElement>(inlineError);
  const installShown = showInstallAction && !checking && !needsAttention && (!installOnlyWhenMissing || !ready);

  if (children !== undefined && children !== null && ready && !checking && !needsAttention) return <>{children}</>;

  const sentence = checking
    ? "Checking the AI runtime..."
    : needsAttention
      ? "The AI runtime status needs attention."
      : ready
        ? "The AI runtime is installed and ready to use."
        : baseInstalled && !baseMissing
          ? "The AI runtime modules need to be installed."
          : "The robot runtime and AI modules need to be installed. Both will be set up together.";
  const sentenceTone = needsAttention ? "text-red-300" : ready ? "text-emerald-300" : "text-amber-300";
  const settingsLink = showSettingsLink && baseMissing;
  const modulesLink = showOpenModules && ready;
  const detailsShown = missing.length > 0 || lines.length > 0 || extras.isError;

  return (
    <section className={`rounded-xl border border-slate-700 bg-slate-800/80 p-6 shadow-lg ${className}`} data-testid="ai-runtime-card">
      <div className="flex items-start justify-between gap-4">
        <div>
          <p className="text-2xs font-semibold uppercase tracking-wider text-slate-400">Setup required</p>
          <h2 className="text-lg font-semibold text-white">{title}</h2>
        </div>
        {checking ? (
          <span className="rounded-full border border-slate-600 bg-slate-700/60 px-3 py-1 text-xs font-semibold text-slate-200">Checking</span>
        ) : needsAttention ? (
          <span className="inline-flex items-center gap-1.5 rounded-full border border-red-500/50 bg-red-500/15 px-3 py-1 text-xs font-semibold text-red-200">
            <AlertTriangle className="h-3.5 w-3.5" aria-hidden="true" /> Needs attention
          </span>
        ) : ready ? (
          <span className="inline-flex items-center gap-1.5 rounded-full border border-emerald-500/50 bg-emerald-500/15 px-3 py-1 text-xs font-semibold text-emerald-200">
            <CheckCircle2 className="h-3.5 w-3.5" aria-hidden="true" /> Installed
          </span>
        ) : (
          <span className="rounded-full border border-amber-500/50 bg-amber-500/15 px-3 py-1 text-xs font-semibold text-amber-200">Setup required</span>
        )}
      </div>
      <p className={`mt-3 text-sm ${sentenceTone}`}>{sentence}</p>

      {installShown && (
        <button
          type="button"
          disabled={installing || baseChecking}
          onClick={install}
          className="mt-4 inline-flex w-full items-center justify-center gap-2 rounded-lg bg-orange-500 px-5 py-3 font-semibold text-white shadow-lg transition-colors hover:bg-orange-400 disabled:cursor-not-allowed disabled:opacity-60"
        >
          {installing ? <Spinner width="w-4" height="h-4" /> : <Wrench className="h-4 w-4" aria-hidden="true" />}
          <span>{installing ? "Installing AI runtime..." : ready ? "Reinstall AI runtime" : "Install AI runtime"}</span>
        </button>
      )}

      {(settingsLink || modulesLink) && (
        <div className="mt-3 flex justify-end gap-3">
          {settingsLink && (
            <LinkButton href="/desktop/settings" className="rounded-lg border border-slate-500 px-3 py-1.5 text-sm font-semibold text-slate-200 hover:bg-slate-700">
              Open settings
            </LinkButton>
          )}
          {modulesLink && (
            <button
              type="button"
              onClick={openModules}
              className="inline-flex items-center gap-2 rounded-lg border border-slate-500 px-3 py-1.5 text-sm font-semibold text-slate-200 hover:bg-slate-700"
            >
              <FolderOpen className="h-4 w-4" aria-hidden="true" /> Open modules
            </button>
          )}
        </div>
      )}

      {showInstallAction && stepsShown && (
        <div className="mt-5 flex flex-col gap-4">
          <hr className="border-slate-700" />
          <div className="flex items-center justify-between">
            <h3 className="font-semibold text-white">Installation steps</h3>
            <div className="flex gap-2">
              {lines.length > 0 && (
                <button type="button" onClick={copyLog} className="rounded-md border border-slate-600 px-2.5 py-1 text-xs font-semibold text-slate-200 hover:bg-slate-700">
                  Copy log
                </button>
              )}
              <button
                type="button"
                onClick={hideSteps}
                disabled={installing}
                className="rounded-md border border-slate-600 px-2.5 py-1 text-xs font-semibold text-slate-200 hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-50"
              >
                Hide
              </button>
            </div>
          </div>
          <ol className="grid grid-cols-1 gap-2 md:grid-cols-2">
            {AI_RUNTIME_STEPS.map((step, index) => {
              const state = stepStateOf(steps, step.id);
              return (
                <li key={step.id} className="flex items-center justify-between rounded-lg border border-slate-700 bg-slate-900/50 px-3 py-2 text-sm" data-step={step.id}>
                  <span className="text-slate-200">
                    {index + 1}. {step.label}
                  </span>
                  <span className={`text-2xs font-semibold uppercase tracking-wider ${STEP_TONES[state]}`}>{state}</span>
                </li>
              );
            })}
          </ol>
          {detailsShown && (
            <div className="rounded-lg border border-slate-700 bg-slate-950 p-3">
              <div className="mb-2 flex items-center justify-between">
                <span className="text-xs font-semibold uppercase tracking-wider text-slate-400">Details</span>
                {installing && <span className="animate-pulse text-xs font-semibold text-emerald-300">Running</span>}
              </div>
              <div className="max-h-48 overflow-y-auto font-mono text-xs">
                {missing.length > 0 && <p className="text-amber-300">Missing: {missing.join(", ")}</p>}
                {lines.map((line, index) => (
                  <p key={index} className="whitespace-pre-wrap break-words text-slate-300">
                    {line}
                  </p>
                ))}
                {queryError && (
                  <p className="whitespace-pre-wrap text-red-300">
                    Runtime status error:
                    {"\n"}
                    {queryError}
                  </p>
                )}
              </div>
            </div>
          )}
        </div>
      )}

      {inlineError && <p ref={inlineErrorLine} className="mt-4 whitespace-pre-wrap text-sm text-red-300">{inlineError}</p>}
    </section>
  );
}
