// The addresses the account page links to and signs in through, per environment.
import { getDefaultDesktopEnvironmentSettings, type DesktopEnvironmentSettings } from "../environment";

export const APP_ORIGIN = "halvex://localhost";

// Deployment settings of the maker's cloud.
export const WEBSITE_ADDRESSES = {
  production: "https://www.halvex.com",
  staging: "https://staging.halvex.com",
} as const;
export const ACCOUNT_API_ADDRESSES = {
  production: "https://api.halvex.com",
  staging: "https://api.staging.halvex.com",
} as const;

export interface AccountAddresses {
  studioWebUrl: string;
  websiteUrl: string;
  accountApiUrl: string;
}

export function accountAddresses(settings: DesktopEnvironmentSettings | null | undefined): AccountAddresses {
  const s = settings ?? getDefaultDesktopEnvironmentSettings();
  if (s.environment === "local") {
    let apiOrigin = s.graphqlApiUrl;
    try {
      apiOrigin = new URL(s.graphqlApiUrl).origin;
    } catch {
      // an unparsable address is used as given
    }
    return { studioWebUrl: s.studioWebUrl, websiteUrl: s.studioWebUrl, accountApiUrl: apiOrigin };
  }
  const environment = s.environment === "staging" ? "staging" : "production";
  return {
    studioWebUrl: s.studioWebUrl,
    websiteUrl: WEBSITE_ADDRESSES[environment],
    accountApiUrl: ACCOUNT_API_ADDRESSES[environment],
  };
}

/** The website address with `pathAndQuery` in place of its path. */
export function websiteLink(websiteUrl: string, pathAndQuery: string): string {
  return new URL(pathAndQuery, websiteUrl).toString();
}
