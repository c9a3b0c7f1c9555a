// The live output of a remote-control run as the log card keeps it: its robot's lines only,
// nothing below the operator's level, terminal colours stripped, repeats folded, a fixed
// number of lines held.

export const KEPT_LOG_LINES = 60;
export const SHOWN_LOG_LINES = 40;
export const LOG_FLUSH_MS = 200;

export const LOG_LEVEL_VALUES: Readonly<Record<string, number>> = { debug: 10, info: 20, warning: 30, error: 40 };
export const DEFAULT_LOG_THRESHOLD = "warning";

const LEVEL_WORD = /(DEBUG|INFO|WARNING|ERROR)\b/i;
// ESC [ parameters (digits ; ?) intermediates (0x20-0x2f) final (0x40-0x7e).
// eslint-disable-next-line no-control-regex
const ESCAPE_SEQUENCE = /\u001b\[[0-9;?]*[\u0020-\u002f]*[\u0040-\u007e]/g;
const REPEAT_SUFFIX = / \[repeated x(\d+)\]$/;

/** The first level word of a line, lower-cased, or null for a line without one. */
export function lineLevel(line: string): string | null {
  const match = LEVEL_WORD.exec(line);
  return match ? match[1].toLowerCase() : null;
}

function thresholdValue(threshold: string | null | undefined): number {
  return LOG_LEVEL_VALUES[(threshold ?? "").toLowerCase()] ?? LOG_LEVEL_VALUES[DEFAULT_LOG_THRESHOLD];
}

/** Whether a received line belongs on the card: its robot's, and not below the threshold. */
export function acceptsLogLine(line: string, nickname: string | null | undefined, threshold: string | null | undefined): boolean {
  if (nickname && !line.includes(`[${nickname}] `)) return false;
  const level = lineLevel(line);
  return level === null || LOG_LEVEL_VALUES[level] >= thresholdValue(threshold);
}

/** The line without terminal escape sequences and carriage returns, trimmed. */
export function cleanLogLine(line: string): string {
  return line.replace(ESCAPE_SEQUENCE, "").replace(/\r/g, "").trim();
}

/** The shown lines after a batch of pending ones: cleaned, repeats folded, the newest kept. */
export function foldLogLines(shown: readonly string[], pending: readonly string[], limit = KEPT_LOG_LINES): string[] {
  const lines = shown.filter((line) => line.trim().length > 0);
  for (const raw of pending) {
    const line = cleanLogLine(raw);
    if (!line) continue;
    const last = lines[lines.length - 1];
    if (last !== undefined) {
      const repeat = REPEAT_SUFFIX.exec(last);
      const base = repeat ? last.slice(0, repeat.index) : last;
      if (base === line) {
        const count = repeat ? Number(repeat[1]) : 1;
        lines[lines.length - 1] = `${line} [repeated x${count + 1}]`;
        continue;
      }
    }
    lines.push(line);
  }
  return lines.slice(-limit);
}
