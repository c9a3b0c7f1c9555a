// The network list of the kiosk Wi-Fi dialog: one entry per name, strongest first, shown in
// pages of twelve.
import type { WiFiNetwork } from "../../../shared/stores/wifi";

export const PAGE_SIZE = 12;
export const LOAD_MORE_DISTANCE_PX = 120;

export function isSecured(security: string | null | undefined): boolean {
  const s = (security ?? "").trim().toLowerCase();
  return !["", "--", "none", "open"].includes(s);
}

/** A secured network is joined only with a password; an open one without. */
export function canConnect(network: Pick<WiFiNetwork, "security"> | null, password: string): boolean {
  return network !== null && (!isSecured(network.security) || password.length > 0);
}

/** One entry per SSID at the place it first occurred, keeping the stronger reading (the first on a tie). */
export function mergeNetworks(networks: readonly WiFiNetwork[]): WiFiNetwork[] {
  const out: WiFiNetwork[] = [];
  const index = new Map<string, number>();
  for (const network of networks) {
    const at = index.get(network.ssid);
    if (at === undefined) {
      index.set(network.ssid, out.length);
      out.push(network);
    } else if (network.signal_strength > out[at].signal_strength) {
      out[at] = network;
    }
  }
  return out;
}

export function sortNetworks(networks: readonly WiFiNetwork[]): WiFiNetwork[] {
  return [...networks].sort(
    (a, b) => b.signal_strength - a.signal_strength || (a.ssid < b.ssid ? -1 : a.ssid > b.ssid ? 1 : 0),
  );
}

/** The count after a scroll that came within reach of the end. */
export function grownVisibleCount(visible: number, total: number): number {
  return Math.min(total, visible + PAGE_SIZE);
}

export function signalBars(strength: number): { lit: number; colour: string } {
  if (strength >= 75) return { lit: 4, colour: "bg-green-400" };
  if (strength >= 50) return { lit: 3, colour: "bg-lime-400" };
  if (strength >= 25) return { lit: 2, colour: "bg-amber-400" };
  return { lit: 1, colour: "bg-rose-400" };
}

export const ACCESS_DENIED_TEXT =
  "Wi-Fi access was denied by the operating system. Check location and network permissions, then try again.";

/** The user text of a failed Wi-Fi call, with the operating system's refusals told plainly. */
export function wifiErrorText(error: unknown, prefix: string): string {
  const text = error instanceof Error ? error.message : String(error);
  if (text.includes("Access is denied") || text.includes("os error 5")) return ACCESS_DENIED_TEXT;
  return `${prefix}: ${text}`;
}
