// Sign-in failures are logged with their request and reply; nothing secret may reach the log.

const SECRET_WORDS = ["password", "token", "secret", "authorization", "cookie"] as const;

/** Asterisks as long as the value, at least 3 and at most 12; "***" for nothing. */
export function maskValue(value: unknown): string {
  if (typeof value !== "string" || value.length === 0) return "***";
  return "*".repeat(Math.min(12, Math.max(3, value.length)));
}

const isSecretName = (name: string) => {
  const lower = name.toLowerCase();
  return SECRET_WORDS.some((word) => lower.includes(word));
};

export function maskObject(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskObject);
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(value as Record<string, unknown>)) {
      if (isSecretName(key)) out[key] = typeof member === "string" ? maskValue(member) : "***";
      else out[key] = maskObject(member);
    }
    return out;
  }
  return value;
}

const WORDS = SECRET_WORDS.join("|");
const JSON_PAIR = new RegExp(`("(?:${WORDS})"\\s*:\\s*)"((?:[^"\\\\]|\\\\.)*)"`, "gi");
// An authorisation scheme word ("Bearer abc") is masked together with the credential after it.
const ASSIGNMENT = new RegExp(`\\b(${WORDS})(\\s*[=:]\\s*)((?:(?:Bearer|Basic|Token)\\s+)?[^\\s,;]*)`, "gi");

export function maskText(text: string): string {
  return text
    .replace(JSON_PAIR, (_m, head: string, value: string) => `${head}"${maskValue(value)}"`)
    .replace(ASSIGNMENT, (match, word: string, separator: string, value: string) => {
      // A JSON pair already masked above reads `password": "***"`; leave it.
      if (value.startsWith('"') && /^"\*+"$/.test(value)) return match;
      return `${word}${separator}${maskValue(value)}`;
    });
}
