import { useQuery } from "@tanstack/react-query";
import { isInShell } from "./bridge";
import { invokeCommand } from "./commands";
import { queryClient } from "./query/queryClient";
import { DESKTOP_ENVIRONMENT_KEY } from "./query/keys";
import type {
  DesktopEnvironment,
  DesktopEnvironmentSettings,
  DesktopEnvironmentSettingsInput,
} from "./records/environment";

export type { DesktopEnvironment, DesktopEnvironmentSettings, DesktopEnvironmentSettingsInput } from "./records/environment";

export { DESKTOP_ENVIRONMENT_KEY };

/** The core's build settings for the cloud, as the build handed them to the frontend. */
export interface BuiltInCloudAddresses {
  PRODUCTION_STUDIO_WEB_ORIGIN: string;
  STAGING_STUDIO_WEB_ORIGIN: string;
  PRODUCTION_API_ORIGIN: string;
  STAGING_API_ORIGIN: string;
  PRODUCTION_UPDATER_MANIFEST_URL: string;
  STAGING_UPDATER_MANIFEST_URL: string;
  LOCAL_DEVELOPMENT_HOST: string;
}

declare const __STUDIO_CLOUD_ADDRESSES__: BuiltInCloudAddresses;

export function cloudAddressesFrom(built: BuiltInCloudAddresses) {
  return {
    production: {
      graphqlApiUrl: `${built.PRODUCTION_API_ORIGIN}/v1/graphql`,
      studioWebUrl: built.PRODUCTION_STUDIO_WEB_ORIGIN,
      updaterManifestUrl: built.PRODUCTION_UPDATER_MANIFEST_URL,
    },
    staging: {
      graphqlApiUrl: `${built.STAGING_API_ORIGIN}/v1/graphql`,
      studioWebUrl: built.STAGING_STUDIO_WEB_ORIGIN,
      updaterManifestUrl: built.STAGING_UPDATER_MANIFEST_URL,
    },
  } as const;
}

// The cloud addresses of each environment: the same build settings the core resolves.
export const CLOUD_ADDRESSES = cloudAddressesFrom(__STUDIO_CLOUD_ADDRESSES__);

export const DEVELOPER_HOST = __STUDIO_CLOUD_ADDRESSES__.LOCAL_DEVELOPMENT_HOST;
export const DEFAULT_CUSTOM_ADDRESSES = {
  customGraphqlApiUrl: `http://${DEVELOPER_HOST}:5200/v1/graphql`,
  customStudioWebUrl: `http://${DEVELOPER_HOST}:3000`,
  customUpdaterManifestUrl: `http://${DEVELOPER_HOST}:3000/latest.json`,
} as const;
export const DEFAULT_TELEOP_LOG_LEVEL = "warning";

const ENVIRONMENT_LABELS: Record<DesktopEnvironment, { displayName: string; badgeLabel: string | null }> = {
  production: { displayName: "Production", badgeLabel: null },
  staging: { displayName: "Staging", badgeLabel: "STAGING" },
  local: { displayName: "Developer", badgeLabel: "DEV MODE" },
};

function buildRecord(
  environment: DesktopEnvironment,
  custom: Pick<DesktopEnvironmentSettings, "customGraphqlApiUrl" | "customStudioWebUrl" | "customUpdaterManifestUrl">,
  teleopLogLevel: string,
): DesktopEnvironmentSettings {
  const inEffect =
    environment === "local"
      ? {
          graphqlApiUrl: custom.customGraphqlApiUrl,
          studioWebUrl: custom.customStudioWebUrl,
          updaterManifestUrl: custom.customUpdaterManifestUrl,
        }
      : CLOUD_ADDRESSES[environment];
  return { environment, ...ENVIRONMENT_LABELS[environment], teleopLogLevel, ...custom, ...inEffect };
}

export function getDefaultDesktopEnvironmentSettings(): DesktopEnvironmentSettings {
  return buildRecord("production", { ...DEFAULT_CUSTOM_ADDRESSES }, DEFAULT_TELEOP_LOG_LEVEL);
}

export function normaliseEnvironmentName(value: string | null | undefined): DesktopEnvironment {
  const name = (value ?? "").trim().toLowerCase();
  if (name === "staging") return "staging";
  if (name === "local" || name === "developer" || name === "dev") return "local";
  return "production";
}

export function normaliseAddress(value: string): string {
  const trimmed = value.trim();
  if (trimmed.length === 0) throw new Error("URL cannot be empty");
  const withScheme = trimmed.includes("://") ? trimmed : `http://${trimmed}`;
  let url: URL;
  try {
    url = new URL(withScheme);
  } catch {
    throw new Error("URL must use http or https");
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") throw new Error("URL must use http or https");
  url.hash = "";
  const text = url.href;
  return text.endsWith("/") ? text.slice(0, -1) : text;
}

// ---- the shared holder ----

let heldSettings: DesktopEnvironmentSettings | null = null;
let pendingLoad: Promise<DesktopEnvironmentSettings> | null = null;

/** Computed in the frontend, standing in for the core outside the shell. */
export function resolveClientDesktopEnvironmentSettings(input: DesktopEnvironmentSettingsInput): DesktopEnvironmentSettings {
  const environment = normaliseEnvironmentName(input.environment);
  const address = (given: string | null | undefined, fallback: string) => normaliseAddress(given ?? fallback);
  const custom = {
    customGraphqlApiUrl: address(input.customGraphqlApiUrl, DEFAULT_CUSTOM_ADDRESSES.customGraphqlApiUrl),
    customStudioWebUrl: address(input.customStudioWebUrl, DEFAULT_CUSTOM_ADDRESSES.customStudioWebUrl),
    customUpdaterManifestUrl: address(input.customUpdaterManifestUrl, DEFAULT_CUSTOM_ADDRESSES.customUpdaterManifestUrl),
  };
  const teleopLogLevel = input.teleopLogLevel ?? heldSettings?.teleopLogLevel ?? DEFAULT_TELEOP_LOG_LEVEL;
  return buildRecord(environment, custom, teleopLogLevel);
}

export function setDesktopEnvironmentSettings(settings: DesktopEnvironmentSettings): DesktopEnvironmentSettings {
  heldSettings = settings;
  return settings;
}

export async function fetchDesktopEnvironmentSettings(): Promise<DesktopEnvironmentSettings> {
  const settings = isInShell()
    ? await invokeCommand("get_desktop_environment_settings")
    : getDefaultDesktopEnvironmentSettings();
  return setDesktopEnvironmentSettings(settings);
}

export function primeDesktopEnvironmentSettings(): Promise<DesktopEnvironmentSettings> {
  if (heldSettings) return Promise.resolve(heldSettings);
  if (!pendingLoad) {
    pendingLoad = fetchDesktopEnvironmentSettings().finally(() => {
      pendingLoad = null;
    });
  }
  return pendingLoad;
}

export function getDesktopEnvironmentSettings(): Promise<DesktopEnvironmentSettings> {
  return primeDesktopEnvironmentSettings();
}

export function useDesktopEnvironmentSettings() {
  return useQuery({
    queryKey: DESKTOP_ENVIRONMENT_KEY,
    // The root's priming has as a rule loaded the record already; views take it from the holder.
    queryFn: primeDesktopEnvironmentSettings,
    staleTime: Infinity,
    refetchOnWindowFocus: false,
  });
}

export async function saveDesktopEnvironmentSettings(
  input: DesktopEnvironmentSettingsInput,
): Promise<DesktopEnvironmentSettings> {
  const settings = isInShell()
    ? await invokeCommand("save_desktop_environment_settings", { settings: input })
    : resolveClientDesktopEnvironmentSettings(input);
  setDesktopEnvironmentSettings(settings);
  queryClient.setQueryData(DESKTOP_ENVIRONMENT_KEY, settings);
  return settings;
}

/** Empties the holder, as at a fresh page load. */
export function resetDesktopEnvironmentSettingsForTesting(): void {
  heldSettings = null;
  pendingLoad = null;
}
