// The figure a setup page shows while an operation runs. The core's percent tables
// (src/services/setup/setup_percents.json, compiled into the core and read by this build) are
// the one source: the polled record carries the core's figure, and a row with `creepMs` marks
// a long step that reports nothing for a long time, during which the figure creeps from the
// step's start by `creepRise` points per `creepMs` instead of standing still, never reaching
// the step's end. Each page climbs at its own rate, so the rise is the row's, not the span.

export interface SetupPercentRow {
  action?: string;
  step: string;
  started?: number;
  success?: number;
  creepMs?: number;
  creepRise?: number;
}

export interface SetupPercentTables {
  desktop: SetupPercentRow[];
  kiosk: SetupPercentRow[];
}

declare const __STUDIO_SETUP_PERCENTS__: SetupPercentTables;

export const SETUP_PERCENTS: SetupPercentTables = __STUDIO_SETUP_PERCENTS__;

/** The desktop table holds one row per step for every action; the kiosk table one per action. */
export type SetupPercentTable = keyof SetupPercentTables;

export interface PolledSetupProgress {
  running: boolean;
  action?: string | null;
  step?: string | null;
  percent: number;
  stepStartedAt?: number | null;
}

function creepingRow(table: SetupPercentTable, action: string | null | undefined, step: string | null | undefined) {
  const row = SETUP_PERCENTS[table].find((r) => r.step === step && (r.action === undefined || r.action === action));
  if (!row || row.creepMs === undefined || row.creepRise === undefined || row.started === undefined || row.success === undefined) {
    return null;
  }
  return { floor: row.started, ceiling: row.success - 1, span: row.creepMs, rise: row.creepRise };
}

export function shownPercent(
  table: SetupPercentTable,
  progress: PolledSetupProgress | null | undefined,
  now: number,
): number {
  if (!progress?.running) return 0;
  const creep = creepingRow(table, progress.action, progress.step);
  if (!creep || typeof progress.stepStartedAt !== "number") return progress.percent;
  const elapsed = Math.max(0, now - progress.stepStartedAt);
  const crept = creep.floor + Math.trunc((elapsed / creep.span) * creep.rise);
  return Math.min(creep.ceiling, Math.max(progress.percent, crept));
}
