import { invokeCommand, type WiFiNetwork } from "../commands";
import { queryClient } from "../query/queryClient";
import { SAVED_WIFI_SSIDS_KEY } from "../query/keys";

export { SAVED_WIFI_SSIDS_KEY };

export type { WiFiNetwork };

export function getSavedWiFiSSIDs(): string[] {
  return queryClient.getQueryData<string[]>(SAVED_WIFI_SSIDS_KEY) ?? [];
}

/** Puts the name first, moving it there when it is already saved. */
export function addSavedWiFiSSID(ssid: string): string[] {
  const next = [ssid, ...getSavedWiFiSSIDs().filter((saved) => saved !== ssid)];
  queryClient.setQueryData(SAVED_WIFI_SSIDS_KEY, next);
  return next;
}

export function scanWiFiNetworks(): Promise<WiFiNetwork[]> {
  return invokeCommand("scan_wifi_networks");
}

export function connectToWiFi(network: Pick<WiFiNetwork, "ssid" | "security">, password: string): Promise<string> {
  return invokeCommand("connect_to_wifi", { ssid: network.ssid, password, security: network.security });
}

export function disconnectFromWiFi(): Promise<string> {
  return invokeCommand("disconnect_from_wifi");
}

export function getCurrentWiFiConnection(): Promise<WiFiNetwork | null> {
  return invokeCommand("get_current_wifi_connection");
}
