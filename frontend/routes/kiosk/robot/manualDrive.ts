// The drive keys as the touch screen holds them: every key has a list of holders (a latched
// button, a speed pulse); a key is down while anyone holds it. The controller sends the set of
// pressed keys on every change and, while a motion key is down, every 100 ms.

export const DRIVE_KEYS = ["w", "a", "s", "d", "z", "x", "q", "e", "r", "f"] as const;
export type DriveKey = (typeof DRIVE_KEYS)[number];
const MOTION_KEYS: ReadonlySet<DriveKey> = new Set(["w", "a", "s", "d", "z", "x", "q", "e"]);

export const REPEAT_MS = 100;
/** A key set the core reads this long after it was made drives nothing (the studio hung). */
export const STALE_KEY_INPUT_MS = 1000;
export const PULSE_SPACING_MS = 140;
export const PULSE_LENGTH_MS = 180;

export type Holders = Record<DriveKey, readonly string[]>;
export type SpeedLevel = 0 | 1 | 2;

export interface MotionButton {
  id: string;
  label: string;
  keys: readonly DriveKey[];
}

export const MOTION_BUTTONS: readonly MotionButton[] = [
  { id: "nw", label: "NW", keys: ["w", "a"] },
  { id: "n", label: "N", keys: ["w"] },
  { id: "ne", label: "NE", keys: ["w", "d"] },
  { id: "w", label: "W", keys: ["a"] },
  { id: "e", label: "E", keys: ["d"] },
  { id: "sw", label: "SW", keys: ["s", "a"] },
  { id: "s", label: "S", keys: ["s"] },
  { id: "se", label: "SE", keys: ["s", "d"] },
  { id: "turn-left", label: "Turn Left (Z)", keys: ["z"] },
  { id: "turn-right", label: "Turn Right (X)", keys: ["x"] },
  { id: "z-up", label: "Lift Up (Q)", keys: ["q"] },
  { id: "z-down", label: "Lift Down (E)", keys: ["e"] },
];

export const SPEED_BUTTONS: readonly { label: string; level: SpeedLevel }[] = [
  { label: "Slow", level: 0 },
  { label: "Medium", level: 1 },
  { label: "Fast", level: 2 },
];

export function emptyHolders(): Holders {
  return Object.fromEntries(DRIVE_KEYS.map((k) => [k, []])) as unknown as Holders;
}

export function pressedKeys(holders: Holders): DriveKey[] {
  return DRIVE_KEYS.filter((k) => holders[k].length > 0);
}

export function holdsMotion(keys: readonly DriveKey[]): boolean {
  return keys.some((k) => MOTION_KEYS.has(k));
}

export function isLatched(holders: Holders, button: MotionButton): boolean {
  const holder = `btn:${button.id}`;
  return button.keys.every((k) => holders[k].includes(holder));
}

/** Tapping a button releases it when it is latched, else latches it alone. */
export function toggleLatch(holders: Holders, button: MotionButton): Holders {
  const holder = `btn:${button.id}`;
  if (isLatched(holders, button)) {
    return mapHolders(holders, (k, list) => (button.keys.includes(k) ? list.filter((h) => h !== holder) : list));
  }
  const released = releaseLatches(holders);
  return mapHolders(released, (k, list) => (button.keys.includes(k) && !list.includes(holder) ? [...list, holder] : list));
}

export function releaseLatches(holders: Holders): Holders {
  return mapHolders(holders, (_k, list) => list.filter((h) => !h.startsWith("btn:")));
}

function mapHolders(holders: Holders, f: (key: DriveKey, list: readonly string[]) => readonly string[]): Holders {
  return Object.fromEntries(DRIVE_KEYS.map((k) => [k, f(k, holders[k])])) as unknown as Holders;
}

/** The key and number of pulses that move the speed from one level to another. */
export function speedPulses(from: SpeedLevel, to: SpeedLevel): { key: DriveKey; count: number } | null {
  if (from === to) return null;
  return { key: to > from ? "r" : "f", count: Math.abs(to - from) };
}

export interface DriveTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  now(): number;
}

const realTimers: DriveTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
  now: () => Date.now(),
};

export interface DriveState {
  holders: Holders;
  level: SpeedLevel;
  running: boolean;
}

/** Holds the keys, schedules speed pulses and the repeat, and sends through `send`. */
export class DriveController {
  private state: DriveState = { holders: emptyHolders(), level: 1, running: false };
  private pulses = new Set<unknown>();
  private repeat: unknown = null;
  private readonly listeners = new Set<(state: DriveState) => void>();

  constructor(
    private readonly send: (keys: DriveKey[]) => void,
    private readonly timers: DriveTimers = realTimers,
  ) {}

  get snapshot(): DriveState {
    return this.state;
  }

  subscribe(listener: (state: DriveState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Starting sends the current set at once; stopping ends the repeat. */
  setRunning(running: boolean): void {
    if (this.state.running === running) return;
    this.update({ ...this.state, running });
    if (running) this.keysChanged();
    else this.stopRepeat();
  }

  tap(button: MotionButton): void {
    this.setHolders(toggleLatch(this.state.holders, button));
  }

  /** Drops every latched button; the empty set goes out at once. */
  releaseLatched(): void {
    if (!DRIVE_KEYS.some((k) => this.state.holders[k].some((h) => h.startsWith("btn:")))) return;
    this.setHolders(releaseLatches(this.state.holders));
  }

  changeSpeed(level: SpeedLevel): void {
    const plan = speedPulses(this.state.level, level);
    if (!plan) return;
    const started = this.timers.now();
    for (let i = 0; i < plan.count; i++) {
      const holder = `spd:${level}:${i}:${started}`;
      const begin = this.timers.setTimeout(() => {
        this.pulses.delete(begin);
        this.setHolders(add(this.state.holders, plan.key, holder));
        const end = this.timers.setTimeout(() => {
          this.pulses.delete(end);
          this.setHolders(remove(this.state.holders, plan.key, holder));
        }, PULSE_LENGTH_MS);
        this.pulses.add(end);
      }, PULSE_SPACING_MS * i);
      this.pulses.add(begin);
    }
    this.update({ ...this.state, level });
  }

  /** Back to nothing held and not running; the speed level stays. */
  reset(): void {
    this.cancelPulses();
    this.stopRepeat();
    this.update({ ...this.state, holders: emptyHolders(), running: false });
  }

  cancelPulses(): void {
    for (const handle of this.pulses) this.timers.clearTimeout(handle);
    this.pulses.clear();
  }

  private setHolders(holders: Holders): void {
    this.update({ ...this.state, holders });
    if (this.state.running) this.keysChanged();
  }

  private keysChanged(): void {
    this.stopRepeat();
    const keys = pressedKeys(this.state.holders);
    this.send(keys);
    if (holdsMotion(keys)) {
      this.repeat = this.timers.setInterval(() => this.send(pressedKeys(this.state.holders)), REPEAT_MS);
    }
  }

  private stopRepeat(): void {
    if (this.repeat !== null) this.timers.clearInterval(this.repeat);
    this.repeat = null;
  }

  private update(next: DriveState): void {
    this.state = next;
    for (const listener of [...this.listeners]) listener(next);
  }
}

function add(holders: Holders, key: DriveKey, holder: string): Holders {
  if (holders[key].includes(holder)) return holders;
  return { ...holders, [key]: [...holders[key], holder] };
}

function remove(holders: Holders, key: DriveKey, holder: string): Holders {
  return { ...holders, [key]: holders[key].filter((h) => h !== holder) };
}

/** The first line of a failure, squeezed to one line of at most 140 characters. */
export function shortErrorText(error: unknown): string {
  let text: string;
  if (typeof error === "string") text = error;
  else if (error && typeof (error as { message?: unknown }).message === "string") text = (error as { message: string }).message;
  else text = "Unknown error";
  let line = text.split(/\r?\n/)[0].trim();
  if (!line) line = "Unknown error";
  line = line.replace(/\s+/g, " ").trim();
  return line.length <= 140 ? line : `${line.slice(0, 137)}...`;
}
