// The desktop's cloud environment as the core stores and answers it.
export type DesktopEnvironment = "production" | "staging" | "local";

export interface DesktopEnvironmentSettings {
  environment: DesktopEnvironment;
  displayName: string;
  badgeLabel: string | null;
  teleopLogLevel: string;
  customGraphqlApiUrl: string;
  customStudioWebUrl: string;
  customUpdaterManifestUrl: string;
  graphqlApiUrl: string;
  studioWebUrl: string;
  updaterManifestUrl: string;
}

export interface DesktopEnvironmentSettingsInput {
  environment?: string | null;
  teleopLogLevel?: string | null;
  customGraphqlApiUrl?: string | null;
  customStudioWebUrl?: string | null;
  customUpdaterManifestUrl?: string | null;
}
