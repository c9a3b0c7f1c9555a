import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { getAppModeRedirectPath } from "../shared/appMode";
import { LinkButton } from "../shared/components/LinkButton";
import { classifyNavigationTarget, fullPageLoad, pageLeave, safeNavigate } from "../shared/navigation";
import type { AppRouter } from "../shared/router";
import { installFakeCore } from "./support/fakeCore";
import { goTo, PageHarness } from "./support/render";

const BASE = "http://localhost:3000/desktop/";

describe("where a target leads", () => {
  it.each<[string, string | null, ReturnType<typeof classifyNavigationTarget>]>([
    ["a route without its slash", "/desktop/setup", { kind: "route", href: "/desktop/setup/" }],
    ["a route with a query", "/desktop?tab=2", { kind: "route", href: "/desktop/?tab=2" }],
    ["a route with a fragment", "/desktop/settings#logs", { kind: "route", href: "/desktop/settings/#logs" }],
    ["the root", "/", { kind: "route", href: "/" }],
    ["a fragment", "#top", { kind: "hash", hash: "#top" }],
    ["nothing", "", { kind: "none" }],
    ["nothing at all", null, { kind: "none" }],
    ["https", "https://studio.example.test/login", { kind: "external", url: "https://studio.example.test/login" }],
    ["http elsewhere", "http://example.test/", { kind: "external", url: "http://example.test/" }],
    ["mail", "mailto:support@example.test", { kind: "external", url: "mailto:support@example.test" }],
    ["script", "javascript:alert(1)", { kind: "refused" }],
    ["script in capitals", "JavaScript:alert(1)", { kind: "refused" }],
    ["script behind blanks", "  javascript:alert(1)", { kind: "refused" }],
    ["script split by a tab", "java\tscript:alert(1)", { kind: "refused" }],
    ["data", "data:text/html,<script>alert(1)</script>", { kind: "refused" }],
    ["a file", "file:///etc/passwd", { kind: "refused" }],
    ["another scheme", "vbscript:msgbox", { kind: "refused" }],
  ])("%s", (_case, target, expected) => {
    expect(classifyNavigationTarget(target, BASE)).toEqual(expected);
  });

  it("refuses a protocol-relative address from the shell's own scheme", () => {
    expect(classifyNavigationTarget("//evil.example.test/x", "studio://localhost/desktop/")).toEqual({ kind: "refused" });
  });
});

describe("safeNavigate", () => {
  function fakeRouter(moves: boolean): AppRouter & { pushed: string[] } {
    const pushed: string[] = [];
    return {
      pushed,
      push(href) {
        pushed.push(href);
        if (moves) window.history.pushState(null, "", href);
      },
      replace() {},
    };
  }

  it("pushes the route form and loads the page when the router did not move within 200 ms", () => {
    vi.useFakeTimers();
    const assign = vi.spyOn(fullPageLoad, "assign").mockImplementation(() => {});
    goTo("/desktop/");
    const stuck = fakeRouter(false);
    safeNavigate(stuck, "/desktop/setup");
    expect(stuck.pushed).toEqual(["/desktop/setup/"]);
    vi.advanceTimersByTime(199);
    expect(assign).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(assign).toHaveBeenCalledWith("/desktop/setup/");

    assign.mockClear();
    const working = fakeRouter(true);
    safeNavigate(working, "/desktop/models");
    vi.advanceTimersByTime(250);
    expect(window.location.pathname).toBe("/desktop/models/");
    expect(assign).not.toHaveBeenCalled();
  });

  // The window moved on within the 200 ms: the earlier target must not be loaded over it.
  it.each<[string, (router: AppRouter) => void]>([
    ["a second navigation", (router) => safeNavigate(router, "/desktop/settings/developer")],
    ["a redirect", (router) => router.replace("/desktop/robot/")],
  ])("loads no page once %s has moved the window on", (_case, moveOn) => {
    vi.useFakeTimers();
    const assign = vi.spyOn(fullPageLoad, "assign").mockImplementation(() => {});
    goTo("/desktop/");
    const router: AppRouter = {
      push: (href) => window.history.pushState(null, "", href),
      replace: (href) => window.history.replaceState(null, "", href),
    };
    safeNavigate(router, "/desktop/settings");
    vi.advanceTimersByTime(50);
    moveOn(router);
    vi.advanceTimersByTime(500);
    expect(assign).not.toHaveBeenCalled();
    expect(window.location.pathname).not.toBe("/desktop/settings/");
  });

  it("loads no page once the window has begun to leave this one", () => {
    vi.useFakeTimers();
    const assign = vi.spyOn(fullPageLoad, "assign").mockImplementation(() => {});
    goTo("/desktop/");
    try {
      safeNavigate(fakeRouter(false), "/desktop/setup");
      window.dispatchEvent(new Event("beforeunload"));
      vi.advanceTimersByTime(500);
      expect(assign).not.toHaveBeenCalled();
    } finally {
      pageLeave.begun = false;
    }
  });

  it("does nothing when the window already shows the target", () => {
    goTo("/desktop");
    const router = fakeRouter(true);
    safeNavigate(router, "/desktop/");
    expect(router.pushed).toEqual([]);
  });

  it("opens web and mail addresses with the system and never moves the window to them", async () => {
    const core = installFakeCore({ "plugin:opener|open_url": () => null });
    const assign = vi.spyOn(fullPageLoad, "assign").mockImplementation(() => {});
    const router = fakeRouter(true);
    safeNavigate(router, "https://store.example.test/");
    safeNavigate(router, "mailto:support@example.test");
    await Promise.resolve();
    expect(core.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://store.example.test/" }, { url: "mailto:support@example.test" }]);
    expect(router.pushed).toEqual([]);
    expect(assign).not.toHaveBeenCalled();
  });

  it("refuses script and other addresses: no push, no page load, no opener", () => {
    vi.useFakeTimers();
    const core = installFakeCore({ "plugin:opener|open_url": () => null });
    const assign = vi.spyOn(fullPageLoad, "assign").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const router = fakeRouter(false);
    for (const target of ["javascript:alert(document.domain)", " javascript:alert(1)", "data:text/html,x", "file:///etc/passwd"]) {
      safeNavigate(router, target);
    }
    vi.advanceTimersByTime(500);
    expect(router.pushed).toEqual([]);
    expect(assign).not.toHaveBeenCalled();
    expect(core.calls).toEqual([]);
  });

  it("LinkButton navigates to the route with its trailing slash", () => {
    goTo("/desktop/");
    render(
      <PageHarness>
        <LinkButton href="/desktop/settings" tooltip="Settings">
          Settings
        </LinkButton>
      </PageHarness>,
    );
    const button = screen.getByRole("button", { name: "Settings" });
    expect(button.getAttribute("type")).toBe("button");
    expect(button.getAttribute("title")).toBe("Settings");
    fireEvent.click(button);
    expect(window.location.pathname).toBe("/desktop/settings/");
  });
});

describe("getAppModeRedirectPath", () => {
  it.each<[string | null, boolean, string | null]>([
    ["/desktop/settings/developer/", true, "/kiosk/settings/developer"],
    ["/desktop", true, "/kiosk"],
    ["/kiosk", false, "/desktop"],
    ["/kiosk/robot/", false, "/desktop/robot"],
    ["/", true, null],
    [null, true, null],
    ["/kiosk/robot", true, null],
    ["/desktop/models/", false, null],
  ])("%s in kiosk mode %s gives %s", (path, kiosk, expected) => {
    expect(getAppModeRedirectPath(path, kiosk)).toBe(expected);
  });
});
