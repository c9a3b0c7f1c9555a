import { useEffect, useRef, type ReactNode } from "react";
import { Network, Thermometer } from "lucide-react";
import { isInShell } from "../../shared/bridge";
import { invokeCommand } from "../../shared/commands";
import {
  calculateBatteryPercent,
  getBatteryLevelStep,
  hasLoadedSystemInfo,
  isBatteryCharging,
  useGetSystemInfo,
} from "../../shared/battery";
import { BatteryLevelIcon } from "../../shared/components/BatteryModal";
import { shownIpAddress } from "./systemInfo";

function Placeholder({ width = "w-20" }: { width?: string }) {
  return <span className={`block h-6 ${width} animate-pulse rounded bg-slate-600`} />;
}

function batteryColour(percent: number): string {
  if (percent > 75) return "text-green-400";
  if (percent >= 10) return "text-white";
  return "text-red-400";
}

function batteryWord(percent: number): string {
  if (percent > 50) return "Good";
  if (percent > 20) return "Low";
  return "Critical";
}

function HomeTile({ icon, label, corner = null, testId, children }: {
  icon: ReactNode;
  label: string;
  corner?: string | null;
  testId?: string;
  children: ReactNode;
}) {
  return (
    <div
      className="relative flex items-center gap-5 rounded-2xl border border-slate-700 bg-slate-800/70 p-6 @4xl:flex-col @4xl:items-start @4xl:gap-4"
      data-testid={testId}
    >
      {corner && <span className="absolute right-4 top-4 rounded-full bg-slate-700 px-3 py-1 text-sm text-slate-200">{corner}</span>}
      <span className="flex shrink-0">{icon}</span>
      <div className="min-w-0">
        <p className="text-slate-400">{label}</p>
        {children}
      </div>
    </div>
  );
}

export function KioskHomePage() {
  const { data: info } = useGetSystemInfo();
  const loaded = hasLoadedSystemInfo(info);
  const percent = calculateBatteryPercent(info.batteryData);
  const charging = isBatteryCharging(info.batteryData);
  const pairing = useRef<unknown>(null);

  useEffect(() => {
    if (!isInShell()) return;
    // The kiosk runtime brings its pairing up to date on this call; nothing of it is shown.
    invokeCommand("get_kiosk_cloud_pairing_status")
      .then((result) => {
        pairing.current = result;
      })
      .catch((error) => console.error("Failed to get cloud pairing info:", error));
  }, []);

  const colour = loaded ? batteryColour(percent) : "text-white";
  // The page is its own size container: the side navigation takes a fixed part of the screen,
  // so the room left for the tiles decides, not the screen's width. Without room for three in
  // a row (the robot's 800 and 1024 pixel wide screens) they stack, each a row of icon and value.
  return (
    <div className="@container flex flex-col gap-6 p-8">
      <section className="flex flex-wrap items-center justify-between gap-4 rounded-2xl border border-slate-700 bg-slate-800/70 p-8">
        <div>
          <h1 className="text-3xl font-bold text-white">Welcome back!</h1>
          <p className="mt-2 text-lg text-slate-300">Here's what's happening with tandrell today.</p>
        </div>
        <div className="text-right">
          <p className="text-sm uppercase tracking-wide text-slate-400">Robot Type</p>
          <p className="text-2xl font-semibold text-white">Tandrell</p>
        </div>
      </section>
      <section className="grid grid-cols-1 gap-6 @4xl:grid-cols-3" data-testid="home-tiles">
        <HomeTile
          testId="home-battery"
          icon={
            <span className={colour}>
              <BatteryLevelIcon step={loaded ? getBatteryLevelStep(percent) : 100} charging={loaded && charging} className="h-10 w-10" />
            </span>
          }
          label="Battery Life"
          corner={loaded && percent !== -1 ? batteryWord(percent) : null}
        >
          {loaded ? <p className={`text-3xl font-bold ${colour}`}>{percent === -1 ? "Off" : `${percent}%`}</p> : <Placeholder />}
        </HomeTile>
        <HomeTile icon={<Thermometer className="h-10 w-10 text-orange-400" />} label="Temperature">
          {loaded ? <p className="text-3xl font-bold text-white wrap-anywhere">{info.temperature === "..." ? "N/A" : info.temperature}</p> : <Placeholder />}
        </HomeTile>
        <HomeTile icon={<Network className="h-10 w-10 text-blue-400" />} label="IP Address">
          {loaded ? <p className="font-mono text-2xl font-bold text-white wrap-anywhere">{shownIpAddress(info.ipAddress)}</p> : <Placeholder width="w-32" />}
        </HomeTile>
      </section>
    </div>
  );
}

export default KioskHomePage;
