import { useEffect, useRef, useState, type ReactNode } from "react";
import { AlertTriangle, CheckCircle2, FolderOpen, Wrench } from "lucide-react";
import { isInShell, listen, openPath, type UnlistenFn } from "../bridge";
import { invokeCommand } from "../commands";
import { formatSetupInvokeError } from "../errors";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "../notifications";
import { useDesktopExtrasStatus, useGetLerobotHalvexDir, useInstallDesktopExtras } from "../stores/desktopExtras";
import { LinkButton } from "./LinkButton";
import { Spinner } from "./Spinner";
import {
  AI_RUNTIME_STEPS,
  applyProgressEvent,
  baseRuntimeMissing,
  stampOutputLine,
  stepStateOf,
  type SetupProgressPayload,
  type StepState,
  type StepStates,
} from "./aiRuntimeSteps";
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

const PROGRESS_EVENTS = ["setup:desktop-extras-progress", "setup:progress"] as const;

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
  const extras = useDesktopExtrasStatus();
  const installer = useInstallDesktopExtras();
  const modulesDir = useGetLerobotHalvexDir();
  const [lines, setLines] = useState<string[]>([]);
  const [steps, setSteps] = useState<StepStates>({});
  const [baseInstalled, setBaseInstalled] = useState(false);
  const [baseChecking, setBaseChecking] = useState(true);
  const [inlineError, setInlineError] = useState("");
  const inlineErrorLine = useRevealOn<HTMLParagraphElement>(inlineError);
  const [stepsShown, setStepsShown] = useState(false);
  const stepsRef = useRef<StepStates>({});

  const addLine = (text: string) => setLines((current) => [...current, stampOutputLine(text)]);
  const replaceSteps = (next: StepStates) => {
    stepsRef.current = next;
    setSteps(next);
  };

  useEffect(() => {
    let gone = false;
    const unlisteners: UnlistenFn[] = [];
    const onProgress = ({ payload }: { payload: SetupProgressPayload }) => {
      if (gone || !payload) return;
      const { states, line } = applyProgressEvent(stepsRef.current, payload);
      if (states !== stepsRef.current) replaceSteps(states);
      if (line) addLine(line);
    };
    if (isInShell()) {
      for (const event of PROGRESS_EVENTS) {
        listen<SetupProgressPayload>(event, onProgress)
          .then((unlisten) => (gone ? unlisten() : unlisteners.push(unlisten)))
          .catch((error) => console.error(`Failed to listen for ${event}:`, error));
      }
    }
    if (!isInShell()) {
      setBaseInstalled(true);
      setBaseChecking(false);
    } else {
      invokeCommand("setup_check")
        .then((status) => {
          if (gone) return;
          setBaseInstalled(Boolean(status?.installed));
          setInlineError("");
        })
        .catch((error) => {
          console.error("Failed to check base setup status:", error);
          if (gone) return;
          setBaseInstalled(false);
          setInlineError("The base runtime status could not be checked.");
        })
        .finally(() => !gone && setBaseChecking(false));
    }
    return () => {
      gone = true;
      for (const unlisten of unlisteners) unlisten();
    };
  }, []);

  const extrasInstalled = extras.data?.installed ?? false;
  const missing = extras.data?.missing ?? [];
  const baseMissing = baseRuntimeMissing(missing);
  const checking = baseChecking || (extras.isLoading && !extras.data);
  const needsAttention = inlineError.length > 0 || extras.isError;
  const ready = baseInstalled && extrasInstalled;
  const installing = installer.isPending;
  const installShown = showInstallAction && !checking && !needsAttention && (!installOnlyWhenMissing || !ready);
  const queryError = extras.isError ? formatSetupInvokeError(extras.error) : null;

  if (children !== undefined && children !== null && ready && !checking && !needsAttention) return <>{children}</>;

  const install = async () => {
    setStepsShown(true);
    setLines([]);
    setInlineError("");
    replaceSteps(baseInstalled && !baseMissing ? { check: "success" } : {});
    addLine("Starting AI runtime installation.");
    try {
      await installer.mutateAsync();
      await extras.refetch();
      setBaseInstalled(true);
      addLine("AI runtime installation and verification completed.");
      notify("success", "AI runtime modules installed.", toastSuccessDefaults);
    } catch (error) {
      await extras.refetch();
      const text = formatSetupInvokeError(error) || "Failed to install AI runtime modules.";
      console.error("AI runtime installation failed:", error);
      setInlineError(text);
      addLine(`Installation failed:\n${text}`);
      notify("error", text, toastErrorDefaults);
    }
  };

  const copyLog = async () => {
    const parts = [lines.join("\n"), queryError ? `Runtime status error:\n${queryError}` : ""].filter(Boolean);
    try {
      await navigator.clipboard.writeText(parts.join("\n"));
      notify("success", "AI runtime log copied.", toastSuccessDefaults);
    } catch (error) {
      notify("error", `Failed to copy AI runtime log: ${formatSetupInvokeError(error)}`, toastErrorDefaults);
    }
  };

  const openModules = async () => {
    const dir = modulesDir.data;
    if (!dir) {
      notify("error", "Modules folder is not available yet.", toastErrorDefaults);
      return;
    }
    try {
      await openPath(dir);
    } catch (error) {
      notify("error", error instanceof Error && error.message ? error.message : "Failed to open modules folder.", toastErrorDefaults);
    }
  };

  const hideSteps = () => {
    setStepsShown(false);
    setLines([]);
    replaceSteps({});
    setInlineError("");
  };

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
