import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

export type EditableField = HTMLInputElement | HTMLTextAreaElement;

export interface FieldSelection {
  field: EditableField;
  start: number;
  end: number;
}

export interface VirtualKeyboardValue {
  isOpen: boolean;
  open: () => void;
  close: () => void;
  activeEditable: EditableField | null;
  /** The field's selection when the keyboard opened, before its caret went to the end. */
  openedSelection: FieldSelection | null;
}

const VirtualKeyboardContext = createContext<VirtualKeyboardValue | null>(null);

export const MIRROR_ATTRIBUTE = "data-vk-mirror";

// Inputs that take no typed text (check boxes, buttons, sliders...) do not open the keyboard.
const NON_TEXT_INPUT_TYPES = new Set([
  "button",
  "checkbox",
  "color",
  "file",
  "hidden",
  "image",
  "radio",
  "range",
  "reset",
  "submit",
]);

export function isEditableField(element: EventTarget | null): element is EditableField {
  if (element instanceof HTMLTextAreaElement) return element.getAttribute(MIRROR_ATTRIBUTE) !== "true";
  if (element instanceof HTMLInputElement) {
    return element.getAttribute(MIRROR_ATTRIBUTE) !== "true" && !NON_TEXT_INPUT_TYPES.has(element.type);
  }
  return false;
}

export function readFieldSelection(field: EditableField): { start: number; end: number } {
  const length = field.value.length;
  try {
    const start = field.selectionStart ?? length;
    const end = field.selectionEnd ?? start;
    return { start, end };
  } catch {
    return { start: length, end: length };
  }
}

function putCaretAtEnd(field: EditableField) {
  try {
    const end = field.value.length;
    field.setSelectionRange(end, end);
  } catch {
    // field types without a selection (number, email) keep theirs
  }
}

export function VirtualKeyboardProvider({ children }: { children: ReactNode }) {
  const [isOpen, setIsOpen] = useState(false);
  const [activeEditable, setActiveEditable] = useState<EditableField | null>(null);
  const [openedSelection, setOpenedSelection] = useState<FieldSelection | null>(null);
  const activeRef = useRef<EditableField | null>(null);
  const openRef = useRef(false);

  const open = useCallback(() => {
    // The panel may render only after the caret has gone to the end below; it starts from
    // the selection the field had when the keyboard opened.
    if (!openRef.current) {
      const current = activeRef.current;
      setOpenedSelection(current ? { field: current, ...readFieldSelection(current) } : null);
    }
    openRef.current = true;
    setIsOpen(true);
    setTimeout(() => {
      const field = activeRef.current;
      if (field && field.isConnected) {
        field.focus();
        putCaretAtEnd(field);
      }
    }, 0);
  }, []);

  const close = useCallback(() => {
    openRef.current = false;
    setIsOpen(false);
  }, []);

  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target;
      if (!isEditableField(target)) return;
      activeRef.current = target;
      setActiveEditable(target);
      if (!openRef.current) {
        setTimeout(() => {
          if (!openRef.current) open();
        }, 0);
      }
    };
    document.addEventListener("focusin", onFocusIn);
    return () => document.removeEventListener("focusin", onFocusIn);
  }, [open]);

  const value = useMemo(
    () => ({ isOpen, open, close, activeEditable, openedSelection }),
    [isOpen, open, close, activeEditable, openedSelection],
  );
  return <VirtualKeyboardContext.Provider value={value}>{children}</VirtualKeyboardContext.Provider>;
}

export function useVirtualKeyboard(): VirtualKeyboardValue {
  const value = useContext(VirtualKeyboardContext);
  if (!value) throw new Error("useVirtualKeyboard must be used within VirtualKeyboardProvider");
  return value;
}
