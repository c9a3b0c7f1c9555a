// The kiosk's cloud environment: the stored choice, and the addresses it resolves to, worked
// out on the page while the operator edits them.
import { useQuery } from "@tanstack/react-query";
import { isInShell } from "../../../shared/bridge";
import { invokeCommand, type KioskEnvironment, type KioskEnvironmentSettings } from "../../../shared/commands";
import { CLOUD_ADDRESSES, DEVELOPER_HOST } from "../../../shared/environment";
import { queryClient } from "../../../shared/query/queryClient";
import { KIOSK_ENVIRONMENT_KEY } from "../../../shared/query/keys";

export type { KioskEnvironment, KioskEnvironmentSettings };

export const DEFAULT_LOCAL_APP_URL = `http://${DEVELOPER_HOST}:3000`;
export const DEFAULT_LOCAL_API_URL = `http://${DEVELOPER_HOST}:5200`;

const apiOrigin = (graphqlUrl: string) => graphqlUrl.replace(/\/v1\/graphql$/, "");
export const KIOSK_CLOUD = {
  production: { app: CLOUD_ADDRESSES.production.studioWebUrl, api: apiOrigin(CLOUD_ADDRESSES.production.graphqlApiUrl) },
  staging: { app: CLOUD_ADDRESSES.staging.studioWebUrl, api: apiOrigin(CLOUD_ADDRESSES.staging.graphqlApiUrl) },
} as const;

export const ENVIRONMENT_OPTIONS: readonly { value: KioskEnvironment; title: string; description: string }[] = [
  { value: "production", title: "Production", description: "Connect this kiosk to the live Halvex Studio environment." },
  { value: "staging", title: "Staging", description: "Use the staging environment for pre-release validation." },
  { value: "local", title: "Local / Custom", description: "Point the kiosk at a local or custom host for development." },
];

export function previewKioskEnvironment(environment: KioskEnvironment, appField: string, apiField: string): KioskEnvironmentSettings {
  const customAppBaseUrl = appField.trim() || DEFAULT_LOCAL_APP_URL;
  const customApiBaseUrl = apiField.trim() || DEFAULT_LOCAL_API_URL;
  const names = { production: ["Production", null], staging: ["Staging", "Staging"], local: ["Local", "Local"] } as const;
  const [displayName, badgeLabel] = names[environment];
  const appBaseUrl = environment === "local" ? customAppBaseUrl : KIOSK_CLOUD[environment].app;
  const apiBaseUrl = environment === "local" ? customApiBaseUrl : KIOSK_CLOUD[environment].api;
  return { environment, displayName, badgeLabel, customAppBaseUrl, customApiBaseUrl, appBaseUrl, apiBaseUrl };
}

export function useKioskEnvironmentSettings() {
  return useQuery<KioskEnvironmentSettings>({
    queryKey: KIOSK_ENVIRONMENT_KEY,
    queryFn: async () => {
      if (!isInShell()) {
        const production = previewKioskEnvironment("production", KIOSK_CLOUD.production.app, KIOSK_CLOUD.production.api);
        return production;
      }
      return invokeCommand("get_kiosk_environment_settings");
    },
    staleTime: Infinity,
    refetchOnWindowFocus: false,
    retry: false,
  });
}

export async function saveKioskEnvironmentSettings(
  environment: KioskEnvironment,
  customAppBaseUrl: string,
  customApiBaseUrl: string,
): Promise<KioskEnvironmentSettings> {
  const saved = await invokeCommand("save_kiosk_environment_settings", {
    settings: { environment, customAppBaseUrl, customApiBaseUrl },
  });
  queryClient.setQueryData(KIOSK_ENVIRONMENT_KEY, saved);
  return saved;
}
