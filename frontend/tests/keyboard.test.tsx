import { act, configure, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { KeyboardPanel } from "../shared/keyboard/KeyboardPanel";
import { useVirtualKeyboard, VirtualKeyboardProvider } from "../shared/keyboard/VirtualKeyboardProvider";
import { goTo, PageHarness } from "./support/render";

function KioskField({ initial = "", type = "text", onChange = () => {}, readOnly = false }: {
  initial?: string;
  type?: string;
  onChange?: (value: string) => void;
  readOnly?: boolean;
}) {
  const [value, setValue] = useState(initial);
  return (
    <input
      aria-label="Field"
      type={type}
      value={value}
      readOnly={readOnly}
      onChange={(event) => {
        setValue(event.target.value);
        onChange(event.target.value);
      }}
    />
  );
}

function renderKiosk(field: React.ReactNode) {
  goTo("/kiosk/settings/");
  return render(
    <PageHarness>
      <VirtualKeyboardProvider>
        {field}
        <KeyboardPanel />
      </VirtualKeyboardProvider>
    </PageHarness>,
  );
}

// The first test loads and renders the keyboard's code, which takes a while on a busy machine:
// waits are for the thing itself, with bounds that hold there.
configure({ asyncUtilTimeout: 10_000 });
vi.setConfig({ testTimeout: 30_000 });

const field = () => screen.getByLabelText("Field") as HTMLInputElement;
const mirror = () => document.querySelector('[data-vk-mirror="true"]') as HTMLInputElement;
const key = (label: string) => fireEvent.click(screen.getByRole("button", { name: label }));

async function openOn(input: HTMLInputElement, selection?: [number, number]) {
  act(() => {
    input.focus();
    if (selection) input.setSelectionRange(...selection);
  });
  await waitFor(() => expect(mirror()).not.toBeNull());
  // The keyboard moves the focus to its mirror field once it is drawn.
  await waitFor(() => expect(document.activeElement).toBe(mirror()));
}

describe("on-screen keyboard", () => {
  it("types into a password field, reveals it, and keeps the text on Confirm", async () => {
    const seen: string[] = [];
    renderKiosk(<KioskField type="password" onChange={(value) => seen.push(value)} />);
    await openOn(field());
    expect(mirror().type).toBe("password");
    key("Show password");
    expect(mirror().type).toBe("text");
    expect(screen.getByRole("button", { name: "Hide password" })).toBeTruthy();
    key("a");
    key("b");
    key("Confirm");
    expect(mirror()).toBeNull();
    expect(field().value).toBe("ab");
    expect(seen).toEqual(["a", "ab"]);
  });

  it("restores the field's text and selection when dismissed", async () => {
    renderKiosk(<KioskField initial="robot" />);
    await openOn(field(), [1, 3]);
    key("x");
    key("y");
    expect(field().value).toBe("rxyot");
    fireEvent.click(screen.getByRole("button", { name: "Close keyboard backdrop" }));
    expect(mirror()).toBeNull();
    expect(field().value).toBe("robot");
    expect([field().selectionStart, field().selectionEnd]).toEqual([1, 3]);
  });

  it("keeps the text after Confirm even when dismissed afterwards", async () => {
    renderKiosk(<KioskField initial="ab" />);
    await openOn(field());
    key("c");
    fireEvent.keyDown(mirror(), { key: "Enter" });
    expect(mirror()).toBeNull();
    expect(field().value).toBe("abc");
  });

  it("applies shift to one letter only", async () => {
    renderKiosk(<KioskField />);
    await openOn(field());
    key("Shift");
    key("Q");
    key("w");
    expect(field().value).toBe("Qw");
  });

  it.each<[string, string, [number, number], string]>([
    ["at the start changes nothing", "abc", [0, 0], "abc"],
    ["with three characters selected removes them", "abcdef", [1, 4], "aef"],
    ["deletes the character before the caret", "abc", [2, 2], "ac"],
  ])("backspace %s", async (_case, initial, selection, expected) => {
    renderKiosk(<KioskField initial={initial} />);
    await openOn(field(), selection);
    key("Backspace");
    expect(field().value).toBe(expected);
  });

  it("switches layouts and turns shift off on each switch", async () => {
    renderKiosk(<KioskField />);
    await openOn(field());
    key("Shift");
    key("123");
    key("+=#");
    key("123");
    key("1");
    key("ABC");
    key("q");
    expect(field().value).toBe("1q");
  });

  it("never writes a read-only field", async () => {
    renderKiosk(<KioskField initial="fixed" readOnly />);
    await openOn(field());
    key("z");
    expect(mirror().value).toBe("fixedz");
    key("Close keyboard");
    expect(field().value).toBe("fixed");
  });

  it("follows changes the page makes to the field while open", async () => {
    renderKiosk(<KioskField initial="one" />);
    await openOn(field());
    act(() => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(field(), "two");
      field().dispatchEvent(new Event("input", { bubbles: true }));
    });
    await waitFor(() => expect(mirror().value).toBe("two"));
  });

  it("is not opened by focusing the mirror or a check box", async () => {
    goTo("/kiosk/settings/");
    const { result } = renderHook(() => useVirtualKeyboard(), {
      wrapper: ({ children }) => (
        <VirtualKeyboardProvider>
          <input type="checkbox" aria-label="Box" />
          <input data-vk-mirror="true" aria-label="Mirror" />
          {children}
        </VirtualKeyboardProvider>
      ),
    });
    act(() => (screen.getByLabelText("Box") as HTMLInputElement).focus());
    act(() => (screen.getByLabelText("Mirror") as HTMLInputElement).focus());
    await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
    expect(result.current.isOpen).toBe(false);
    expect(result.current.activeEditable).toBeNull();
  });

  it("refuses use outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useVirtualKeyboard())).toThrow("useVirtualKeyboard must be used within VirtualKeyboardProvider");
  });
});
