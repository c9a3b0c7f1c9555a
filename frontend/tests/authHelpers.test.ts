import { describe, expect, it } from "vitest";
import {
  StudioLoginError,
  accountAddresses,
  credentialsLoginMessage,
  interpretStudioReply,
  maskObject,
  maskText,
  maskValue,
  normalizeOAuthProvider,
  oauthCallbackAddress,
  oauthSignInAddress,
  providerLabel,
  readOAuthCallback,
  requestStudioLogin,
  shortenMessage,
} from "../shared/auth";
import { getDefaultDesktopEnvironmentSettings, resolveClientDesktopEnvironmentSettings } from "../shared/environment";
import { installFakeCore } from "./support/fakeCore";

describe("masking before sign-in failures are logged", () => {
  it.each<[unknown, string]>([
    ["1234567", "*******"],
    ["x", "***"],
    ["a".repeat(20), "************"],
    ["", "***"],
    [undefined, "***"],
  ])("value %j masks as %j", (value, masked) => {
    expect(maskValue(value)).toBe(masked);
  });

  it("masks secret members anywhere in an object, keeping the rest", () => {
    expect(
      maskObject({
        email: "a@b.c",
        password: "hunter2",
        nested: [{ accessToken: "t", refresh_TOKEN: 42 }, { Cookie: ["a"] }],
        provider: 0,
      }),
    ).toEqual({ email: "a@b.c", password: "*******", nested: [{ accessToken: "***", refresh_TOKEN: "***" }, { Cookie: "***" }], provider: 0 });
  });

  it.each([
    ['{"password":"hunter2","email":"a@b.c"}', '{"password":"*******","email":"a@b.c"}'],
    ['{"Token" : "abc", "n": 1}', '{"Token" : "***", "n": 1}'],
    ["login failed password=hunter2, retry", "login failed password=*******, retry"],
    ["Authorization: Bearer abc", "Authorization: **********"],
    ["cookie = sid=1; path=/", "cookie = *****; path=/"],
    ["no secrets here", "no secrets here"],
  ])("text %j masks as %j", (text, masked) => {
    expect(maskText(text)).toBe(masked);
  });
});

describe("studio replies and their messages", () => {
  it.each<[number, unknown, string | null]>([
    [200, { account: { id: "acc-1" } }, null],
    [200, { error: { message: "Account locked" } }, "Account locked"],
    [500, {}, "Studio login failed with status 500."],
    [500, { error: [] }, "Studio login failed with status 500."],
    [401, { error: { message: 7, code: "x" } }, "Studio login failed with status 401."],
  ])("status %j with body %j fails with %j", (status, body, message) => {
    if (message === null) {
      expect(interpretStudioReply(status, body).account?.id).toBe("acc-1");
    } else {
      expect(() => interpretStudioReply(status, body)).toThrow(message);
    }
  });

  const studioError = (status: number | null, code: string | null, message = "raw") =>
    new StudioLoginError(message, { status, code });
  it.each<[unknown, string]>([
    [studioError(404, "invalid_credentials"), "Studio sign-in endpoint was not found. Check the configured Studio website URL and try again."],
    [studioError(401, null), "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again."],
    [studioError(400, "INVALID_CREDENTIALS"), "Invalid email or password."],
    [studioError(400, "account_not_found"), "No Studio account exists for that email. Create one on the Studio website first."],
    [studioError(400, "email_not_confirmed"), "Email not confirmed. Studio sent a fresh confirmation link."],
    [studioError(400, "email_login_not_set_up"), 'Email login is not set up for this account yet. Use "Forgot password?" on the Studio website first.'],
    [studioError(502, "relay_unreachable"), "Studio login is unavailable right now. Please try again in a moment."],
    [studioError(502, "proxy_failed"), "Studio login is unavailable right now. Please try again in a moment."],
    [studioError(400, "other", "  Too   many\n attempts "), "Too many attempts"],
    [new Error("network down"), "network down"],
    ["Failed to reach Studio login at http://x: refused", "Login failed. Please try again."],
  ])("%j reads %j", (error, message) => {
    expect(credentialsLoginMessage(error)).toBe(message);
  });

  it("shortens long texts to 159 characters and an ellipsis", () => {
    const long = `${"a".repeat(158)} ${"b".repeat(141)}`;
    expect(shortenMessage(long)).toBe(`${"a".repeat(158)}...`);
    expect(shortenMessage("x".repeat(160))).toBe("x".repeat(160));
  });

  it("refuses a relay answer without a numeric status", async () => {
    installFakeCore({ desktop_login_via_studio: () => ({ status: "200", body: {} }) });
    await expect(requestStudioLogin({ email: "a", password: "b", provider: 0 }, "http://x")).rejects.toThrow(
      "Desktop login returned an invalid response.",
    );
  });
});

describe("social sign-in addresses and callbacks", () => {
  it("sends the attempt's state along and reads it back from the callback", () => {
    const callback = oauthCallbackAddress({ protocol: "halvex:", hostname: "localhost", origin: "null" }, "s1", "halvex://localhost");
    expect(callback).toBe("halvex://localhost/desktop/auth/callback/?state=s1");
    const dev = oauthCallbackAddress({ protocol: "http:", hostname: "127.0.0.1", origin: "http://127.0.0.1:3000" }, "s1", "halvex://localhost");
    expect(dev).toBe("http://127.0.0.1:3000/desktop/auth/callback/?state=s1");
    const address = new URL(oauthSignInAddress("http://127.0.0.1:5200/ignored/path", "github", callback, "s1"));
    expect(address.origin + address.pathname).toBe("http://127.0.0.1:5200/api/v1/auth/github");
    expect(address.searchParams.get("redirect_uri")).toBe(callback);
    expect(address.searchParams.get("state")).toBe("s1");
  });

  it.each([
    ["?status=success&provider=google&accountId=%20a1%20&email=a@b.c&state=s1", { status: "success", provider: "google", accountId: "a1", email: "a@b.c", error: null, state: "s1" }],
    ["?status=cancelled&provider=gitlab", { status: "error", provider: null, accountId: null, email: null, error: null, state: null }],
    ["?provider=google", null],
  ])("callback %j reads as %j", (search, result) => {
    expect(readOAuthCallback(search)).toEqual(result);
  });

  it("labels providers", () => {
    expect(["google", "github", "credentials", null, "x"].map(providerLabel)).toEqual(["Google", "GitHub", "Email & Password", "Unknown", "Unknown"]);
    expect([normalizeOAuthProvider("google"), normalizeOAuthProvider("Google"), normalizeOAuthProvider(1)]).toEqual(["google", null, null]);
  });

  it("takes the local environment's addresses from the custom ones", () => {
    const local = resolveClientDesktopEnvironmentSettings({
      environment: "local",
      customGraphqlApiUrl: "http://127.0.0.1:5200/v1/graphql",
      customStudioWebUrl: "http://127.0.0.1:3000",
    });
    expect(accountAddresses(local)).toEqual({
      studioWebUrl: "http://127.0.0.1:3000",
      websiteUrl: "http://127.0.0.1:3000",
      accountApiUrl: "http://127.0.0.1:5200",
    });
    expect(accountAddresses(null).studioWebUrl).toBe(getDefaultDesktopEnvironmentSettings().studioWebUrl);
  });
});
