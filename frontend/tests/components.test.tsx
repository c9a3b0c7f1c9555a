import { act, fireEvent, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { GeneralModal } from "../shared/components/GeneralModal";
import { useVirtualKeyboard, VirtualKeyboardProvider } from "../shared/keyboard/VirtualKeyboardProvider";
import { MainLayout } from "../shared/layouts";
import {
  notify,
  NotificationArea,
  toastErrorDefaults,
  toastInfoDefaults,
  toastWarningDefaults,
} from "../shared/notifications";
import { RobotStatusProvider, useRobotStatus } from "../shared/RobotStatusProvider";
import { goTo, PageHarness } from "./support/render";

describe("GeneralModal", () => {
  function renderModal(props: Partial<Parameters<typeof GeneralModal>[0]> = {}) {
    const onClose = vi.fn();
    render(
      <GeneralModal isOpen onClose={onClose} title="Battery" {...props}>
        <p>Inside</p>
      </GeneralModal>,
    );
    return onClose;
  }

  it("closes on Escape once, on the backdrop, and not on a click inside the panel", () => {
    const onClose = renderModal();
    expect(document.body.style.overflow).toBe("hidden");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByText("Inside"));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByTestId("general-modal-backdrop"));
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it("shows only its title without the close button, and gives the page its scrolling back", () => {
    const { unmount } = render(
      <GeneralModal isOpen onClose={() => {}} title="Only title" showCloseButton={false} />,
    );
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.getByRole("heading", { name: "Only title" })).toBeTruthy();
    unmount();
    expect(document.body.style.overflow).toBe("");
  });

  it("shows nothing while closed", () => {
    render(<GeneralModal isOpen={false} onClose={() => {}} title="Hidden" />);
    expect(screen.queryByText("Hidden")).toBeNull();
  });
});

describe("layouts", () => {
  function KeyboardOpener() {
    const { open } = useVirtualKeyboard();
    return (
      <button type="button" onClick={open}>
        open keyboard
      </button>
    );
  }

  it.each([
    ["/kiosk/settings/", true],
    ["/desktop/", false],
    ["/", false],
  ])("on %s the keyboard panel is placed: %s", async (path, placed) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    goTo(path);
    render(
      <PageHarness>
        <VirtualKeyboardProvider>
          <MainLayout>
            <KeyboardOpener />
          </MainLayout>
        </VirtualKeyboardProvider>
      </PageHarness>,
    );
    fireEvent.click(screen.getByRole("button", { name: "open keyboard" }));
    await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
    expect(screen.queryByTestId("virtual-keyboard") !== null).toBe(placed);
    await waitFor(() => expect(screen.getByLabelText("Notifications Alt+T")).toBeTruthy());
  });

  it("useRobotStatus needs its provider and starts false", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useRobotStatus())).toThrow("useRobotStatus must be used within a RobotStatusProvider");
    const { result } = renderHook(() => useRobotStatus(), { wrapper: RobotStatusProvider });
    expect(result.current.isRobotStarted).toBe(false);
    act(() => result.current.setIsRobotStarted(true));
    expect(result.current.isRobotStarted).toBe(true);
  });
});

describe("notifications", () => {
  async function area() {
    render(<NotificationArea />);
    await waitFor(() => expect(screen.getByLabelText("Notifications Alt+T")).toBeTruthy());
  }
  const itemOf = (text: string) => screen.getByText(text).closest<HTMLElement>("[data-notification]")!;

  it("closes a shared-style notification when it is clicked", async () => {
    await area();
    act(() => {
      notify("error", "Teleop process failed: gone", toastErrorDefaults);
    });
    const text = await screen.findByText("Teleop process failed: gone");
    expect(toastErrorDefaults.duration).toBe(3000);
    fireEvent.click(text);
    await waitFor(() => expect(screen.queryByText("Teleop process failed: gone")).toBeNull());
  });

  it("lists the newest below the older ones, each in full with its own close button", async () => {
    await area();
    act(() => {
      notify("info", "first", toastInfoDefaults);
      notify("warning", "second", toastWarningDefaults);
      notify("success", "third");
    });
    const items = screen.getAllByRole("status");
    expect(items.map((item) => item.textContent)).toEqual(["first", "second", "third"]);
    expect(items.map((item) => item.dataset.type)).toEqual(["info", "warning", "success"]);
    // without a shared style the area's plain look applies, dark like the rest of the window
    expect(items[2].className).toContain("bg-slate-800");
    expect(items[2].className).not.toContain("bg-white");
    fireEvent.click(within(items[1]).getByRole("button", { name: "Close notification" }));
    expect(screen.getAllByRole("status").map((item) => item.textContent)).toEqual(["first", "third"]);
  });

  it.each([
    ["the window loses its focus", () => fireEvent.blur(window), () => fireEvent.focus(window)],
    ["the pointer is over it", () => fireEvent.mouseEnter(itemOf("stays")), () => fireEvent.mouseLeave(itemOf("stays"))],
  ])("stops its timer while %s and runs out the rest afterwards", async (_case, pause, resume) => {
    vi.useFakeTimers();
    render(<NotificationArea />);
    act(() => {
      notify("error", "stays", toastErrorDefaults);
    });
    act(() => vi.advanceTimersByTime(1000));
    act(() => pause());
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.queryByText("stays")).not.toBeNull();
    act(() => resume());
    act(() => vi.advanceTimersByTime(1900));
    expect(screen.queryByText("stays")).not.toBeNull();
    act(() => vi.advanceTimersByTime(200));
    expect(screen.queryByText("stays")).toBeNull();
  });

  it("closes a notification without its own time after five seconds", async () => {
    vi.useFakeTimers();
    render(<NotificationArea />);
    act(() => {
      notify("info", "plain");
    });
    act(() => vi.advanceTimersByTime(4900));
    expect(screen.queryByText("plain")).not.toBeNull();
    act(() => vi.advanceTimersByTime(200));
    expect(screen.queryByText("plain")).toBeNull();
  });

  it.each([
    ["79 % to the right", 237, false],
    ["80 % to the right", 240, true],
    ["80 % to the left", -240, true],
  ])("a swipe of %s closes it: %s", async (_case, distance, closes) => {
    await area();
    act(() => {
      notify("info", "swipe me", toastInfoDefaults);
    });
    const item = itemOf("swipe me");
    vi.spyOn(item, "getBoundingClientRect").mockReturnValue({ width: 300, height: 60 } as DOMRect);
    fireEvent.pointerDown(item, { pointerId: 1, clientX: 500 });
    fireEvent.pointerMove(item, { pointerId: 1, clientX: 500 + distance });
    fireEvent.pointerUp(item, { pointerId: 1, clientX: 500 + distance });
    expect(screen.queryByText("swipe me") === null).toBe(closes);
  });

  it("takes the keyboard focus on Alt+T", async () => {
    await area();
    fireEvent.keyDown(document, { altKey: true, code: "KeyT", key: "t" });
    expect(document.activeElement).toBe(screen.getByLabelText("Notifications Alt+T"));
  });
});
