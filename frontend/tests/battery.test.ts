import { describe, expect, it } from "vitest";
import {
  calculateBatteryPercent,
  emptyBatteryData,
  formatBatteryTimeEstimate,
  getBatteryChargeState,
  getBatteryLevelStep,
  getBatteryStatusSurfaceClasses,
  getBatteryTimeEstimate,
  hasLoadedSystemInfo,
  placeholderSystemInfo,
  type BatteryData,
} from "../shared/battery";
import { formatCurrent, formatPower, formatVoltage } from "../shared/components/BatteryModal";

const reading = (fields: Partial<BatteryData>): BatteryData => ({ ...emptyBatteryData(), ...fields });

describe("battery percent", () => {
  it.each([
    ["gauge 0 above the empty voltage falls back to the voltage", { state_of_charge: 0, voltage: 12.4 }, 43],
    ["gauge 0 below the empty voltage", { state_of_charge: 0, voltage: 11.2 }, 0],
    ["an unsure gauge gives way to the voltage", { max_error: 90, state_of_charge: 60, voltage: 13.0 }, 71],
    ["gauge above 100 is clamped", { state_of_charge: 104 }, 100],
    ["gauge rounds halves up", { state_of_charge: 42.5, voltage: 12 }, 43],
    ["voltage above full without a gauge", { voltage: 14.2 }, 100],
    ["voltage only", { voltage: 11.5 }, 0],
    ["a trusted gauge wins over the voltage", { state_of_charge: 20, voltage: 13.6, max_error: 80 }, 20],
    ["nothing known", {}, -1],
    ["not finite", { voltage: Number.NaN, state_of_charge: Number.POSITIVE_INFINITY }, -1],
  ])("%s", (_name, fields, expected) => {
    expect(calculateBatteryPercent(reading(fields))).toBe(expected);
  });
});

describe("charge state and time estimate", () => {
  it.each([
    [{ voltage: 12, current_a: 0.05 }, "idle"],
    [{ voltage: 12, current_a: 0.051 }, "charging"],
    [{ voltage: 12, current_a: -0.051 }, "discharging"],
    [{ remaining_capacity_ah: 1, current_a: -2 }, "discharging"],
    [{ current_a: 3 }, "unknown"],
    [{ voltage: 12, current_a: Number.NaN }, "unknown"],
  ] as const)("%o is %s", (fields, state) => {
    expect(getBatteryChargeState(reading(fields))).toBe(state);
  });

  it.each([
    ["discharging, 3.5 Ah at 2 A", { voltage: 12, current_a: -2, remaining_capacity_ah: 3.5 }, "1h 45m"],
    ["discharging, 0.2 Ah at 2 A", { voltage: 12, current_a: -2, remaining_capacity_ah: 0.2 }, "6m"],
    ["charging to full", { voltage: 12, current_a: 1, remaining_capacity_ah: 1, max_capacity_ah: 3 }, "2h 0m"],
    ["charging with full below remaining", { voltage: 12, current_a: 1, remaining_capacity_ah: 3, max_capacity_ah: 2 }, "Calculating"],
    ["idle", { voltage: 12, current_a: 0.01, remaining_capacity_ah: 3 }, "Calculating"],
    ["no remaining capacity", { voltage: 12, current_a: -2 }, "Calculating"],
  ])("%s", (_name, fields, text) => {
    expect(formatBatteryTimeEstimate(getBatteryTimeEstimate(reading(fields)))).toBe(text);
  });
});

describe("level step and colours", () => {
  it.each([
    [-1, 0, "red"],
    [9, 0, "red"],
    [10, 25, "slate"],
    [24, 25, "slate"],
    [25, 50, "slate"],
    [74, 75, "slate"],
    [75, 100, "slate"],
    [76, 100, "green"],
    [Number.NaN, 0, "red"],
  ])("%d%% is step %d in %s", (percent, step, colour) => {
    expect(getBatteryLevelStep(percent)).toBe(step);
    if (!Number.isNaN(percent)) expect(getBatteryStatusSurfaceClasses(percent)).toContain(colour);
  });
});

describe("dialog readings", () => {
  it("formats present values and says Unavailable for the rest", () => {
    const live = reading({ voltage: 12.345, current_a: 1.5, state_of_charge: 50 });
    expect([formatVoltage(live), formatCurrent(live), formatPower(live)]).toEqual(["12.35 V", "+1.50 A", "18.52 W"]);
    const draining = reading({ voltage: 12, current_a: -1.25 });
    expect([formatCurrent(draining), formatPower(draining)]).toEqual(["-1.25 A", "15.00 W"]);
    const none = emptyBatteryData();
    expect([formatVoltage(none), formatCurrent(none), formatPower(none)]).toEqual(["Unavailable", "Unavailable", "Unavailable"]);
  });
});

describe("system information loaded", () => {
  it.each([
    ["nothing", null, false],
    ["the placeholder", placeholderSystemInfo(), false],
    ["an error text only", { ...placeholderSystemInfo(), batteryData: reading({ error: "gauge offline" }) }, true],
    ["a blank error text", { ...placeholderSystemInfo(), batteryData: reading({ error: "  " }) }, false],
    ["an address", { ...placeholderSystemInfo(), ipAddress: "10.0.0.2" }, true],
    ["a temperature", { ...placeholderSystemInfo(), temperature: "41 C" }, true],
    ["a voltage", { ...placeholderSystemInfo(), batteryData: reading({ voltage: 12 }) }, true],
  ])("%s", (_name, info, loaded) => {
    expect(hasLoadedSystemInfo(info)).toBe(loaded);
  });
});
