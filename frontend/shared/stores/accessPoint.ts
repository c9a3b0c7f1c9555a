import { useQuery } from "@tanstack/react-query";
import { isInShell } from "../bridge";
import { invokeCommand, type AccessPointCredentials } from "../commands";
import { queryClient } from "../query/queryClient";
import { ACCESS_POINT_ENABLED_KEY, ACCESS_POINT_PASSWORD_KEY, ACCESS_POINT_SSID_KEY } from "../query/keys";

export { ACCESS_POINT_ENABLED_KEY, ACCESS_POINT_PASSWORD_KEY, ACCESS_POINT_SSID_KEY };

export type { AccessPointCredentials };

export const DEFAULT_ACCESS_POINT_SSID = "tandrell";
export const DEFAULT_PASSWORD_PREFIX = "halvex-";
const DEFAULT_PASSWORD_RANDOM_BYTES = 8;

/** "halvex-" and 64 random bits in hexadecimal, from the platform's secure generator. */
export function generateAccessPointPassword(): string {
  const bytes = new Uint8Array(DEFAULT_PASSWORD_RANDOM_BYTES);
  globalThis.crypto.getRandomValues(bytes);
  return DEFAULT_PASSWORD_PREFIX + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

let defaultPassword: string | null = null;

/** Drawn once per page load, the first time it is needed. */
export function defaultAccessPointPassword(): string {
  defaultPassword ??= generateAccessPointPassword();
  return defaultPassword;
}

function nonEmpty(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

async function loadAccessPointCredentials(): Promise<Partial<AccessPointCredentials>> {
  const ssid = queryClient.getQueryData<string>(ACCESS_POINT_SSID_KEY);
  const password = queryClient.getQueryData<string>(ACCESS_POINT_PASSWORD_KEY);
  if (nonEmpty(ssid) && nonEmpty(password)) return { ssid, password };
  if (isInShell()) {
    try {
      const saved = await invokeCommand("get_access_point_credentials");
      if (saved && nonEmpty(saved.ssid) && nonEmpty(saved.password)) {
        queryClient.setQueryData(ACCESS_POINT_SSID_KEY, saved.ssid);
        queryClient.setQueryData(ACCESS_POINT_PASSWORD_KEY, saved.password);
        return saved;
      }
    } catch (error) {
      console.error("Failed to load saved access point credentials:", error);
    }
  }
  return { ssid, password };
}

export async function fetchAccessPointSSID(): Promise<string> {
  const { ssid } = await loadAccessPointCredentials();
  return nonEmpty(ssid) ? ssid : DEFAULT_ACCESS_POINT_SSID;
}

export async function fetchAccessPointPassword(): Promise<string> {
  const { password } = await loadAccessPointCredentials();
  return nonEmpty(password) ? password : defaultAccessPointPassword();
}

export async function fetchAccessPointEnabled(): Promise<boolean> {
  if (!isInShell()) return false;
  try {
    return (await invokeCommand("is_access_point_active")) ?? false;
  } catch (error) {
    console.error("Failed to check if access point is active:", error);
    return false;
  }
}

export function useGetAccessPointEnabled() {
  return useQuery({ queryKey: ACCESS_POINT_ENABLED_KEY, queryFn: fetchAccessPointEnabled });
}

export function useGetAccessPointSSID() {
  return useQuery({ queryKey: ACCESS_POINT_SSID_KEY, queryFn: fetchAccessPointSSID });
}

export function useGetAccessPointPassword() {
  return useQuery({ queryKey: ACCESS_POINT_PASSWORD_KEY, queryFn: fetchAccessPointPassword });
}

export function setAccessPointEnabled(enabled: boolean): void {
  queryClient.setQueryData(ACCESS_POINT_ENABLED_KEY, enabled);
}

export function setAccessPointSSID(ssid: string): void {
  queryClient.setQueryData(ACCESS_POINT_SSID_KEY, ssid);
}

export function setAccessPointPassword(password: string): void {
  queryClient.setQueryData(ACCESS_POINT_PASSWORD_KEY, password);
}

export async function saveAccessPointCredentials(ssid: string, password: string): Promise<void> {
  const name = ssid.trim();
  if (isInShell()) {
    await invokeCommand("save_access_point_credentials", { ssid: name, password });
  }
  setAccessPointSSID(name);
  setAccessPointPassword(password);
}
