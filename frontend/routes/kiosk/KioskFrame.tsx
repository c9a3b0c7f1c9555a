import { useEffect, useState, type ReactNode } from "react";
import { Bot, House, RefreshCw, Settings, Wifi } from "lucide-react";
import {
  calculateBatteryPercent,
  getBatteryLevelStep,
  getBatteryStatusSurfaceClasses,
  hasLoadedSystemInfo,
  isBatteryCharging,
  useGetSystemInfo,
} from "../../shared/battery";
import { LOGO_PATH } from "../../shared/components/AppBootScreen";
import { BatteryLevelIcon, BatteryModal } from "../../shared/components/BatteryModal";
import { LinkButton } from "../../shared/components/LinkButton";
import { TOAST_DOCK_HEIGHT_VAR } from "../../shared/notifications";
import { ModeGuard } from "../../shared/ModeGuard";
import { usePathname } from "../../shared/router";
import { isNavItemActive } from "../navActive";
import { useDesktopAppUpdateStatus } from "../../shared/updates";
import { useComebackNotice } from "./comebackNotice";
import { useKioskUpdateStatus } from "./setup/kioskUpdate";
import { shownIpAddress, useSystemInfoPoll } from "./systemInfo";
import { KioskWiFiDialog } from "./wifi/KioskWiFiDialog";

const SYSTEM_INFO_POLL_MS = 10_000;
const IDLE_EXTRA_MS = 250;
const NO_IDLE_WAIT_MS = 750;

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

// The update checks wait until the kiosk is idle, so the first paint is not held up by them.
function useUpdateCheckGate(): boolean {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let idle: number | null = null;
    const w = window as Window & {
      requestIdleCallback?: (cb: () => void) => number;
      cancelIdleCallback?: (id: number) => void;
    };
    if (typeof w.requestIdleCallback === "function") {
      idle = w.requestIdleCallback(() => {
        idle = null;
        timer = setTimeout(() => setOpen(true), IDLE_EXTRA_MS);
      });
    } else {
      timer = setTimeout(() => setOpen(true), NO_IDLE_WAIT_MS);
    }
    return () => {
      if (idle !== null) w.cancelIdleCallback?.(idle);
      if (timer) clearTimeout(timer);
    };
  }, []);
  return open;
}

function KioskTopBar() {
  useSystemInfoPoll(SYSTEM_INFO_POLL_MS);
  const gate = useUpdateCheckGate();
  const kioskUpdate = useKioskUpdateStatus({ enabled: gate });
  const appUpdate = useDesktopAppUpdateStatus({ enabled: gate });
  const { data: systemInfo } = useGetSystemInfo();
  const [wifiOpen, setWifiOpen] = useState(false);
  const [batteryOpen, setBatteryOpen] = useState(false);
  const loaded = hasLoadedSystemInfo(systemInfo);
  const percent = calculateBatteryPercent(systemInfo.batteryData);
  const charging = isBatteryCharging(systemInfo.batteryData);
  const updateAvailable = !!kioskUpdate.data?.lerobotUpdateAvailable || !!appUpdate.data?.updateAvailable;

  return (
    <header className="relative z-40 flex h-16 shrink-0 items-center justify-between gap-3 border-b border-slate-700 px-6">
      <LinkButton href="/kiosk/" className="flex items-center gap-3">
        <img src={LOGO_PATH} alt="Tandrell Logo" width={48} height={48} loading="eager" className="logo-glow" />
        <span className="bg-gradient-to-r from-red-500 via-orange-500 to-yellow-500 bg-clip-text text-xl font-bold text-transparent">
          Tandrell
        </span>
      </LinkButton>
      <div className="flex items-center gap-3">
        {updateAvailable && (
          <LinkButton
            href="/kiosk/setup"
            tooltip="Open kiosk update and repair"
            className="flex items-center gap-2 rounded-lg border border-amber-500/50 bg-amber-500/20 px-4 py-3 font-semibold text-amber-200"
          >
            <RefreshCw className="h-5 w-5" />
            <span className="hidden sm:inline">Update</span>
          </LinkButton>
        )}
        <button
          type="button"
          title="Battery information"
          data-testid="kiosk-battery-button"
          onClick={() => setBatteryOpen(true)}
          className={`flex items-center gap-2 rounded-lg border px-4 py-3 font-semibold ${
            loaded ? getBatteryStatusSurfaceClasses(percent) : "border-slate-600 bg-slate-700/60 text-white"
          }`}
        >
          {loaded ? (
            <>
              <BatteryLevelIcon step={getBatteryLevelStep(percent)} charging={charging} className="h-6 w-6" />
              <span>{percent === -1 ? "Off" : `${percent}%`}</span>
            </>
          ) : (
            <>
              <BatteryLevelIcon step={100} charging={false} className="h-6 w-6" />
              <span className="h-3 w-10 animate-pulse rounded bg-slate-500" />
            </>
          )}
        </button>
        <button
          type="button"
          title="WiFi Settings"
          onClick={() => setWifiOpen(true)}
          className="flex items-center gap-2 rounded-lg border border-slate-600 bg-slate-700/60 px-4 py-2 text-white"
        >
          <Wifi className="h-6 w-6" />
          <span className="hidden flex-col items-start leading-tight sm:flex">
            <span className="text-xs text-slate-400">Wi-Fi</span>
            {loaded ? (
              <span className="max-w-40 truncate font-mono text-sm" data-testid="kiosk-ip-address">{shownIpAddress(systemInfo.ipAddress)}</span>
            ) : (
              <span className="mt-1 h-3 w-24 animate-pulse rounded bg-slate-500" />
            )}
          </span>
        </button>
      </div>
      <BatteryModal batteryData={systemInfo.batteryData} isOpen={batteryOpen} onClose={() => setBatteryOpen(false)} />
      <KioskWiFiDialog isOpen={wifiOpen} onClose={() => setWifiOpen(false)} systemInfo={systemInfo} />
    </header>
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
  useComebackNotice();
  return (
    // The frame ends where the docked notifications begin.
    <div className="kiosk-mode flex flex-col overflow-hidden bg-slate-850" style={{ height: `calc(100vh - var(${TOAST_DOCK_HEIGHT_VAR}, 0px))` }}>
      <KioskTopBar />
      {isSetup ? (
        <main className="min-h-0 flex-1 overflow-y-auto">{children}</main>
      ) : (
        <div className="flex min-h-0 flex-1">
          <nav className="flex w-64 shrink-0 flex-col gap-2 overflow-y-auto border-r border-slate-700 p-4">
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
