import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ChangeEvent,
  type CSSProperties,
  type KeyboardEvent,
  type SyntheticEvent,
} from "react";
import { Eye, EyeOff } from "lucide-react";
import {
  BACKSPACE,
  CONFIRM,
  KEYBOARD_LAYOUTS,
  keyWidth,
  pressKey,
  SHIFT,
  type EditState,
  type KeyboardModes,
} from "./editing";
import { MIRROR_ATTRIBUTE, readFieldSelection, useVirtualKeyboard, type EditableField } from "./VirtualKeyboardProvider";

function applySelection(element: EditableField, start: number, end: number) {
  try {
    element.setSelectionRange(start, end);
  } catch {
    // number fields and the like have no selection; their text is still written
  }
}

function nativeValueSetter(field: EditableField): ((value: string) => void) | undefined {
  const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  return Object.getOwnPropertyDescriptor(prototype, "value")?.set;
}

const KEY_BASE: CSSProperties = {
  color: "#ffffff",
  fontWeight: 600,
  paddingTop: "1rem",
  paddingBottom: "1rem",
  borderStyle: "solid",
  borderWidth: "1px",
};

function keyStyle(key: string, shift: boolean): CSSProperties {
  if (key === CONFIRM) {
    return {
      ...KEY_BASE,
      background: "linear-gradient(135deg, #10b981, #0ea5e9)",
      borderWidth: "2px",
      borderColor: "rgba(16, 185, 129, 0.8)",
      boxShadow: "0 4px 12px rgba(16, 185, 129, 0.35)",
      borderRadius: "9999px",
    };
  }
  if (key === SHIFT && shift) {
    return { ...KEY_BASE, background: "rgb(59, 130, 246)", borderColor: "rgba(59, 130, 246, 0.8)" };
  }
  return { ...KEY_BASE, background: "rgb(51, 65, 85)", borderColor: "rgba(71, 85, 105, 0.5)" };
}

function cornerClass(rowIndex: number, keyIndex: number, rowCount: number, rowLength: number): string {
  const first = keyIndex === 0;
  const last = keyIndex === rowLength - 1;
  if (rowIndex === 0 && first) return "rounded-tl-2xl";
  if (rowIndex === 0 && last) return "rounded-tr-2xl";
  if (rowIndex === rowCount - 1 && first) return "rounded-bl-2xl";
  if (rowIndex === rowCount - 1 && last) return "rounded-br-2xl";
  return "";
}

function keyLabel(key: string, modes: KeyboardModes): string {
  return modes.shift && key.length === 1 ? key.toUpperCase() : key;
}

const keepFocus = (event: SyntheticEvent) => event.preventDefault();

/** The on-screen keyboard; placed by the kiosk layout, open while the keyboard context says so. */
export function KeyboardPanel() {
  const { isOpen, close, activeEditable, openedSelection } = useVirtualKeyboard();
  const [modes, setModes] = useState<KeyboardModes>({ layout: "letters", shift: false });
  const [mirror, setMirror] = useState<EditState>({ text: "", start: 0, end: 0 });
  const [reveal, setReveal] = useState(false);
  const snapshotRef = useRef<EditState>({ text: "", start: 0, end: 0 });
  const committedRef = useRef(false);
  const suppressFieldEventsRef = useRef(false);
  const mirrorRef = useRef<HTMLInputElement & HTMLTextAreaElement>(null);

  // A fresh opening (or another field) starts from the field's text; layout and shift stay.
  useLayoutEffect(() => {
    if (!isOpen || !activeEditable) return;
    const text = activeEditable.value;
    const { start, end } =
      openedSelection?.field === activeEditable ? openedSelection : readFieldSelection(activeEditable);
    setMirror({ text, start, end });
    snapshotRef.current = { text, start, end };
    committedRef.current = false;
    setReveal(false);
    const timer = setTimeout(() => mirrorRef.current?.focus({ preventScroll: true }), 0);
    return () => clearTimeout(timer);
  }, [isOpen, activeEditable, openedSelection]);

  // Follow changes the page makes to the field itself.
  useEffect(() => {
    if (!isOpen || !activeEditable) return;
    const follow = () => {
      if (suppressFieldEventsRef.current) return;
      setMirror((current) => ({ ...current, text: activeEditable.value }));
    };
    activeEditable.addEventListener("input", follow);
    activeEditable.addEventListener("change", follow);
    return () => {
      activeEditable.removeEventListener("input", follow);
      activeEditable.removeEventListener("change", follow);
    };
  }, [isOpen, activeEditable]);

  useLayoutEffect(() => {
    if (!isOpen || !mirrorRef.current) return;
    applySelection(mirrorRef.current, mirror.start, mirror.end);
  }, [isOpen, mirror]);

  const writeThrough = useCallback(
    (next: EditState) => {
      const field = activeEditable;
      if (!field || field.readOnly || field.disabled) return;
      suppressFieldEventsRef.current = true;
      const setter = nativeValueSetter(field);
      if (setter) setter.call(field, next.text);
      else field.value = next.text;
      field.dispatchEvent(new Event("input", { bubbles: true }));
      field.dispatchEvent(new Event("change", { bubbles: true }));
      applySelection(field, next.start, next.end);
      setTimeout(() => {
        suppressFieldEventsRef.current = false;
      }, 0);
    },
    [activeEditable],
  );

  const edit = useCallback(
    (next: EditState) => {
      setMirror(next);
      writeThrough(next);
      mirrorRef.current?.focus({ preventScroll: true });
    },
    [writeThrough],
  );

  const confirm = useCallback(() => {
    committedRef.current = true;
    close();
  }, [close]);

  const dismiss = useCallback(() => {
    if (!committedRef.current) writeThrough(snapshotRef.current);
    close();
  }, [close, writeThrough]);

  if (!isOpen) return null;

  const onKey = (key: string) => {
    const outcome = pressKey(key, mirror, modes);
    setModes(outcome.modes);
    if (outcome.edit) edit(outcome.edit);
    else mirrorRef.current?.focus({ preventScroll: true });
    if (outcome.confirm) confirm();
  };

  const onMirrorChange = (event: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => {
    const element = event.currentTarget;
    const { start, end } = readFieldSelection(element);
    edit({ text: element.value, start, end });
  };

  const onMirrorCaret = (event: SyntheticEvent<HTMLInputElement | HTMLTextAreaElement>) => {
    const { start, end } = readFieldSelection(event.currentTarget);
    if (start === mirror.start && end === mirror.end) return;
    const next = { text: mirror.text, start, end };
    setMirror(next);
    writeThrough(next);
  };

  const onMirrorKeyDown = (event: KeyboardEvent<HTMLInputElement | HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !(event.currentTarget instanceof HTMLTextAreaElement)) {
      event.preventDefault();
      confirm();
    }
  };

  const isTextArea = activeEditable instanceof HTMLTextAreaElement;
  const isPassword = activeEditable instanceof HTMLInputElement && activeEditable.type === "password";
  const mirrorType = isPassword ? (reveal ? "text" : "password") : activeEditable instanceof HTMLInputElement ? activeEditable.type : undefined;
  const mirrorClass =
    "w-full rounded-lg border-2 border-slate-600 bg-slate-950 px-4 py-3 font-mono text-lg text-white outline-none focus:border-slate-300";
  const mirrorProps = {
    [MIRROR_ATTRIBUTE]: "true",
    value: mirror.text,
    placeholder: "Type…",
    onChange: onMirrorChange,
    onSelect: onMirrorCaret,
    onClick: onMirrorCaret,
    onPointerUp: onMirrorCaret,
    onKeyUp: onMirrorCaret,
    onKeyDown: onMirrorKeyDown,
  };
  const rows = KEYBOARD_LAYOUTS[modes.layout];

  return (
    <div className="fixed inset-0 flex items-end justify-center p-6" style={{ zIndex: 3000 }}>
      <button
        type="button"
        aria-label="Close keyboard backdrop"
        className="absolute inset-0 h-full w-full cursor-default bg-black/40"
        onClick={dismiss}
      />
      <div
        className="relative w-full max-w-3xl rounded-2xl p-4 shadow-2xl"
        style={{ background: "rgb(30, 41, 59)", border: "1px solid rgba(71, 85, 105, 0.2)" }}
        onMouseDown={keepFocus}
        data-testid="virtual-keyboard"
      >
        <button
          type="button"
          aria-label="Close keyboard"
          className="absolute -right-5 -top-5 flex h-10 w-10 items-center justify-center rounded-full border border-slate-500 bg-slate-800 text-xl text-white"
          onMouseDown={keepFocus}
          onPointerDown={keepFocus}
          onClick={dismiss}
        >
          ×
        </button>
        {activeEditable && (
          <div className="relative mb-3">
            {isTextArea ? (
              <textarea ref={mirrorRef} rows={2} className={`${mirrorClass} resize-none`} {...mirrorProps} />
            ) : (
              <input
                ref={mirrorRef}
                type={mirrorType}
                className={`${mirrorClass} ${isPassword ? "pr-14" : ""}`}
                {...mirrorProps}
              />
            )}
            {isPassword && (
              <button
                type="button"
                aria-label={reveal ? "Hide password" : "Show password"}
                className="absolute inset-y-0 right-0 flex w-12 items-center justify-center text-slate-300"
                onMouseDown={keepFocus}
                onPointerDown={keepFocus}
                onClick={() => {
                  setReveal((shown) => !shown);
                  mirrorRef.current?.focus({ preventScroll: true });
                }}
              >
                {reveal ? <EyeOff className="h-5 w-5" /> : <Eye className="h-5 w-5" />}
              </button>
            )}
          </div>
        )}
        <div className="flex flex-col gap-1.5">
          {rows.map((row, rowIndex) => (
            <div key={`${modes.layout}-${rowIndex}`} className="flex gap-1.5">
              {row.map((key, keyIndex) => (
                <button
                  key={key}
                  type="button"
                  aria-label={key === BACKSPACE ? "Backspace" : key === SHIFT ? "Shift" : undefined}
                  className={`rounded-lg ${cornerClass(rowIndex, keyIndex, rows.length, row.length)}`}
                  style={{ ...keyStyle(key, modes.shift), flexGrow: keyWidth(key), flexBasis: 0 }}
                  onMouseDown={keepFocus}
                  onPointerDown={keepFocus}
                  onClick={() => onKey(key)}
                >
                  {keyLabel(key, modes)}
                </button>
              ))}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
