// A run that ended by itself with a failure is shown on its panel as a failure until the next
// start; the global listener's notification alone is gone after a few seconds.
import { useCallback, useEffect, useState } from "react";
import { listen } from "../bridge";
import { PROCESS_SHUTDOWN_EVENTS, type ProcessShutdownPayload } from "../processShutdown";
import { runEndFailed } from "./runNames";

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
    return () => {
      active = false;
      unlisten?.();
    };
  }, [event, nickname]);
  const clearFailure = useCallback(() => setFailure(null), []);
  return { failure, clearFailure };
}
