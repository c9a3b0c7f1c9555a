import { useQuery } from "@tanstack/react-query";
import { invokeCommand } from "./commands";
import { queryClient } from "./query/queryClient";
import { APP_MODE_KEY } from "./query/keys";
import { usePathname } from "./router";

/** True under /kiosk, false under /desktop, null elsewhere. */
export function pathModeHint(pathname: string | null | undefined): boolean | null {
  if (!pathname) return null;
  if (pathname.startsWith("/kiosk")) return true;
  if (pathname.startsWith("/desktop")) return false;
  return null;
}

export async function fetchAppMode(): Promise<boolean> {
  const cached = queryClient.getQueryData<boolean>(APP_MODE_KEY);
  if (typeof cached === "boolean") return cached;
  try {
    return Boolean(await invokeCommand("get_app_mode"));
  } catch (error) {
    console.error("Failed to get app mode:", error);
    return pathModeHint(typeof window !== "undefined" ? window.location.pathname : null) ?? false;
  }
}

export function useAppMode(): { isKioskMode: boolean; isLoading: boolean } {
  const hint = pathModeHint(usePathname());
  const query = useQuery({
    queryKey: APP_MODE_KEY,
    queryFn: fetchAppMode,
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
  });
  const fetched = typeof query.data === "boolean" ? query.data : null;
  return {
    isKioskMode: fetched ?? hint ?? false,
    isLoading: fetched === null && hint === null,
  };
}

/** The twin of a path in the other mode, or null when the path already fits the mode. */
export function getAppModeRedirectPath(pathname: string | null | undefined, isKioskMode: boolean): string | null {
  let path = pathname || "/";
  if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
  if (isKioskMode && path.startsWith("/desktop")) return "/kiosk" + path.slice("/desktop".length);
  if (!isKioskMode && path.startsWith("/kiosk")) return "/desktop" + path.slice("/kiosk".length);
  return null;
}
