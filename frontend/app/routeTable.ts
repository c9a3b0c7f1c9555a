import type { ComponentType } from "react";

export type RouteFrame = "desktop" | "kiosk" | null;

type PageModule = { default: ComponentType };

export interface RouteDefinition {
  /** The route's path, always ending in "/". */
  path: string;
  frame: RouteFrame;
  load: () => Promise<PageModule>;
  /** Routes without a page of their own forward here, replacing the history entry. */
  redirectTo?: string;
  notFound?: boolean;
}

const loadRedirect = () => import("../routes/RedirectPage");
const loadNotFound = () => import("../routes/not-found");
const loadDesktopHome = () => import("../routes/desktop/page");
const loadKioskHome = () => import("../routes/kiosk/page");

export const ROUTES: readonly RouteDefinition[] = [
  { path: "/", frame: null, load: () => import("../routes/page") },
  { path: "/desktop/", frame: "desktop", load: loadDesktopHome },
  { path: "/desktop/home/", frame: "desktop", load: () => import("../routes/desktop/home/page") },
  { path: "/desktop/robot/", frame: "desktop", load: () => import("../routes/desktop/robot/page") },
  { path: "/desktop/robots/", frame: "desktop", load: loadRedirect, redirectTo: "/desktop/robot/" },
  { path: "/desktop/models/", frame: "desktop", load: () => import("../routes/desktop/models/page") },
  { path: "/desktop/setup/", frame: "desktop", load: () => import("../routes/desktop/setup/page") },
  { path: "/desktop/settings/", frame: "desktop", load: () => import("../routes/desktop/settings/page") },
  { path: "/desktop/settings/developer/", frame: "desktop", load: () => import("../routes/desktop/settings/developer/page") },
  { path: "/desktop/settings/logs/", frame: "desktop", load: () => import("../routes/desktop/settings/logs/page") },
  { path: "/desktop/account/", frame: "desktop", load: () => import("../routes/desktop/account/page") },
  { path: "/desktop/auth/callback/", frame: "desktop", load: () => import("../routes/desktop/auth/callback/page") },
  { path: "/robots/", frame: null, load: loadRedirect, redirectTo: "/desktop/robot/" },
  { path: "/kiosk/", frame: "kiosk", load: loadKioskHome },
  { path: "/kiosk/home/", frame: "kiosk", load: () => import("../routes/kiosk/home/page") },
  { path: "/kiosk/robot/", frame: "kiosk", load: () => import("../routes/kiosk/robot/page") },
  { path: "/kiosk/settings/", frame: "kiosk", load: () => import("../routes/kiosk/settings/page") },
  { path: "/kiosk/settings/developer/", frame: "kiosk", load: () => import("../routes/kiosk/settings/developer/page") },
  { path: "/kiosk/settings/logs/", frame: "kiosk", load: () => import("../routes/kiosk/settings/logs/page") },
  { path: "/kiosk/setup/", frame: "kiosk", load: () => import("../routes/kiosk/setup/page") },
  { path: "/404/", frame: null, load: loadNotFound, notFound: true },
  { path: "/_not-found/", frame: null, load: loadNotFound, notFound: true },
];

export const NOT_FOUND_ROUTE: RouteDefinition = ROUTES.find((route) => route.path === "/_not-found/")!;

const BY_PATH = new Map(ROUTES.map((route) => [route.path, route]));

/** "/desktop/robot", "/desktop/robot/" and "/desktop/robot/index.html" all name one route. */
export function normaliseRoutePath(pathname: string): string {
  let path = pathname;
  try {
    path = decodeURI(path);
  } catch {
    // keep it as it came
  }
  path = path.replace(/\/index\.html$/, "/");
  if (!path.endsWith("/")) path += "/";
  return path.replace(/\/{2,}/g, "/");
}

export function matchRoute(pathname: string): RouteDefinition {
  return BY_PATH.get(normaliseRoutePath(pathname)) ?? NOT_FOUND_ROUTE;
}

const loaded = new Map<RouteDefinition["load"], ComponentType>();

export function loadedPage(route: RouteDefinition): ComponentType | undefined {
  return loaded.get(route.load);
}

export async function loadRoute(route: RouteDefinition): Promise<ComponentType> {
  const known = loaded.get(route.load);
  if (known) return known;
  const module = await route.load();
  loaded.set(route.load, module.default);
  return module.default;
}

export function preloadAllRoutes(): Promise<unknown> {
  return Promise.all(ROUTES.map(loadRoute));
}
