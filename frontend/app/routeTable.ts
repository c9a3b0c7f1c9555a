import type { ComponentType, ReactNode } from "react";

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

type FrameComponent = ComponentType<{ children: ReactNode }>;

// Each mode's frame is a chunk of its own, loaded with the first page that sits in it, so the
// start page and the other mode's pages never load it.
const FRAME_LOADERS: Record<Exclude<RouteFrame, null>, () => Promise<FrameComponent>> = {
  desktop: () => import("../routes/desktop/DesktopFrame").then((m) => m.DesktopFrame),
  kiosk: () => import("../routes/kiosk/KioskFrame").then((m) => m.KioskFrame),
};

const loaded = new Map<RouteDefinition["load"], ComponentType>();
const loadedFrames = new Map<RouteFrame, FrameComponent>();

/** The route's page once it and its frame have loaded. */
export function loadedPage(route: RouteDefinition): ComponentType | undefined {
  if (route.frame && !loadedFrames.has(route.frame)) return undefined;
  return loaded.get(route.load);
}

export function loadedFrame(frame: RouteFrame): FrameComponent | undefined {
  return loadedFrames.get(frame);
}

/** Loads the route's page and its frame: its own code and what it shares, nothing else. */
export async function loadRoute(route: RouteDefinition): Promise<ComponentType> {
  const { frame } = route;
  const [page, chrome] = await Promise.all([
    loaded.get(route.load) ?? route.load().then((module) => module.default),
    frame ? (loadedFrames.get(frame) ?? FRAME_LOADERS[frame]()) : undefined,
  ]);
  loaded.set(route.load, page);
  if (frame && chrome) loadedFrames.set(frame, chrome);
  return page;
}

/** Every route's code at once: for the pre-render step, which renders them all. */
export function loadAllRoutes(): Promise<unknown> {
  return Promise.all(ROUTES.map(loadRoute));
}
