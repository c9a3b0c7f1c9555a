// Keeps the kiosk's system-information cache filled while a view that needs it is shown.
import { useEffect } from "react";
import { isInShell } from "../../shared/bridge";
import { invokeCommand } from "../../shared/commands";
import { setSystemInfo, systemInfoFromResult } from "../../shared/battery";

export function useSystemInfoPoll(intervalMs: number): void {
  useEffect(() => {
    if (!isInShell()) return;
    let active = true;
    const read = () => {
      invokeCommand("get_system_info")
        .then((result) => {
          if (active && result) setSystemInfo(systemInfoFromResult(result));
        })
        .catch((error) => console.error("Failed to get system info:", error));
    };
    read();
    const timer = setInterval(read, intervalMs);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [intervalMs]);
}

/** The address the kiosk shows: "Disconnected" when it has none worth showing. */
export function shownIpAddress(ipAddress: string | null | undefined): string {
  const text = (ipAddress ?? "").trim();
  if (!text || text.toLowerCase() === "unknown" || text === "...") return "Disconnected";
  return text;
}
