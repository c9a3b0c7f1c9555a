import type { ReactNode } from "react";
import { useAppMode } from "./appMode";
import { KeyboardPanel } from "./keyboard/KeyboardPanel";
import { NotificationArea } from "./notifications";
import { usePathname } from "./router";

export function DesktopLayout({ children }: { children: ReactNode }) {
  return (
    <>
      {children}
      <NotificationArea />
    </>
  );
}

function KioskKeyboard() {
  const { isKioskMode } = useAppMode();
  return isKioskMode ? <KeyboardPanel /> : null;
}

export function KioskLayout({ children }: { children: ReactNode }) {
  return (
    <>
      {children}
      <KioskKeyboard />
      <NotificationArea docked />
    </>
  );
}

export function MainLayout({ children }: { children: ReactNode }) {
  const pathname = usePathname();
  return pathname.startsWith("/kiosk") ? <KioskLayout>{children}</KioskLayout> : <DesktopLayout>{children}</DesktopLayout>;
}
