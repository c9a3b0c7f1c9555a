import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

/** The client-side router the pages navigate with. */
export interface AppRouter {
  push(href: string): void;
  replace(href: string): void;
}

export interface RouterLocation {
  pathname: string;
  search: string;
  hash: string;
}

interface RouterValue {
  router: AppRouter;
  location: RouterLocation;
}

const RouterContext = createContext<RouterValue | null>(null);

function readWindowLocation(): RouterLocation {
  const { pathname, search, hash } = window.location;
  return { pathname, search, hash };
}

const LOCATION_CHANGE_EVENT = "studio:locationchange";

function notifyLocationChange() {
  window.dispatchEvent(new Event(LOCATION_CHANGE_EVENT));
}

const browserRouter: AppRouter = {
  push(href) {
    window.history.pushState(null, "", href);
    notifyLocationChange();
  },
  replace(href) {
    window.history.replaceState(null, "", href);
    notifyLocationChange();
  },
};

/** Follows the window's history; used in the real page. */
export function BrowserRouterProvider({ children }: { children: ReactNode }) {
  const [location, setLocation] = useState<RouterLocation>(readWindowLocation);
  useEffect(() => {
    const update = () => setLocation(readWindowLocation());
    window.addEventListener("popstate", update);
    window.addEventListener("hashchange", update);
    window.addEventListener(LOCATION_CHANGE_EVENT, update);
    update();
    return () => {
      window.removeEventListener("popstate", update);
      window.removeEventListener("hashchange", update);
      window.removeEventListener(LOCATION_CHANGE_EVENT, update);
    };
  }, []);
  const value = useMemo(() => ({ router: browserRouter, location }), [location]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

const staticRouter: AppRouter = { push() {}, replace() {} };

/** A fixed location, for pre-rendering a route. */
export function StaticRouterProvider({ pathname, children }: { pathname: string; children: ReactNode }) {
  const value = useMemo(() => ({ router: staticRouter, location: { pathname, search: "", hash: "" } }), [pathname]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

function useRouterValue(): RouterValue {
  const value = useContext(RouterContext);
  if (!value) throw new Error("The router is used outside its provider.");
  return value;
}

export function useRouter(): AppRouter {
  return useRouterValue().router;
}

export function useLocation(): RouterLocation {
  return useRouterValue().location;
}

export function usePathname(): string {
  return useRouterValue().location.pathname;
}
