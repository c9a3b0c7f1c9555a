import { afterEach, describe, expect, it } from "vitest";
import {
  createDownloadProgressTracker,
  fetchDesktopAppUpdateStatus,
  formatLerobotRuntimeVersionLabel,
  getDesktopAppInstallProgress,
  getLerobotRuntimeStatusMessage,
  installAvailableDesktopUpdate,
  isLerobotRuntimeUpdateAvailable,
  resetDesktopAppInstallForTesting,
  subscribeToDesktopAppInstallProgress,
  type LerobotUpdateStatus,
} from "../shared/updates";
import { installFakeCore, type FakeCore } from "./support/fakeCore";

afterEach(() => resetDesktopAppInstallForTesting());

describe("runtime labels and sentences", () => {
  it.each([
    ["halvex/0.2.0", null, "0.2.0"],
    ["kiosk/0.2.0", null, "0.2.0"],
    ["  halvex/kiosk/1.0.0 ", "abc", "1.0.0"],
    ["   ", "0123456789abcdef", "0123456789"],
    [null, "0123456789abcdef", "0123456789"],
    [null, "  ", "unknown"],
    [undefined, undefined, "unknown"],
  ])("tag %j and commit %j label as %j", (tag, commit, label) => {
    expect(formatLerobotRuntimeVersionLabel(tag, commit)).toBe(label);
  });

  const status = (state: string, message: string | null = null): LerobotUpdateStatus => ({ state, message });
  it.each<[LerobotUpdateStatus | null, boolean, string]>([
    [status("update_available"), true, "Checking lerobot-halvex runtime release status..."],
    [null, false, "lerobot-halvex runtime release status is unavailable."],
    [status("unknown", "  Tag listing failed.  "), false, "Tag listing failed."],
    [status("update_available", "   "), false, "A newer lerobot-halvex runtime release tag is available."],
    [status("custom_build"), false, "This runtime is on an untagged local checkout."],
    [status("unknown"), false, "lerobot-halvex runtime release metadata is unavailable."],
    [status("up_to_date"), false, "Your lerobot-halvex runtime is on the latest released tag."],
  ])("%j (loading %j) reads %j", (s, loading, sentence) => {
    expect(getLerobotRuntimeStatusMessage(s, loading)).toBe(sentence);
  });

  it("counts only the update_available state as an update", () => {
    expect([status("update_available"), status("unknown"), null].map(isLerobotRuntimeUpdateAvailable)).toEqual([
      true,
      false,
      false,
    ]);
  });
});

describe("application update status", () => {
  it("answers the fallback with the shell's version and the error when the check fails", async () => {
    expect(await fetchDesktopAppUpdateStatus()).toMatchObject({ updateAvailable: false, currentVersion: null, error: null });
    installFakeCore({
      desktop_update_check: () => {
        throw "   ";
      },
      "plugin:app|version": () => "0.1.4",
    });
    expect(await fetchDesktopAppUpdateStatus()).toEqual({
      updateAvailable: false,
      currentVersion: "0.1.4",
      targetVersion: null,
      releaseNotes: null,
      parityPassed: true,
      force: false,
      error: "Unknown desktop update check error",
    });
  });
});

describe("download progress", () => {
  it("logs every 10 points of a known length and never passes 90 before the end", () => {
    const percents: number[] = [];
    const unsubscribe = subscribeToDesktopAppInstallProgress(() => percents.push(getDesktopAppInstallProgress().percent));
    const track = createDownloadProgressTracker("0.1.5");
    track({ event: "Started", data: { contentLength: 1000 } });
    for (let i = 0; i < 20; i++) track({ event: "Progress", data: { chunkLength: 50 } });
    expect(Math.max(...percents)).toBe(90);
    track({ event: "Finished" });
    unsubscribe();
    const lines = getDesktopAppInstallProgress().logs.filter((l) => l.startsWith("Download progress"));
    expect(lines.map((l) => Number(/(\d+)%/.exec(l)![1]))).toEqual([5, 15, 25, 35, 45, 55, 65, 75, 85, 95]);
    expect(getDesktopAppInstallProgress().logs[0]).toBe("Downloading 0.1.5 (0.0 MB)...");
    expect(getDesktopAppInstallProgress().percent).toBe(95);
  });

  it("goes from 1 straight to 95 without a length", () => {
    const percents: number[] = [];
    subscribeToDesktopAppInstallProgress(() => percents.push(getDesktopAppInstallProgress().percent));
    const track = createDownloadProgressTracker("0.1.5");
    track({ event: "Started", data: {} });
    track({ event: "Progress", data: { chunkLength: 4096 } });
    track({ event: "Finished" });
    expect([...new Set(percents)]).toEqual([1, 95]);
    expect(getDesktopAppInstallProgress().logs).toEqual([
      "Downloading 0.1.5...",
      "Download complete. Verifying signature and installing update...",
    ]);
  });
});

describe("installAvailableDesktopUpdate", () => {
  const release = (version: string, force = false) => ({
    version,
    currentVersion: "0.1.4",
    date: null,
    body: "Faster start.",
    rawJson: { version, force },
  });

  function updaterCore(found: ReturnType<typeof release> | null, confirm = true): FakeCore {
    const core = installFakeCore({
      "plugin:updater|check": () => found,
      "plugin:dialog|message": () => null,
      "plugin:dialog|confirm": () => confirm,
      "plugin:process|restart": () => null,
    });
    core.on("plugin:updater|download_and_install", (args) => {
      const channel = String(args!.channel);
      core.deliver(channel, { event: "Started", data: { contentLength: 100 } });
      core.deliver(channel, { event: "Progress", data: { chunkLength: 100 } });
      core.deliver(channel, { event: "Finished", data: {} });
      return null;
    });
    return core;
  }

  it("runs one flow for two quick clicks, asks once, installs and restarts", async () => {
    const core = updaterCore(release("0.1.5"));
    const first = installAvailableDesktopUpdate({ expectedVersion: "0.1.5" });
    const second = installAvailableDesktopUpdate({ expectedVersion: "0.1.5" });
    expect(second).toBe(first);
    expect(getDesktopAppInstallProgress().running).toBe(true);
    expect(await first).toBe(true);
    expect(core.callsOf("plugin:dialog|confirm")).toEqual([
      { message: "Install desktop update 0.1.5?\n\nRelease notes:\nFaster start.", title: "Desktop Update" },
    ]);
    expect(core.callsOf("plugin:updater|download_and_install")).toHaveLength(1);
    expect(core.callsOf("plugin:process|restart")).toHaveLength(1);
    expect(getDesktopAppInstallProgress()).toMatchObject({ running: false, percent: 100, error: null });
    expect(getDesktopAppInstallProgress().logs.at(-1)).toBe("Update installed successfully. Relaunching Halvex Studio...");
  });

  it.each([
    ["a changed release", release("0.1.6"), true, " 0.1.5 ", "Update Refreshed",
      "A newer update (0.1.6) is now available. Please click update again to install the newest version."],
    ["no release", null, true, "0.1.5", "Up To Date", "No desktop app update is currently available."],
    ["a declined release", release("0.1.5"), false, "0.1.5", null, null],
  ])("stops without installing for %s", async (_what, found, confirm, expected, title, message) => {
    const core = updaterCore(found, confirm);
    expect(await installAvailableDesktopUpdate({ expectedVersion: expected })).toBe(false);
    expect(core.callsOf("plugin:updater|download_and_install")).toHaveLength(0);
    expect(core.callsOf("plugin:dialog|message")).toEqual(title ? [{ message, title, kind: "info" }] : []);
    expect(getDesktopAppInstallProgress().running).toBe(false);
  });

  it("installs a forced release after telling, without asking", async () => {
    const core = updaterCore(release("0.1.5", true));
    expect(await installAvailableDesktopUpdate({ expectedVersion: "0.1.5" })).toBe(true);
    expect(core.callsOf("plugin:dialog|confirm")).toHaveLength(0);
    expect(core.callsOf("plugin:dialog|message")[0]).toMatchObject({ title: "Update Required" });
  });

  it("reports a refused signature in the record and the failure dialog", async () => {
    const core = updaterCore(release("0.1.5"));
    const refusal = "The update 0.1.5 was not installed: The update signature does not match the downloaded file.";
    core.on("plugin:updater|download_and_install", () => {
      throw refusal;
    });
    expect(await installAvailableDesktopUpdate()).toBe(false);
    expect(getDesktopAppInstallProgress()).toMatchObject({ running: false, error: refusal });
    expect(getDesktopAppInstallProgress().logs.at(-1)).toBe(`Update failed: ${refusal}`);
    expect(core.callsOf("plugin:dialog|message")).toEqual([
      { message: `Failed to install desktop update.\n\n${refusal}`, title: "Update Failed", kind: "error" },
    ]);
    expect(core.callsOf("plugin:process|restart")).toHaveLength(0);
  });
});
