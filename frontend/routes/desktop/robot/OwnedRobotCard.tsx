import { useEffect, useRef, useState } from "react";
import { EllipsisVertical } from "lucide-react";
import { safeNavigate } from "../../../shared/navigation";
import { useRouter } from "../../../shared/router";
import { useGetRemoteConfig, useLanRobotDiscovery } from "../../../shared/robots/queries";
import { findDiscoveredHost } from "./lanRobots";
import { RobotBatteryBadge } from "./RobotBatteryBadge";

export interface RobotListEntry {
  id: string;
  name: string;
  nickname: string;
  robotType: string;
}

export function robotTypeLabel(robotType: string): string {
  if (!robotType || robotType === "Unknown") return "Tandrell";
  return robotType.charAt(0).toUpperCase() + robotType.slice(1);
}

export function OwnedRobotCard({
  entry,
  removing,
  onRemove,
}: {
  entry: RobotListEntry;
  removing: boolean;
  onRemove: (entry: RobotListEntry) => void;
}) {
  const router = useRouter();
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const { data: config } = useGetRemoteConfig(entry.nickname);
  const { data: discovery } = useLanRobotDiscovery(entry.nickname.length > 0);

  // Only the stored address counts: a discovered host is tied to a robot when the operator
  // picks it in the discovery dialog, never by a nickname that happens to match.
  const address = (config?.remote_ip ?? "").trim();
  const host = findDiscoveredHost(discovery, address);
  const online = host !== null;
  const displayName = entry.nickname || entry.name || "Robot";

  useEffect(() => {
    if (!menuOpen) return;
    const onPointerDown = (event: PointerEvent) => {
      if (menuRef.current && !menuRef.current.contains(event.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown);
    return () => document.removeEventListener("pointerdown", onPointerDown);
  }, [menuOpen]);

  return (
    <div className="flex flex-col gap-4 rounded-xl border border-slate-700 bg-slate-800/80 p-5 shadow-lg" data-testid="owned-robot-card" data-nickname={entry.nickname}>
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <h3 className="truncate text-lg font-semibold text-white">{displayName}</h3>
          <p className="text-sm text-slate-400">{robotTypeLabel(entry.robotType)}</p>
        </div>
        <div className="relative" ref={menuRef}>
          <button
            type="button"
            aria-label="Robot settings"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((open) => !open)}
            className="flex h-8 w-8 items-center justify-center rounded-md border border-slate-600 text-slate-300 transition-colors hover:bg-slate-700 hover:text-white"
          >
            <EllipsisVertical className="h-4 w-4" aria-hidden="true" />
          </button>
          {menuOpen && (
            <div role="menu" className="absolute right-0 z-10 mt-1 w-36 rounded-lg border border-slate-700 bg-slate-900 py-1 shadow-xl">
              <button
                type="button"
                role="menuitem"
                disabled={removing}
                onClick={() => {
                  setMenuOpen(false);
                  onRemove(entry);
                }}
                className="w-full px-3 py-2 text-left text-sm text-red-400 transition-colors hover:bg-red-500/10 disabled:opacity-50"
              >
                {removing ? "Removing..." : "Remove"}
              </button>
            </div>
          )}
        </div>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-mono text-sm text-slate-200" data-testid="robot-address">
          {address || "IP not configured"}
        </span>
        <span
          className={`rounded-full border px-2 py-0.5 text-xs font-semibold ${
            online ? "border-green-500/40 bg-green-500/15 text-green-300" : "border-rose-500/40 bg-rose-500/15 text-rose-300"
          }`}
        >
          {online ? "Online" : "Offline"}
        </span>
        {online && <RobotBatteryBadge batteryData={host.batteryData} robotName={displayName} />}
      </div>
      <button
        type="button"
        onClick={() => safeNavigate(router, `/desktop/robot?id=${encodeURIComponent(entry.id)}`)}
        className="mt-auto w-full rounded-lg bg-gradient-to-r from-orange-500 to-yellow-500 px-4 py-2 font-semibold text-slate-900 transition-opacity hover:opacity-90"
      >
        Manage Robot
      </button>
    </div>
  );
}
