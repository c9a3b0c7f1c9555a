import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { GeneralModal } from "../shared/components/GeneralModal";
import { useVirtualKeyboard, VirtualKeyboardProvider } from "../shared/keyboard/VirtualKeyboardProvider";
import { MainLayout } from "../shared/layouts";
import { notify, NotificationArea, toastErrorDefaults } from "../shared/notifications";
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
  it("closes a shared-style notification when it is clicked", async () => {
    render(<NotificationArea />);
    await waitFor(() => expect(screen.getByLabelText("Notifications Alt+T")).toBeTruthy());
    act(() => {
      notify("error", "Teleop process failed: gone", toastErrorDefaults);
    });
    const text = await screen.findByText("Teleop process failed: gone");
    expect(toastErrorDefaults.duration).toBe(3000);
    fireEvent.click(text);
    await waitFor(() => expect(screen.queryByText("Teleop process failed: gone")).toBeNull());
  });
});
