import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import * as notifications from "../shared/notifications";
import { DESKTOP_OAUTH_RESULT_STORAGE_KEY, type DesktopOAuthResult } from "../shared/auth";
import { queryClient } from "../shared/query/queryClient";
import { AUTH_SESSION_KEY, DESKTOP_ENVIRONMENT_KEY } from "../shared/query/keys";
import type { AuthSession } from "../shared/stores/authSession";
import AccountPage from "../routes/desktop/account/page";
import { installFakeCore, type FakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";

function accountCore(): FakeCore {
  const core = installFakeCore({
    get_desktop_environment_settings: () => ({
      environment: "local",
      displayName: "Developer",
      badgeLabel: "DEV MODE",
      customGraphqlApiUrl: "http://127.0.0.1:5200/v1/graphql",
      customStudioWebUrl: "http://127.0.0.1:3000",
      customUpdaterManifestUrl: "http://127.0.0.1:3000/latest.json",
      graphqlApiUrl: "http://127.0.0.1:5200/v1/graphql",
      studioWebUrl: "http://127.0.0.1:3000",
      updaterManifestUrl: "http://127.0.0.1:3000/latest.json",
      teleopLogLevel: "warning",
    }),
    "plugin:window|get_all_windows": () => ["main"],
    "plugin:webview|create_webview_window": () => null,
    "plugin:event|listen": () => 1,
  });
  return core;
}

const session = () => queryClient.getQueryData<AuthSession>(AUTH_SESSION_KEY);

async function startGoogle(core: FakeCore): Promise<string> {
  await waitFor(() => expect(queryClient.getQueryData(DESKTOP_ENVIRONMENT_KEY)).toBeTruthy());
  fireEvent.click(await screen.findByText("Continue with Google"));
  await waitFor(() => expect(core.callsOf("plugin:webview|create_webview_window")).toHaveLength(1));
  const options = core.callsOf("plugin:webview|create_webview_window")[0]!.options as Record<string, unknown>;
  expect(options).toMatchObject({ label: "desktop-oauth-google", title: "Continue with Google", width: 540, height: 760 });
  const address = new URL(String(options.url));
  expect(address.origin + address.pathname).toBe("http://127.0.0.1:5200/api/v1/auth/google");
  return address.searchParams.get("state")!;
}

const result = (state: string | null, extra: Partial<DesktopOAuthResult> = {}): DesktopOAuthResult => ({
  status: "success",
  provider: "google",
  accountId: "acc-9",
  email: "op@example.com",
  error: null,
  state,
  ...extra,
});

describe("social sign-in on the account page", () => {
  // The callback window stores its result and sends it as an event; here the stored copy can
  // show before or after the event.
  it.each([["stored first", true], ["delivered first", false]])("takes the attempt's result once, whichever channels deliver it (%s)", async (_order, storedFirst) => {
    const core = accountCore();
    const notify = vi.spyOn(notifications, "notify");
    render(<PageHarness><AccountPage /></PageHarness>);
    const state = await startGoogle(core);
    expect(screen.getByText("Redirecting...")).toBeTruthy();

    const good = result(state);
    const store = () => window.localStorage.setItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY, JSON.stringify(good));
    if (storedFirst) store();
    act(() => core.deliver("desktop-oauth-result", good));
    if (!storedFirst) store();
    act(() => window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(session()?.accountId).toBe("acc-9"));
    expect(session()).toMatchObject({ isAuthenticated: true, provider: "google", email: "op@example.com", profileName: null });
    expect(notify.mock.calls.filter(([kind]) => kind === "success")).toEqual([["success", "Signed in with Google.", notifications.toastSuccessDefaults]]);
    expect(window.localStorage.getItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY)).toBeNull();
    expect(await screen.findByTestId("account-card")).toBeTruthy();
  });

  it.each([
    ["without a state", null, { accountId: "x" }],
    ["with another attempt's state", "0123456789abcdef0123456789abcdef", { accountId: "x" }],
    ["without a state, its copy stored after the event", null, {}],
  ])("refuses a forged callback %s", async (_what, forgedState, storedChange) => {
    const core = accountCore();
    const notify = vi.spyOn(notifications, "notify");
    render(<PageHarness><AccountPage /></PageHarness>);
    await startGoogle(core);
    act(() => core.deliver("desktop-oauth-result", result(forgedState)));
    window.localStorage.setItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY, JSON.stringify(result(forgedState, storedChange)));
    act(() => window.dispatchEvent(new Event("focus")));
    expect(session()?.isAuthenticated ?? false).toBe(false);
    expect(notify).not.toHaveBeenCalled();
    expect(window.localStorage.getItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY)).toBeNull();
    expect(screen.getByText("Redirecting...")).toBeTruthy();
  });

  // The previous sign-in window has left the shell's list, but word of its end reaches the page
  // only while the next attempt opens its own window (as the shell sends it before its answer).
  it("is ended by its own window only, not by the end of the previous window of that name", async () => {
    const core = accountCore();
    core.on("plugin:webview|create_webview_window", () => {
      core.deliver("studio://window-destroyed", { label: "desktop-oauth-google" });
      return null;
    });
    render(<PageHarness><AccountPage /></PageHarness>);
    const state = await startGoogle(core);
    await act(async () => {});
    expect(screen.getByText("Redirecting...")).toBeTruthy();

    act(() => core.deliver("studio://window-destroyed", { label: "desktop-oauth-github" }));
    expect(screen.getByText("Redirecting...")).toBeTruthy();
    act(() => core.deliver("studio://window-destroyed", { label: "desktop-oauth-google" }));
    expect(await screen.findByText("Continue with Google")).toBeTruthy();
    // A result of the attempt that lands after its window went is still taken.
    act(() => core.deliver("desktop-oauth-result", result(state)));
    await waitFor(() => expect(session()?.accountId).toBe("acc-9"));
  });

  it("shows a failed attempt with its provider and keeps the session as it was", async () => {
    const core = accountCore();
    const notify = vi.spyOn(notifications, "notify");
    render(<PageHarness><AccountPage /></PageHarness>);
    const state = await startGoogle(core);
    act(() => core.deliver("desktop-oauth-result", result(state, { email: null })));
    await waitFor(() => expect(notify).toHaveBeenCalled());
    expect(notify.mock.calls[0].slice(0, 2)).toEqual(["error", "Google sign-in failed. Social sign-in failed. Please try again."]);
    expect(session()?.isAuthenticated ?? false).toBe(false);
    expect(screen.getByText("Continue with Google")).toBeTruthy();
  });
});

describe("e-mail sign-in on the account page", () => {
  it("sends nothing for a blank e-mail and signs in with the relay's account", async () => {
    const core = accountCore();
    core.on("desktop_login_via_studio", () => ({
      status: 200,
      body: { account: { id: "acc-1", email: "op@example.com", role: "owner", profile: { name: "Op", handle: "op" } } },
    }));
    const notify = vi.spyOn(notifications, "notify");
    render(<PageHarness><AccountPage /></PageHarness>);
    fireEvent.change(await screen.findByPlaceholderText("********"), { target: { value: "pw" } });
    fireEvent.change(screen.getByPlaceholderText("Email"), { target: { value: "   " } });
    fireEvent.click(screen.getByText("Sign in"));
    expect(notify).toHaveBeenLastCalledWith("error", "Enter both email and password.", notifications.toastErrorDefaults);
    expect(core.callsOf("desktop_login_via_studio")).toHaveLength(0);

    fireEvent.change(screen.getByPlaceholderText("Email"), { target: { value: " op@example.com " } });
    fireEvent.click(screen.getByText("Sign in"));
    await screen.findByTestId("account-card");
    expect(core.callsOf("desktop_login_via_studio")).toEqual([{ request: { email: "op@example.com", password: "pw", provider: 0 } }]);
    expect(session()).toMatchObject({ accountId: "acc-1", provider: "credentials", accountRole: "owner", profileHandle: "op" });
  });

  it("logs a failure with the password masked", async () => {
    const core = accountCore();
    core.on("desktop_login_via_studio", () => ({ status: 400, body: { error: { message: "bad", code: "invalid_credentials" } } }));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<PageHarness><AccountPage /></PageHarness>);
    fireEvent.change(await screen.findByPlaceholderText("Email"), { target: { value: "op@example.com" } });
    fireEvent.change(screen.getByPlaceholderText("********"), { target: { value: "hunter2" } });
    fireEvent.click(screen.getByText("Sign in"));
    await waitFor(() => expect(errors).toHaveBeenCalled());
    const logged = JSON.stringify(errors.mock.calls);
    expect(logged).toContain("Invalid email or password.");
    expect(logged).not.toContain("hunter2");
    expect(logged).toContain('"password":"*******"');
  });
});
