import { renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useAppMode } from "../shared/appMode";
import { resolveStartDestination } from "../routes/startDestination";
import { installFakeCore } from "./support/fakeCore";
import { goTo, PageHarness } from "./support/render";

const installed = { installed: true, missing: [] };
const notInstalled = { installed: false, missing: ["setup marker"] };
const noAppUpdate = { updateAvailable: false, currentVersion: "0.1.4", parityPassed: true, force: false };
const appUpdate = { ...noAppUpdate, updateAvailable: true, targetVersion: "0.1.5" };
const upToDate = { state: "up_to_date", upToDate: true };

describe("start page destination in desktop mode", () => {
  it.each([
    ["everything up to date", installed, noAppUpdate, upToDate, "/desktop/", "Desktop mode: app and runtime are up to date"],
    ["an application update", installed, appUpdate, upToDate, "/desktop/setup/", "Desktop mode: update available"],
    ["a library update", installed, noAppUpdate, { state: "update_available" }, "/desktop/setup/", "Desktop mode: update available"],
    ["a custom library build", installed, noAppUpdate, { state: "custom_build" }, "/desktop/", "Desktop mode: app and runtime are up to date"],
    ["the runtime missing", notInstalled, appUpdate, upToDate, "/desktop/setup/", "Desktop mode: runtime setup required"],
  ])("%s", async (_case, setup, app, lerobot, destination, line) => {
    installFakeCore({ setup_check: () => setup, desktop_update_check: () => app, check_lerobot_update: () => lerobot });
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    await expect(resolveStartDestination(false)).resolves.toBe(destination);
    expect(log).toHaveBeenCalledWith(line);
  });

  it("goes home when any one check fails, such as a command the core lacks", async () => {
    installFakeCore({ setup_check: () => notInstalled, desktop_update_check: () => appUpdate });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(resolveStartDestination(false)).resolves.toBe("/desktop/");
    expect(error).toHaveBeenCalledWith("Failed to check startup status:", "command check_lerobot_update not found");
  });

  it("issues the three checks together", async () => {
    const started: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const held = (cmd: string, value: unknown) => async () => {
      started.push(cmd);
      await gate;
      return value;
    };
    installFakeCore({
      setup_check: held("setup_check", installed),
      desktop_update_check: held("desktop_update_check", noAppUpdate),
      check_lerobot_update: held("check_lerobot_update", upToDate),
    });
    vi.spyOn(console, "log").mockImplementation(() => {});
    const destination = resolveStartDestination(false);
    await Promise.resolve();
    await Promise.resolve();
    expect(started).toHaveLength(3);
    release();
    await expect(destination).resolves.toBe("/desktop/");
  });

  it("sends kiosk mode to the kiosk pages and a plain browser to the desktop home without asking", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    await expect(resolveStartDestination(true)).resolves.toBe("/kiosk/");
    await expect(resolveStartDestination(false)).resolves.toBe("/desktop/");
  });
});

describe("useAppMode", () => {
  it("answers at once from a kiosk path, then follows the core", async () => {
    let answer!: (kiosk: boolean) => void;
    installFakeCore({ get_app_mode: () => new Promise<boolean>((resolve) => (answer = resolve)) });
    goTo("/kiosk/home/");
    const { result } = renderHook(() => useAppMode(), { wrapper: PageHarness });
    expect(result.current).toEqual({ isKioskMode: true, isLoading: false });
    await waitFor(() => expect(answer).toBeTypeOf("function"));
    answer(false);
    await waitFor(() => expect(result.current).toEqual({ isKioskMode: false, isLoading: false }));
  });

  it("is loading on the start page until the core answers", async () => {
    let answer!: (kiosk: boolean) => void;
    const core = installFakeCore({ get_app_mode: () => new Promise<boolean>((resolve) => (answer = resolve)) });
    goTo("/");
    const { result } = renderHook(() => useAppMode(), { wrapper: PageHarness });
    expect(result.current.isLoading).toBe(true);
    await waitFor(() => expect(answer).toBeTypeOf("function"));
    answer(true);
    await waitFor(() => expect(result.current).toEqual({ isKioskMode: true, isLoading: false }));
    renderHook(() => useAppMode(), { wrapper: PageHarness });
    expect(core.callsOf("get_app_mode")).toHaveLength(1);
  });

  it("falls back to the window's path, else desktop, when the core cannot tell", async () => {
    installFakeCore();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    goTo("/");
    const { result } = renderHook(() => useAppMode(), { wrapper: PageHarness });
    await waitFor(() => expect(result.current).toEqual({ isKioskMode: false, isLoading: false }));
    expect(error).toHaveBeenCalledWith("Failed to get app mode:", "command get_app_mode not found");
  });
});
