import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import {
  AlertTriangle,
  BatteryFull,
  Clock,
  Gauge,
  Plug,
  X,
  Zap,
} from "lucide-react";
import {
  calculateBatteryPercent,
  formatBatteryTimeEstimate,
  getBatteryChargeState,
  getBatteryTimeEstimate,
  isPresent,
  type BatteryData,
  type BatteryLevelStep,
} from "../battery";

/** A battery drawn filled to its level step, with the amber bolt while charging. */
export function BatteryLevelIcon({ step, charging, className = "h-5 w-5" }: { step: BatteryLevelStep; charging: boolean; className?: string }) {
  const innerWidth = (14 * step) / 100;
  return (
    <span className="relative inline-flex" data-battery-step={step}>
      <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" className={className} aria-hidden="true">
        <rect x="2" y="7" width="18" height="10" rx="2" />
        <line x1="22" y1="11" x2="22" y2="13" />
        {innerWidth > 0 && <rect x="4" y="9" width={innerWidth} height="6" rx="0.5" fill="currentColor" stroke="none" />}
      </svg>
      {charging && <Zap className="absolute -right-1.5 -top-1.5 h-3 w-3 fill-amber-400 text-amber-400" aria-label="Charging" />}
    </span>
  );
}

const fixed = (value: number, digits: number) => value.toFixed(digits);

export function formatVoltage(battery: BatteryData): string {
  return isPresent(battery.voltage) ? `${fixed(battery.voltage, 2)} V` : "Unavailable";
}

export function formatCurrent(battery: BatteryData): string {
  if (getBatteryChargeState(battery) === "unknown" || !Number.isFinite(battery.current_a)) return "Unavailable";
  return `${battery.current_a > 0 ? "+" : ""}${fixed(battery.current_a, 2)} A`;
}

export function formatPower(battery: BatteryData): string {
  if (!isPresent(battery.voltage) || !Number.isFinite(battery.current_a)) return "Unavailable";
  return `${fixed(Math.abs(battery.voltage * battery.current_a), 2)} W`;
}

const CHIPS = {
  charging: { text: "Charging", className: "bg-amber-500/20 text-amber-300 border-amber-500/40" },
  discharging: { text: "On battery", className: "bg-blue-500/20 text-blue-300 border-blue-500/40" },
  idle: { text: "Idle", className: "bg-slate-600/40 text-slate-200 border-slate-500/40" },
  unknown: { text: "Unavailable", className: "bg-slate-600/40 text-slate-300 border-slate-500/40" },
} as const;

function Tile({ icon, label, value }: { icon: ReactNode; label: string; value: string }) {
  return (
    <div className="rounded-lg border border-slate-700 bg-slate-900/60 p-3">
      <div className="flex items-center gap-2 text-xs font-semibold uppercase tracking-wide text-slate-400">
        {icon}
        {label}
      </div>
      <div className="mt-1 text-lg font-semibold text-white">{value}</div>
    </div>
  );
}

function Reading({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex items-center justify-between text-sm">
      <span className="text-slate-400">{label}</span>
      <span className="font-medium text-white">{value}</span>
    </div>
  );
}

export interface BatteryModalProps {
  batteryData: BatteryData;
  isOpen: boolean;
  onClose: () => void;
  title?: string;
  subtitle?: string;
}

export function BatteryModal({
  batteryData,
  isOpen,
  onClose,
  title = "Battery",
  subtitle = "Live power and capacity information",
}: BatteryModalProps) {
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);

  useEffect(() => {
    if (!isOpen) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [isOpen, onClose]);

  if (!mounted || !isOpen) return null;

  const percent = calculateBatteryPercent(batteryData);
  const state = getBatteryChargeState(batteryData);
  const chip = CHIPS[state];
  const error = typeof batteryData.error === "string" ? batteryData.error.trim() : "";
  const timeLabel = state === "charging" ? "Until full" : state === "discharging" ? "Time left" : "Time estimate";
  const capacity = (value: number) => (isPresent(value) ? `${fixed(value, 2)} Ah` : "Unavailable");

  const onBackdropClick = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };

  return createPortal(
    <div
      className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60 p-4 backdrop-blur-sm"
      onClick={onBackdropClick}
      data-testid="battery-modal-backdrop"
    >
      <div role="dialog" aria-modal="true" aria-label={title} className="w-full max-w-lg rounded-xl border border-slate-700 bg-slate-800 p-6 shadow-2xl">
        <div className="flex items-start gap-3">
          <div className="rounded-lg bg-green-500/15 p-2 text-green-400">
            <BatteryFull className="h-6 w-6" aria-hidden="true" />
          </div>
          <div className="min-w-0 flex-1">
            <h2 className="text-lg font-bold text-white">{title}</h2>
            <p className="text-sm text-slate-400">{subtitle}</p>
          </div>
          <button
            type="button"
            aria-label="Close battery information"
            onClick={onClose}
            className="rounded-md p-1 text-gray-400 transition-colors hover:bg-white/10 hover:text-white"
          >
            <X className="h-5 w-5" />
          </button>
        </div>

        {error.length > 0 && (
          <div className="mt-4 flex items-start gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3 text-sm text-amber-200">
            <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden="true" />
            <span>{error}</span>
          </div>
        )}

        <div className="mt-4 rounded-lg border border-slate-700 bg-slate-900/60 p-4">
          <div className="flex items-center justify-between">
            <div>
              <div className="text-sm text-slate-400">Charge level</div>
              <div className="text-3xl font-bold text-white" data-testid="battery-modal-percent">
                {percent < 0 ? "--" : `${percent}%`}
              </div>
            </div>
            <span className={`rounded-full border px-3 py-1 text-xs font-semibold ${chip.className}`}>{chip.text}</span>
          </div>
          <div className="mt-3 h-2 overflow-hidden rounded-full bg-slate-700">
            <div
              className={`h-full rounded-full transition-[width] duration-500 ${percent < 10 ? "bg-red-500" : "bg-green-500"}`}
              style={{ width: `${Math.max(0, percent)}%` }}
            />
          </div>
        </div>

        <div className="mt-4 grid grid-cols-2 gap-3">
          <Tile icon={<Zap className="h-4 w-4" aria-hidden="true" />} label="Voltage" value={formatVoltage(batteryData)} />
          <Tile icon={<Plug className="h-4 w-4" aria-hidden="true" />} label="Current" value={formatCurrent(batteryData)} />
          <Tile
            icon={<Clock className="h-4 w-4" aria-hidden="true" />}
            label={timeLabel}
            value={formatBatteryTimeEstimate(getBatteryTimeEstimate(batteryData))}
          />
          <Tile icon={<Gauge className="h-4 w-4" aria-hidden="true" />} label="Power" value={formatPower(batteryData)} />
        </div>

        <div className="mt-4 flex flex-col gap-2 border-t border-slate-700 pt-4">
          <Reading label="Remaining capacity" value={capacity(batteryData.remaining_capacity_ah)} />
          <Reading label="Full capacity" value={capacity(batteryData.max_capacity_ah)} />
          <Reading
            label="Gauge state of charge"
            value={isPresent(batteryData.state_of_charge) ? `${fixed(batteryData.state_of_charge, 0)} %` : "Unavailable"}
          />
          <Reading
            label="Gauge uncertainty"
            value={isPresent(batteryData.max_error) ? `+/-${fixed(batteryData.max_error, 0)}%` : "Unavailable"}
          />
        </div>
      </div>
    </div>,
    document.body,
  );
}
