import { useState } from "react";
import {
  calculateBatteryPercent,
  emptyBatteryData,
  getBatteryChargeState,
  getBatteryLevelStep,
  getBatteryStatusSurfaceClasses,
  type BatteryData,
} from "../../../shared/battery";
import { BatteryLevelIcon, BatteryModal } from "../../../shared/components/BatteryModal";

export interface RobotBatteryBadgeProps {
  batteryData?: BatteryData | null;
  robotName?: string;
  variant?: "badge" | "navbar";
}

export function RobotBatteryBadge({ batteryData, robotName = "Robot", variant = "badge" }: RobotBatteryBadgeProps) {
  const [open, setOpen] = useState(false);
  const reading = batteryData ?? emptyBatteryData();
  const percent = calculateBatteryPercent(reading);
  const charging = getBatteryChargeState(reading) === "charging";
  const hasError = typeof reading.error === "string" && reading.error.length > 0;
  const enabled = percent >= 0 || hasError;
  const text = percent < 0 ? "--" : `${percent}%`;
  const colours = enabled ? getBatteryStatusSurfaceClasses(percent) : "border-slate-700 bg-slate-800 text-slate-500";
  const shape =
    variant === "navbar"
      ? "gap-2 rounded-lg border px-3 py-2 text-sm font-semibold"
      : "gap-1.5 rounded-full border px-2.5 py-0.5 text-xs font-semibold";

  return (
    <>
      <button
        type="button"
        disabled={!enabled}
        onClick={() => setOpen(true)}
        aria-label={enabled ? `View ${robotName} battery information` : `${robotName} battery information unavailable`}
        title={enabled ? "View battery details" : "Battery telemetry unavailable"}
        className={`inline-flex items-center transition-colors ${shape} ${colours} ${enabled ? "cursor-pointer hover:brightness-125" : "cursor-not-allowed"}`}
      >
        <BatteryLevelIcon step={getBatteryLevelStep(percent)} charging={charging} className={variant === "navbar" ? "h-5 w-5" : "h-4 w-4"} />
        <span>{variant === "navbar" ? `Battery ${text}` : text}</span>
      </button>
      <BatteryModal
        batteryData={reading}
        isOpen={open}
        onClose={() => setOpen(false)}
        title={`${robotName} battery`}
        subtitle="Live telemetry from the robot over your LAN"
      />
    </>
  );
}
