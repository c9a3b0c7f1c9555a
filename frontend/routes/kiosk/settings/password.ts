// Passwords for the robot's system account, drawn without bias from a 74-character alphabet.

export const PASSWORD_ALPHABET =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*_-+=";
export const GENERATED_PASSWORD_LENGTH = 12;
const BATCH_BYTES = 24;
// Bytes from here up would favour the first characters of the alphabet.
const ACCEPT_BELOW = 256 - (256 % PASSWORD_ALPHABET.length);

export type RandomBytes = (count: number) => Uint8Array;

const cryptoBytes: RandomBytes = (count) => globalThis.crypto.getRandomValues(new Uint8Array(count));

export function generatePassword(random: RandomBytes = cryptoBytes): string {
  let out = "";
  while (out.length < GENERATED_PASSWORD_LENGTH) {
    for (const b of random(BATCH_BYTES)) {
      if (out.length >= GENERATED_PASSWORD_LENGTH) break;
      if (b < ACCEPT_BELOW) out += PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length];
    }
  }
  return out;
}

// WPA2 personal pass phrases are 8 to 63 characters; the network tools refuse anything else.
export const ACCESS_POINT_PASSWORD_MIN = 8;
export const ACCESS_POINT_PASSWORD_MAX = 63;

/** Why an access-point form cannot be used, or null when it can. */
export function accessPointProblem(ssid: string, password: string): string | null {
  if (!ssid.trim()) return "SSID is required";
  if (!password) return "Password is required";
  if (password.length < ACCESS_POINT_PASSWORD_MIN || password.length > ACCESS_POINT_PASSWORD_MAX) {
    return "Access point password must be 8 to 63 characters";
  }
  return null;
}

/** A user name the robot actually reported; "unknown" is the stand-in for a failed read. */
export function isUsableUserName(name: string | null | undefined): name is string {
  const text = (name ?? "").trim();
  return text !== "" && text !== "..." && text.toLowerCase() !== "unknown";
}
