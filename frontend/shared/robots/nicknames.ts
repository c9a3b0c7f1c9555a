// Which nicknames name one robot where a person picks one, by the core's rule (robot_key.hpp):
// the add form refuses what the core would refuse, and no more.

const WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

/** The robot a nickname names to the core's operations: blanks and leading at signs removed until none is left. */
export function robotKey(nickname: string): string {
  let key = nickname;
  for (;;) {
    const next = key.replace(WHITE_SPACE, "").replace(/^@+/, "");
    if (next === key) return key;
    key = next;
  }
}

// NFKC with full case folding and the default ignorables removed: lower, upper and lower again
// gives case folding's classes ("ẞ", "ß" and "SS" are one).
function foldCompatibility(text: string): string {
  return text
    .normalize("NFKC")
    .toLowerCase()
    .toUpperCase()
    .toLowerCase()
    .normalize("NFKC")
    .replace(/\p{Default_Ignorable_Code_Point}/gu, "");
}

/** The key of the nickname folded for compatibility and case: "Arm", "@arm" and "Ａrm" are "arm". */
export function nicknameIdentity(nickname: string): string {
  return robotKey(foldCompatibility(nickname));
}

export const sameNickname = (a: string, b: string) => nicknameIdentity(a) === nicknameIdentity(b);

/** A nickname of blanks, at signs, invisible characters, marks with nothing to mark and blank braille names no robot. */
export function namesNoRobot(nickname: string): boolean {
  const shown = robotKey(nicknameIdentity(nickname).replace(/[\p{Cf}\p{Default_Ignorable_Code_Point}]/gu, ""));
  return /^[\p{M}\u2800]*$/u.test(shown);
}
