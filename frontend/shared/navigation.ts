import { isInShell, openUrl } from "./bridge";
import type { AppRouter } from "./router";

export const NAVIGATION_FALLBACK_MS = 200;

/** Schemes handed to the system (browser, mail program); the main window never loads them. */
const EXTERNAL_SCHEMES = new Set(["http:", "https:", "mailto:"]);

export type NavigationTarget =
  | { kind: "none" }
  | { kind: "hash"; hash: string }
  | { kind: "route"; href: string }
  | { kind: "external"; url: string }
  | { kind: "refused" };

/** Path without trailing slashes ("/" when nothing is left), then query and fragment. */
export function comparisonForm(pathname: string, search = "", hash = ""): string {
  const path = pathname.replace(/\/+$/, "") || "/";
  return path + search + hash;
}

/** Routes end in "/": "/desktop/setup?x" becomes "/desktop/setup/?x". */
export function withTrailingSlash(pathname: string): string {
  return pathname === "/" || pathname.endsWith("/") ? pathname : `${pathname}/`;
}

/**
 * Decides where a target leads. The target is resolved the way the window itself would
 * resolve it (the URL parser drops surrounding blanks and embedded tabs and line breaks), so a
 * disguised "javascript:" address cannot pass for a route.
 */
export function classifyNavigationTarget(target: string | null | undefined, base: string): NavigationTarget {
  if (!target) return { kind: "none" };
  if (target.startsWith("#")) return { kind: "hash", hash: target };
  let resolved: URL;
  let current: URL;
  try {
    current = new URL(base);
    resolved = new URL(target, current);
  } catch {
    return { kind: "refused" };
  }
  if (resolved.protocol === current.protocol && resolved.host === current.host) {
    return { kind: "route", href: withTrailingSlash(resolved.pathname) + resolved.search + resolved.hash };
  }
  if (EXTERNAL_SCHEMES.has(resolved.protocol)) return { kind: "external", url: resolved.href };
  return { kind: "refused" };
}

/** How a full page load happens; tests replace it, the window cannot be navigated there. */
export const fullPageLoad = {
  assign(href: string): void {
    window.location.assign(href);
  },
};

// Counts the route navigations begun, so a fallback knows whether a later one took over.
let routeNavigations = 0;

/**
 * Set once the window has begun to leave the page. That navigation stops the page's loads, and
 * nothing the page then loads by itself (a fallback, a reload after failed code) may undo it.
 */
export const pageLeave = { begun: false };
if (typeof window !== "undefined") {
  window.addEventListener("beforeunload", () => {
    pageLeave.begun = true;
  });
}

function openExternally(url: string): void {
  if (isInShell()) {
    openUrl(url).catch((error) => console.error("Failed to open URL:", error));
  } else {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

/**
 * The one way pages navigate. In-app targets go to the client-side router (with a full page
 * load when that has not taken effect after 200 ms); http, https and mailto addresses open
 * with the system; anything else is refused.
 */
export function safeNavigate(router: AppRouter, target: string | null | undefined): void {
  const decision = classifyNavigationTarget(target, window.location.href);
  switch (decision.kind) {
    case "none":
      return;
    case "hash":
      window.location.hash = decision.hash;
      return;
    case "external":
      openExternally(decision.url);
      return;
    case "refused":
      console.warn("Refused to navigate to an address outside the application:", target);
      return;
    case "route": {
      const url = new URL(decision.href, window.location.href);
      const wanted = comparisonForm(url.pathname, url.search, url.hash);
      const here = () => comparisonForm(window.location.pathname, window.location.search, window.location.hash);
      const from = here();
      if (from === wanted) return;
      const ticket = ++routeNavigations;
      router.push(decision.href);
      setTimeout(() => {
        // The page may be gone by then (a window closed, a test environment torn down).
        if (typeof window === "undefined") return;
        // Only a push that left the window where it was is completed: once a later navigation
        // or a redirect has moved it on, loading this target would undo that move.
        if (pageLeave.begun || ticket !== routeNavigations || here() !== from) return;
        fullPageLoad.assign(decision.href);
      }, NAVIGATION_FALLBACK_MS);
      return;
    }
  }
}
