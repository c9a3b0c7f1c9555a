// The hand-over between the social sign-in's callback page and the account page.

export const DESKTOP_OAUTH_RESULT_EVENT = "desktop-oauth-result";
export const DESKTOP_OAUTH_RESULT_STORAGE_KEY = "desktop-oauth-result";
export const DESKTOP_OAUTH_WINDOW_LABEL_PREFIX = "desktop-oauth";
// The one-time value of the attempt in flight, for the callback page outside the shell.
export const DESKTOP_OAUTH_STATE_STORAGE_KEY = "desktop-oauth-state";

export type OAuthProvider = "google" | "github";

export interface DesktopOAuthResult {
  status: "success" | "error";
  provider: OAuthProvider | null;
  accountId: string | null;
  email: string | null;
  error: string | null;
  // The attempt's one-time value as the callback received it; checked by the account page.
  state: string | null;
}

export function normalizeOAuthProvider(value: unknown): OAuthProvider | null {
  return value === "google" || value === "github" ? value : null;
}

export function oauthWindowLabel(provider: OAuthProvider): string {
  return `${DESKTOP_OAUTH_WINDOW_LABEL_PREFIX}-${provider}`;
}

export function providerLabel(provider: string | null | undefined): string {
  switch (provider) {
    case "google":
      return "Google";
    case "github":
      return "GitHub";
    case "credentials":
      return "Email & Password";
    default:
      return "Unknown";
  }
}

/** A fresh unguessable value for one sign-in attempt. */
export function createOAuthState(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const param = (query: URLSearchParams, name: string): string | null => {
  const value = query.get(name);
  return value === null ? null : value.trim();
};

/** The result the callback address carries, or null when it carries no status. */
export function readOAuthCallback(search: string): DesktopOAuthResult | null {
  const query = new URLSearchParams(search);
  if (!query.has("status")) return null;
  return {
    status: query.get("status") === "success" ? "success" : "error",
    provider: normalizeOAuthProvider(query.get("provider")),
    accountId: param(query, "accountId"),
    email: param(query, "email"),
    error: param(query, "error"),
    state: param(query, "state"),
  };
}

export function isSuccessfulOAuthResult(result: DesktopOAuthResult): boolean {
  return result.status === "success" && Boolean(result.provider) && Boolean(result.accountId) && Boolean(result.email);
}

/** Where the studio sends the sign-in window back to; the attempt's value travels along. */
export function oauthCallbackAddress(location: { protocol: string; hostname: string; origin: string }, state: string, appOrigin: string): string {
  const local = (location.hostname === "localhost" || location.hostname === "127.0.0.1") &&
    (location.protocol === "http:" || location.protocol === "https:");
  const base = `${local ? location.origin : appOrigin}/desktop/auth/callback/`;
  return `${base}?state=${encodeURIComponent(state)}`;
}

export function oauthSignInAddress(accountApiUrl: string, provider: OAuthProvider, callback: string, state: string): string {
  const url = new URL(`/api/v1/auth/${provider}`, accountApiUrl);
  url.searchParams.set("redirect_uri", callback);
  url.searchParams.set("state", state);
  return url.toString();
}
