// Text editing of the on-screen keyboard, kept free of the DOM.

export type KeyboardLayout = "letters" | "symbols1" | "symbols2";

export const BACKSPACE = "⌫";
export const SHIFT = "⇧";
export const CONFIRM = "Confirm";
export const SPACE = "Space";

export const KEYBOARD_LAYOUTS: Record<KeyboardLayout, readonly (readonly string[])[]> = {
  letters: [
    ["q", "w", "e", "r", "t", "y", "u", "i", "o", "p", BACKSPACE],
    [SHIFT, "a", "s", "d", "f", "g", "h", "j", "k", "l", CONFIRM],
    ["123", "z", "x", "c", "v", "b", "n", "m", ",", ".", SPACE],
  ],
  symbols1: [
    ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0", BACKSPACE],
    ["-", "!", "@", "#", "$", "%", "^", "&", "*", "(", ")", CONFIRM],
    ["ABC", "_", "=", "+", "[", "]", "{", "}", "\\", "|", "+=#", SPACE],
  ],
  symbols2: [
    ["~", "<", ">", "€", "£", "¥", "•", "·", "±", "§", BACKSPACE],
    ["¶", ";", ":", "'", '"', "/", "?", "`", "©", "®", "™", CONFIRM],
    ["ABC", "°", "¹", "²", "³", "¼", "½", "¾", "÷", "×", "123", SPACE],
  ],
};

const LAYOUT_SWITCHES: Record<string, KeyboardLayout> = { "123": "symbols1", ABC: "letters", "+=#": "symbols2" };

export interface EditState {
  text: string;
  start: number;
  end: number;
}

export interface KeyboardModes {
  layout: KeyboardLayout;
  shift: boolean;
}

function clampSelection(state: EditState): EditState {
  const length = state.text.length;
  const start = Math.max(0, Math.min(state.start, length));
  const end = Math.max(start, Math.min(state.end, length));
  return { text: state.text, start, end };
}

export function replaceSelection(state: EditState, insert: string): EditState {
  const { text, start, end } = clampSelection(state);
  const caret = start + insert.length;
  return { text: text.slice(0, start) + insert + text.slice(end), start: caret, end: caret };
}

export function deleteBackward(state: EditState): EditState {
  const { text, start, end } = clampSelection(state);
  if (start !== end) return { text: text.slice(0, start) + text.slice(end), start, end: start };
  if (start === 0) return { text, start, end };
  return { text: text.slice(0, start - 1) + text.slice(start), start: start - 1, end: start - 1 };
}

export interface KeyOutcome {
  edit: EditState | null;
  modes: KeyboardModes;
  confirm: boolean;
}

/** What one key press does to the text (null: unchanged) and to layout and shift. */
export function pressKey(key: string, edit: EditState, modes: KeyboardModes): KeyOutcome {
  if (key === CONFIRM) return { edit: null, modes, confirm: true };
  if (key === SHIFT) return { edit: null, modes: { ...modes, shift: !modes.shift }, confirm: false };
  if (key in LAYOUT_SWITCHES) return { edit: null, modes: { layout: LAYOUT_SWITCHES[key], shift: false }, confirm: false };
  if (key === BACKSPACE) return { edit: deleteBackward(edit), modes, confirm: false };
  if (key === SPACE) return { edit: replaceSelection(edit, " "), modes, confirm: false };
  const char = modes.shift ? key.toUpperCase() : key;
  const oneShot = modes.shift && modes.layout === "letters" && /^[a-z]$/.test(key);
  return { edit: replaceSelection(edit, char), modes: oneShot ? { ...modes, shift: false } : modes, confirm: false };
}

/** Share of the row a key takes. */
export function keyWidth(key: string): number {
  if (key === SPACE) return 4;
  if (key === CONFIRM || key === BACKSPACE || key === SHIFT) return 1.5;
  return key.length > 1 ? 1.2 : 1;
}
