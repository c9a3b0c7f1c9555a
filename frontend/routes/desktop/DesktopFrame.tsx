import type { ReactNode } from "react";
import { Bot, Cpu, House, Settings } from "lucide-react";
import { LinkButton } from "../../shared/components/LinkButton";
import { ModeGuard } from "../../shared/ModeGuard";
import { queryClient } from "../../shared/query/queryClient";
import { OWNED_ROBOTS_KEY } from "../../shared/query/keys";
import { useRunsInCore } from "../../shared/remoteControl/runsInCore";
import { commandNickname } from "../../shared/remoteControl/runNames";
import type { OwnedRobotWithRelations } from "../../shared/robots/records";
import { usePathname } from "../../shared/router";
import { isNavItemActive } from "../navActive";
import { DesktopHeaderBar } from "./DesktopHeaderBar";

const NAV_ITEMS = [
  { label: "Home", target: "/desktop", icon: House },
  { label: "Robots", target: "/desktop/robot", icon: Bot },
  { label: "AI Models", target: "/desktop/models", icon: Cpu },
] as const;
const SETTINGS_ITEM = { label: "Settings", target: "/desktop/settings", icon: Settings } as const;

function NavItem({ item, pathname }: { item: { label: string; target: string; icon: typeof House }; pathname: string }) {
  const active = isNavItemActive(pathname, item.target, "/desktop");
  const Icon = item.icon;
  return (
    <LinkButton
      href={item.target}
      className={`flex w-full items-center gap-3 rounded-lg px-4 py-3 text-left ${
        active
          ? "bg-gradient-to-r from-red-500/50 via-orange-500/50 to-yellow-500/50 text-white shadow-lg"
          : "text-gray-400 hover:bg-slate-700/50 hover:text-white"
      }`}
    >
      <Icon className="h-5 w-5" />
      <span>{item.label}</span>
    </LinkButton>
  );
}

/** Wraps every /desktop/ page: mode guard, log forwarding, header and side navigation. */
export function DesktopFrame({ children }: { children: ReactNode }) {
  return (
    <ModeGuard mode="desktop">
      <DesktopFrameContent>{children}</DesktopFrameContent>
    </ModeGuard>
  );
}

/** The column of page links; "Settings" is pinned to its foot. */
export function DesktopSideNav({ pathname }: { pathname: string }) {
  return (
    <nav className="flex w-64 flex-col gap-1 border-r border-slate-700 p-4">
      {NAV_ITEMS.map((item) => (
        <NavItem key={item.target} item={item} pathname={pathname} />
      ))}
      <div className="mt-auto">
        <NavItem item={SETTINGS_ITEM} pathname={pathname} />
      </div>
    </nav>
  );
}

// A run taken from the core is shown with the owned robot of its nickname.
function ownedRobotOf(nickname: string): unknown {
  const robots = queryClient.getQueryData<OwnedRobotWithRelations[]>(OWNED_ROBOTS_KEY) ?? [];
  return robots.find((r) => commandNickname(r.nickname) === nickname) ?? null;
}

function DesktopFrameContent({ children }: { children: ReactNode }) {
  const pathname = usePathname();
  // Every page draws the robots' runs from the core, whoever started or stopped them.
  useRunsInCore(ownedRobotOf);
  if (pathname.startsWith("/desktop/setup")) return <div className="flex min-h-screen flex-col">{children}</div>;

  return (
    <div className="flex h-screen flex-col bg-slate-850">
      <DesktopHeaderBar />
      <div className="flex min-h-0 flex-1">
        <DesktopSideNav pathname={pathname} />
        <main className="min-w-0 flex-1 overflow-auto">{children}</main>
      </div>
    </div>
  );
}
