// What the AI runtime card knows and does: the base runtime check, the extras status, the
// process-wide install progress events, and installing, copying the log and opening the folder.
import { useEffect, useRef, useState } from "react";
import { isInShell, listen, openPath, type UnlistenFn } from "../bridge";
import { invokeCommand } from "../commands";
import { formatSetupInvokeError } from "../errors";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "../notifications";
import { useDesktopExtrasStatus, useGetLerobotHalvexDir, useInstallDesktopExtras } from "../stores/desktopExtras";
import { applyProgressEvent, baseRuntimeMissing, stampOutputLine, type SetupProgressPayload, type StepStates } from "./aiRuntimeSteps";

const PROGRESS_EVENTS = ["setup:desktop-extras-progress", "setup:progress"] as const;

export function useAIRuntime() {
  const extras = useDesktopExtrasStatus();
  const installer = useInstallDesktopExtras();
  const modulesDir = useGetLerobotHalvexDir();
  const [lines, setLines] = useState<string[]>([]);
  const [steps, setSteps] = useState<StepStates>({});
  const [baseInstalled, setBaseInstalled] = useState(false);
  const [baseChecking, setBaseChecking] = useState(true);
  const [inlineError, setInlineError] = useState("");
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
  const queryError = extras.isError ? formatSetupInvokeError(extras.error) : null;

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

  return {
    extras, lines, steps, baseInstalled, baseChecking, inlineError, stepsShown, missing, baseMissing, checking,
    needsAttention, ready, installing, queryError, install, copyLog, openModules, hideSteps,
  };
}
