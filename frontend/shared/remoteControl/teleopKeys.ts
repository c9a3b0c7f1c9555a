// The operator's keyboard as a running teleoperation or recording sees it: the keys the
// library reads, held in the order they were pressed.

export const FORWARDED_KEYS: readonly string[] = [
  "w", "a", "s", "d", "q", "e", "z", "x", "r", "f", "n", "m", "space", "arrowleft", "arrowright", "escape",
];
const FORWARDED = new Set(FORWARDED_KEYS);

/** The name a browser key value is sent by, or null for a key that is not forwarded. */
export function forwardedKeyName(key: string): string | null {
  const name = key === " " ? "space" : key.toLowerCase();
  return FORWARDED.has(name) ? name : null;
}

/** Typing into a field never drives the robot. */
export function isEditableTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== "function") return false;
  const element = target as HTMLElement;
  if (element.closest("input, textarea, select")) return true;
  return element.isContentEditable || element.closest('[contenteditable=""], [contenteditable="true"]') !== null;
}

/** The held keys after a key goes down; the same list when it was held already (auto-repeat). */
export function pressKey(held: readonly string[], name: string): readonly string[] {
  return held.includes(name) ? held : [...held, name];
}

/** The held keys after a key comes up; the same list when it was not held. */
export function releaseKey(held: readonly string[], name: string): readonly string[] {
  return held.includes(name) ? held.filter((key) => key !== name) : held;
}
