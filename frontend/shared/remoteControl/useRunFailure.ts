// A run that ended by itself with a failure is shown on its panel as a failure until the next
// start; the global notification alone is gone after a few seconds.
import { useCallback, useEffect, useState } from "react";
import { listen } from "../bridge";
import { PROCESS_SHUTDOWN_EVENTS, type ProcessShutdownPayload } from "../processShutdown";
import { runEndFailed } from "./runNames";
import { onRunEnded, runEndText } from "./runsInCore";

export function useRunFailure(event: string, nickname: string) {
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    const spec = PROCESS_SHUTDOWN_EVENTS.find((s) => s.event === event);
    if (!spec || !nickname) return;
    let active = true;
    let unlisten: (() => void) | null = null;
    listen<Partial<ProcessShutdownPayload>>(event, (e) => {
      const payload = e.payload ?? {};
      if (!active || payload.nickname !== nickname) return;
      setFailure(runEndFailed(payload, spec.endsOnItsOwn) ? `${spec.name} process failed: ${payload.message ?? ""}` : null);
    })
      .then((off) => (active ? (unlisten = off) : off()))
      .catch(() => {});
    // The core's run event says how the run ended at once; the shutdown event comes later.
    const offEnded = onRunEnded((ended) => {
      if (!active || ended.robot !== nickname || ended.kind !== spec.kind) return;
      const shown = runEndText(ended);
      setFailure(shown?.kind === "error" ? shown.text : null);
    });
    return () => {
      active = false;
      unlisten?.();
      offEnded();
    };
  }, [event, nickname]);
  const clearFailure = useCallback(() => setFailure(null), []);
  return { failure, clearFailure };
}
