import type { ReactNode } from "react";
import { Bot, House, Settings } from "lucide-react";
import { LOGO_PATH } from "../../shared/components/AppBootScreen";
import { LinkButton } from "../../shared/components/LinkButton";
import { ModeGuard } from "../../shared/ModeGuard";
import { usePathname } from "../../shared/router";
import { isNavItemActive } from "../navActive";

const TOP_ITEMS = [
  { label: "Home", target: "/kiosk/", icon: House },
  { label: "Robot", target: "/kiosk/robot/", icon: Bot },
] as const;
const SETTINGS_ITEM = { label: "Settings", target: "/kiosk/settings/", icon: Settings } as const;

function NavItem({ item, pathname }: { item: { label: string; target: string; icon: typeof House }; pathname: string }) {
  const active = isNavItemActive(pathname, item.target, "/kiosk/");
  const Icon = item.icon;
  return (
    <LinkButton
      href={item.target}
      className={`flex w-full items-center gap-3 rounded-lg px-4 py-4 text-left text-lg ${
        active
          ? "bg-gradient-to-r from-red-500/50 via-orange-500/50 to-yellow-500/50 text-white"
          : "text-slate-300 hover:bg-slate-700/60"
      }`}
    >
      <Icon className="h-6 w-6" />
      <span>{item.label}</span>
    </LinkButton>
  );
}

/** Wraps every /kiosk/ page: mode guard, log forwarding, top bar and side navigation. */
export function KioskFrame({ children }: { children: ReactNode }) {
  return (
    <ModeGuard mode="kiosk">
      <KioskFrameContent>{children}</KioskFrameContent>
    </ModeGuard>
  );
}

function KioskFrameContent({ children }: { children: ReactNode }) {
  const pathname = usePathname();

  const isSetup = pathname.startsWith("/kiosk/setup");
  return (
    <div className="kiosk-mode flex h-screen flex-col overflow-hidden bg-slate-850">
      <header className="flex h-16 shrink-0 items-center gap-3 border-b border-slate-700 px-6">
        <LinkButton href="/kiosk/" className="flex items-center gap-3">
          <img src={LOGO_PATH} alt="Tandrell Logo" width={48} height={48} className="logo-glow" />
          <span className="bg-gradient-to-r from-red-500 via-orange-500 to-yellow-500 bg-clip-text text-xl font-bold text-transparent">
            Tandrell
          </span>
        </LinkButton>
      </header>
      {isSetup ? (
        <main className="min-h-0 flex-1 overflow-y-auto">{children}</main>
      ) : (
        <div className="flex min-h-0 flex-1">
          <nav className="flex w-64 flex-col gap-2 border-r border-slate-700 p-4">
            {TOP_ITEMS.map((item) => (
              <NavItem key={item.target} item={item} pathname={pathname} />
            ))}
            <div className="mt-auto">
              <NavItem item={SETTINGS_ITEM} pathname={pathname} />
            </div>
          </nav>
          <main className="min-w-0 flex-1 overflow-y-auto overflow-x-hidden">{children}</main>
        </div>
      )}
    </div>
  );
}
