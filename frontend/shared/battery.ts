// What every battery indicator shows, computed from a robot's battery reading, and the kiosk's
// system-information cache.
import { useQuery } from "@tanstack/react-query";
import { queryClient } from "./query/queryClient";
import { SYSTEM_INFO_KEY } from "./query/keys";
import type { SystemInfoResult } from "./commands";
import type { BatteryData } from "./records/battery";

export type { BatteryData };

export type BatteryChargeState = "charging" | "discharging" | "idle" | "unknown";
export type BatteryLevelStep = 0 | 25 | 50 | 75 | 100;

export const EMPTY_VOLTAGE = 11.5;
export const FULL_VOLTAGE = 13.6;
const CURRENT_THRESHOLD_A = 0.05;

export function emptyBatteryData(): BatteryData {
  return {
    voltage: -1,
    current_a: -1,
    remaining_capacity_ah: -1,
    max_capacity_ah: -1,
    state_of_charge: -1,
    max_error: -1,
    error: null,
  };
}

/** A reading counts when it is a finite number of at least 0. */
export function isPresent(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0;
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

const clampPercent = (value: number) => Math.min(100, Math.max(0, value));

export function voltagePercent(voltage: number): number {
  return clampPercent(Math.round(((voltage - EMPTY_VOLTAGE) / (FULL_VOLTAGE - EMPTY_VOLTAGE)) * 100));
}

export function calculateBatteryPercent(battery: BatteryData | null | undefined): number {
  if (!battery) return -1;
  const { voltage, state_of_charge: soc, max_error: maxError } = battery;
  const hasVoltage = isPresent(voltage);
  // A gauge that reads 0 above the empty voltage, or one too unsure of itself, is not trusted.
  if ((isPresent(soc) && soc === 0 && hasVoltage && voltage > EMPTY_VOLTAGE) || (isPresent(maxError) && maxError > 80 && hasVoltage)) {
    return voltagePercent(voltage);
  }
  if (isPresent(soc)) return clampPercent(Math.round(soc));
  if (hasVoltage) return voltagePercent(voltage);
  return -1;
}

export function getBatteryChargeState(battery: BatteryData | null | undefined): BatteryChargeState {
  if (!battery) return "unknown";
  const anyReading =
    isPresent(battery.voltage) || isPresent(battery.state_of_charge) || isPresent(battery.remaining_capacity_ah);
  if (!anyReading || !isFiniteNumber(battery.current_a)) return "unknown";
  if (battery.current_a > CURRENT_THRESHOLD_A) return "charging";
  if (battery.current_a < -CURRENT_THRESHOLD_A) return "discharging";
  return "idle";
}

export function isBatteryCharging(battery: BatteryData | null | undefined): boolean {
  return getBatteryChargeState(battery) === "charging";
}

export function getBatteryLevelStep(percent: number): BatteryLevelStep {
  if (!Number.isFinite(percent) || percent < 10) return 0;
  if (percent < 25) return 25;
  if (percent < 50) return 50;
  if (percent < 75) return 75;
  return 100;
}

export function getBatteryStatusSurfaceClasses(percent: number): string {
  if (percent > 75) return "border-green-500/40 bg-green-500/15 text-green-300";
  if (percent >= 10) return "border-slate-600 bg-slate-700/60 text-white";
  return "border-red-500/40 bg-red-500/15 text-red-300";
}

/** Hours until full (charging) or empty (discharging); null when it cannot be told. */
export function getBatteryTimeEstimate(battery: BatteryData | null | undefined): number | null {
  if (!battery) return null;
  const current = Math.abs(battery.current_a);
  if (!Number.isFinite(current) || current < CURRENT_THRESHOLD_A) return null;
  const state = getBatteryChargeState(battery);
  const remaining = battery.remaining_capacity_ah;
  if (state === "discharging" && isPresent(remaining)) return remaining / current;
  if (state === "charging" && isPresent(remaining) && isFiniteNumber(battery.max_capacity_ah) && battery.max_capacity_ah >= remaining) {
    return (battery.max_capacity_ah - remaining) / current;
  }
  return null;
}

/** "1h 45m", "6m", or "Calculating" when there is no usable estimate. */
export function formatBatteryTimeEstimate(hours: number | null): string {
  if (hours === null || !Number.isFinite(hours) || hours < 0) return "Calculating";
  const minutes = Math.round(hours * 60);
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  return `${minutes}m`;
}

// ---- system information (kiosk) ----

export interface SystemInfo {
  ipAddress: string;
  temperature: string;
  batteryData: BatteryData;
}

export type { SystemInfoResult };

export const SYSTEM_INFO_STALE_MS = 10_000;
const PLACEHOLDER_TEXT = "...";

export function placeholderSystemInfo(): SystemInfo {
  return { ipAddress: PLACEHOLDER_TEXT, temperature: PLACEHOLDER_TEXT, batteryData: emptyBatteryData() };
}

export function systemInfoFromResult(result: SystemInfoResult): SystemInfo {
  return { ipAddress: result.ip_address, temperature: result.temperature, batteryData: result.battery_data };
}

export function hasLoadedSystemInfo(info: SystemInfo | null | undefined): boolean {
  if (!info) return false;
  const battery = info.batteryData;
  if (battery && (isPresent(battery.voltage) || isPresent(battery.state_of_charge))) return true;
  if (battery && typeof battery.error === "string" && battery.error.trim().length > 0) return true;
  if (typeof info.ipAddress === "string" && info.ipAddress !== PLACEHOLDER_TEXT) return true;
  return typeof info.temperature === "string" && info.temperature !== PLACEHOLDER_TEXT;
}

export function useGetSystemInfo() {
  return useQuery<SystemInfo>({
    queryKey: SYSTEM_INFO_KEY,
    queryFn: () => queryClient.getQueryData<SystemInfo>(SYSTEM_INFO_KEY) ?? placeholderSystemInfo(),
    initialData: placeholderSystemInfo,
    initialDataUpdatedAt: 0,
    staleTime: SYSTEM_INFO_STALE_MS,
  });
}

export function setSystemInfo(info: SystemInfo): void {
  queryClient.setQueryData(SYSTEM_INFO_KEY, info);
}
