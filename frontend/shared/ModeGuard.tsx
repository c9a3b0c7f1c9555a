import { useEffect, type ReactNode } from "react";
import { getAppModeRedirectPath, useAppMode } from "./appMode";
import { AppBootScreen } from "./components/AppBootScreen";
import { initFrontendLogger } from "./logger";
import { safeNavigate } from "./navigation";
import { usePathname, useRouter } from "./router";

export type FrameMode = "desktop" | "kiosk";

const MESSAGES: Record<FrameMode, { loading: string; leaving: string }> = {
  desktop: { loading: "Preparing desktop controls...", leaving: "Switching to kiosk mode..." },
  kiosk: { loading: "Preparing kiosk controls...", leaving: "Switching to desktop mode..." },
};

/**
 * What both frames do before showing a page: forward the console to the core's log, wait
 * for the application mode, and move a page of the other mode to its twin.
 */
export function ModeGuard({ mode, children }: { mode: FrameMode; children: ReactNode }) {
  const { isKioskMode, isLoading } = useAppMode();
  const pathname = usePathname();
  const router = useRouter();
  const wrongMode = isKioskMode !== (mode === "kiosk");

  useEffect(() => {
    initFrontendLogger();
  }, []);

  useEffect(() => {
    if (isLoading || !wrongMode) return;
    safeNavigate(router, getAppModeRedirectPath(pathname, isKioskMode) ?? (isKioskMode ? "/kiosk/" : "/desktop/"));
  }, [isKioskMode, isLoading, wrongMode, pathname, router]);

  if (isLoading) return <AppBootScreen message={MESSAGES[mode].loading} />;
  if (wrongMode) return <AppBootScreen message={MESSAGES[mode].leaving} />;
  return <>{children}</>;
}
