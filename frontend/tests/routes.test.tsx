import { render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RootLayout } from "../app/RootLayout";
import { matchRoute, normaliseRoutePath, ROUTES } from "../app/routeTable";
import { getDefaultDesktopEnvironmentSettings, resetDesktopEnvironmentSettingsForTesting } from "../shared/environment";
import { stopFrontendLoggerForTesting } from "../shared/logger";
import { fullPageLoad } from "../shared/navigation";
import { PROCESS_SHUTDOWN_EVENTS, resetProcessShutdownListenersForTesting } from "../shared/processShutdown";
import { CACHE_SNAPSHOT_STORAGE_KEY } from "../shared/query/persistence";
import { BrowserRouterProvider } from "../shared/router";
import { installFakeCore, listenerCount } from "./support/fakeCore";
import { goTo } from "./support/render";

beforeEach(() => {
  resetProcessShutdownListenersForTesting();
  resetDesktopEnvironmentSettingsForTesting();
  for (const level of ["log", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  vi.spyOn(fullPageLoad, "assign").mockImplementation(() => {});
});
afterEach(() => {
  stopFrontendLoggerForTesting();
});

function renderApp(path: string) {
  goTo(path);
  return render(
    <BrowserRouterProvider>
      <RootLayout />
    </BrowserRouterProvider>,
  );
}

describe("route table", () => {
  it("holds the 22 routes, each ending in a slash", () => {
    expect(ROUTES).toHaveLength(22);
    expect(new Set(ROUTES.map((route) => route.path)).size).toBe(22);
    for (const route of ROUTES) expect(route.path.endsWith("/")).toBe(true);
  });

  it.each([
    ["/kiosk/settings/logs", "/kiosk/settings/logs/"],
    ["/index.html", "/"],
    ["/desktop/robot/index.html", "/desktop/robot/"],
    ["/desktop/models/", "/desktop/models/"],
    ["/kiosk/models", "/_not-found/"],
    ["/404.html", "/_not-found/"],
  ])("%s shows the route %s", (path, route) => {
    expect(matchRoute(path).path).toBe(route);
  });

  it("normalises doubled slashes and percent-encoding", () => {
    expect(normaliseRoutePath("/desktop//settings%20x")).toBe("/desktop/settings x/");
  });
});

// Commands that the core has not built yet answer with its not-found error; every route must
// still come up with its page.
describe("every route against a core that knows no command", () => {
  // `plain`: the page shows its text without a heading.
  const expectations: Record<string, { path: string; text: string; plain?: boolean }> = {
    "/": { path: "/desktop/", text: "Welcome back!" },
    "/desktop/": { path: "/desktop/", text: "Welcome back!" },
    "/desktop/home/": { path: "/desktop/home/", text: "Welcome back!" },
    "/desktop/robot/": { path: "/desktop/robot/", text: "Robots" },
    "/desktop/robots/": { path: "/desktop/robot/", text: "Robots" },
    "/robots/": { path: "/desktop/robot/", text: "Robots" },
    "/desktop/models/": { path: "/desktop/models/", text: "AI Models" },
    "/desktop/setup/": { path: "/desktop/setup/", text: "Desktop Setup & Updates" },
    "/desktop/settings/": { path: "/desktop/settings/", text: "Settings" },
    "/desktop/settings/developer/": { path: "/desktop/settings/developer/", text: "Developer Settings" },
    "/desktop/settings/logs/": { path: "/desktop/settings/logs/", text: "Logs" },
    "/desktop/account/": { path: "/desktop/account/", text: "Welcome back" },
    "/desktop/auth/callback/": { path: "/desktop/auth/callback/", text: "Finishing sign-in...", plain: true },
    "/kiosk/": { path: "/kiosk/", text: "Welcome back!" },
    "/kiosk/home/": { path: "/kiosk/home/", text: "Welcome back!" },
    "/kiosk/robot/": { path: "/kiosk/robot/", text: "Robot" },
    "/kiosk/settings/": { path: "/kiosk/settings/", text: "Kiosk Settings" },
    "/kiosk/settings/developer/": { path: "/kiosk/settings/developer/", text: "Developer Settings" },
    "/kiosk/settings/logs/": { path: "/kiosk/settings/logs/", text: "Logs" },
    "/kiosk/setup/": { path: "/kiosk/setup/", text: "Kiosk Setup & Updates" },
    "/404/": { path: "/404/", text: "This page could not be found." },
    "/_not-found/": { path: "/_not-found/", text: "This page could not be found." },
  };

  it("covers the whole table", () => {
    expect(Object.keys(expectations).sort()).toEqual(ROUTES.map((route) => route.path).sort());
  });

  // A page's code is loaded and rendered on first use, which takes seconds on a busy machine:
  // the waits are for the page itself, and the test's own bound leaves room for both.
  const PAGE_WAIT = { timeout: 20_000 };
  it.each(Object.entries(expectations))("%s", async (path, expected) => {
    installFakeCore();
    renderApp(path);
    await waitFor(() => expect(window.location.pathname).toBe(expected.path), PAGE_WAIT);
    if (expected.plain) await screen.findByText(expected.text, {}, PAGE_WAIT);
    else await screen.findByRole("heading", { name: expected.text }, PAGE_WAIT);
  }, 60_000);
});

describe("root mount", () => {
  it("registers the shutdown listeners, loads the environment settings and scrubs the snapshot once", async () => {
    window.localStorage.setItem(
      CACHE_SNAPSHOT_STORAGE_KEY,
      JSON.stringify({
        buster: "",
        timestamp: Date.now(),
        clientState: {
          mutations: [],
          queries: [
            { queryKey: ["access-point", "password"], queryHash: '["access-point","password"]', state: { data: "hunter22", status: "success", dataUpdatedAt: Date.now() } },
          ],
        },
      }),
    );
    // The root's load and the page's view of the settings share one call.
    const core = installFakeCore({
      get_app_mode: () => false,
      get_desktop_environment_settings: () => getDefaultDesktopEnvironmentSettings(),
    });
    renderApp("/desktop/settings/");
    await screen.findByRole("heading", { name: "Settings" });
    await waitFor(() => {
      for (const spec of PROCESS_SHUTDOWN_EVENTS) expect(listenerCount(core, spec.event)).toBe(1);
    });
    await screen.findByText("Active environment: Production");
    expect(core.callsOf("get_desktop_environment_settings")).toHaveLength(1);
    expect(window.localStorage.getItem(CACHE_SNAPSHOT_STORAGE_KEY) ?? "").not.toContain("hunter22");
  });

  it("moves a kiosk page to its desktop twin when the core says desktop", async () => {
    installFakeCore({ get_app_mode: () => false });
    renderApp("/kiosk/settings/logs/");
    await waitFor(() => expect(window.location.pathname).toBe("/desktop/settings/logs/"));
    await screen.findByRole("heading", { name: "Logs" });
  });

  it("sends the start page to the kiosk pages in kiosk mode", async () => {
    installFakeCore({ get_app_mode: () => true });
    renderApp("/");
    await waitFor(() => expect(window.location.pathname).toBe("/kiosk/"));
    expect(document.querySelector(".kiosk-mode")).not.toBeNull();
  });
});
