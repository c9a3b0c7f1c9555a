// Reading the robot host's output while it starts: which lines mean it is up, which mean it
// failed and why, and which motors a failed motor check names.

export type StartOutcome = { kind: "success" | "error"; message: string };

export const STARTED_MESSAGE = "Robot started successfully.";

const ERROR_RULES: readonly { needles: readonly string[]; message: string }[] = [
  {
    needles: ["port not found", "failed to open port", "could not connect on port", "there is no status packet", "serialexception"],
    message: "Arms not connected. Check USB/data cables and arm power.",
  },
  {
    needles: ["timed out", "connection refused", "network is unreachable", "failed to connect"],
    message: "Robot network unavailable. Confirm Wi-Fi/Ethernet and robot IP.",
  },
  {
    needles: ["permission denied", "access denied"],
    message: "Permission blocked. Restart app with required system permissions.",
  },
];

// Python traceback frames carry no cause of their own; the exception line after them does.
function isTracebackLine(lower: string, trimmed: string): boolean {
  if (lower.includes("traceback (most recent call last):")) return true;
  if (/ File "/.test(trimmed) || trimmed.startsWith('File "')) return true;
  return trimmed === "^" || /^[~^]+$/.test(trimmed);
}

/** What one output line says about a start under way, or null when it says nothing. */
export function classifyStartOutput(line: string): StartOutcome | null {
  const lower = line.toLowerCase();
  const trimmed = line.trim();
  if (lower.includes("waiting for commands")) return { kind: "success", message: STARTED_MESSAGE };
  for (const rule of ERROR_RULES) {
    if (rule.needles.some((needle) => lower.includes(needle))) return { kind: "error", message: rule.message };
  }
  if (lower.includes("calibration") && (lower.includes("missing") || lower.includes("invalid"))) {
    return { kind: "error", message: "Calibration missing or invalid. Re-run calibration before starting." };
  }
  if (isTracebackLine(lower, trimmed)) return null;
  if (lower.includes("exception") || lower.includes("error")) {
    return { kind: "error", message: "Robot start failed with an internal error. Check robot service health." };
  }
  return null;
}

function idsOfBraceGroup(group: string): number[] {
  return [...group.matchAll(/(?<=^|[,\s{])([1-9]\d*)\s*:/g)].map((m) => Number(m[1]));
}

function fullListGroup(text: string, which: "expected" | "found"): string | null {
  const m = new RegExp(`full ${which} motor list[^:\\n]*:[ \\t]*\\n?(\\{[^}]*\\})`, "i").exec(text);
  return m ? m[1] : null;
}

function shortList(text: string, which: "expected" | "found"): string | null {
  const m = new RegExp(`${which}(?: motor)? ids?[^\\d{\\[]*([\\[{][^\\]}]*[\\]}])`, "i").exec(text);
  return m ? m[1] : null;
}

function missingIds(text: string): number[] {
  const dashed = [...text.matchAll(/^[ \t]*-[ \t]+(\d+)[ \t]+\(expected model:/gm)].map((m) => Number(m[1]));
  if (dashed.length > 0) return dashed;
  const expectedGroup = fullListGroup(text, "expected");
  const foundGroup = fullListGroup(text, "found");
  if (expectedGroup !== null && foundGroup !== null) {
    const found = new Set(idsOfBraceGroup(foundGroup));
    return idsOfBraceGroup(expectedGroup).filter((id) => !found.has(id));
  }
  const expectedList = shortList(text, "expected");
  const foundList = shortList(text, "found");
  if (expectedList !== null && foundList !== null) {
    const digits = (list: string) => [...list.matchAll(/\d+/g)].map((m) => Number(m[0]));
    const found = new Set(digits(foundList));
    return digits(expectedList).filter((id) => !found.has(id));
  }
  return [];
}

function armOf(text: string): string {
  if (/robotleftarm|left(?:[_\- ])?arm/i.test(text)) return "left arm";
  if (/robotrightarm|right(?:[_\- ])?arm/i.test(text)) return "right arm";
  return "affected arm";
}

/** The wiring advice for a motor check report, or null when the text names no missing motor. */
export function motorWiringHint(text: string): string | null {
  const mentionsCheck =
    /motor check failed|missing motor ids/i.test(text) ||
    (/expected/i.test(text) && /found/i.test(text) && /motor|id/i.test(text));
  if (!mentionsCheck) return null;
  const ids = [...new Set(missingIds(text))].sort((a, b) => a - b);
  if (ids.length === 0) return null;
  const one = ids.length === 1;
  return `Check the motor wires on the ${armOf(text)}. ${one ? "Motor" : "Motors"} ${ids.join(", ")} ${one ? "is" : "are"} likely not connected.`;
}
