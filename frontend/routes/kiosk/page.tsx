import { useEffect, useRef } from "react";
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
  return (
    <div className="flex flex-col gap-6 p-8">
      <section className="flex items-center justify-between rounded-2xl border border-slate-700 bg-slate-800/70 p-8">
        <div>
          <h1 className="text-3xl font-bold text-white">Welcome back!</h1>
          <p className="mt-2 text-lg text-slate-300">Here's what's happening with tandrell today.</p>
        </div>
        <div className="text-right">
          <p className="text-sm uppercase tracking-wide text-slate-400">Robot Type</p>
          <p className="text-2xl font-semibold text-white">Tandrell</p>
        </div>
      </section>
      <section className="grid grid-cols-1 gap-6 md:grid-cols-3">
        <div className="relative rounded-2xl border border-slate-700 bg-slate-800/70 p-6" data-testid="home-battery">
          {loaded && percent !== -1 && (
            <span className="absolute right-4 top-4 rounded-full bg-slate-700 px-3 py-1 text-sm text-slate-200">{batteryWord(percent)}</span>
          )}
          <span className={colour}>
            <BatteryLevelIcon step={loaded ? getBatteryLevelStep(percent) : 100} charging={loaded && charging} className="h-10 w-10" />
          </span>
          <p className="mt-4 text-slate-400">Battery Life</p>
          {loaded ? <p className={`text-3xl font-bold ${colour}`}>{percent === -1 ? "Off" : `${percent}%`}</p> : <Placeholder />}
        </div>
        <div className="rounded-2xl border border-slate-700 bg-slate-800/70 p-6">
          <Thermometer className="h-10 w-10 text-orange-400" />
          <p className="mt-4 text-slate-400">Temperature</p>
          {loaded ? <p className="text-3xl font-bold text-white">{info.temperature === "..." ? "N/A" : info.temperature}</p> : <Placeholder />}
        </div>
        <div className="rounded-2xl border border-slate-700 bg-slate-800/70 p-6">
          <Network className="h-10 w-10 text-blue-400" />
          <p className="mt-4 text-slate-400">IP Address</p>
          {loaded ? <p className="font-mono text-2xl font-bold text-white">{shownIpAddress(info.ipAddress)}</p> : <Placeholder width="w-32" />}
        </div>
      </section>
    </div>
  );
}

export default KioskHomePage;
