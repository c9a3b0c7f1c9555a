import { describe, expect, it } from "vitest";
import {
  appUpdateOffer,
  appUpdateTooltip,
  cancelFailureText,
  downloadChipText,
  downloadOutcome,
  hideVersion,
  settleOffer,
  undoHide,
  DISMISSED_VERSION_KEY,
  SEEN_VERSION_KEY,
} from "../routes/desktop/headerState";
import {
  appButtonLabel,
  pillState,
  runtimeAction,
  runtimeButtonLabel,
  runtimeSentence,
  startFailureText,
} from "../routes/desktop/setup/setupState";
import { settingsUpdateLine } from "../routes/desktop/settings/updateLine";
import {
  formatLerobotRuntimeVersionLabel,
  getLerobotRuntimeStatusMessage,
  shownPercent,
  type LerobotUpdateStatus,
} from "../shared/updates";
import { applyProgressEvent, baseRuntimeMissing } from "../shared/components/aiRuntimeSteps";
import { logErrorText } from "../routes/desktop/settings/logs/page";
import { discoveryNetworkText } from "../routes/desktop/robot/lanRobots";
import { previewAddresses } from "../routes/desktop/settings/developer/page";
import { CLOUD_ADDRESSES } from "../shared/environment";

const MINUTE = 60_000;
const NOW = 1_000_000_000;

describe("shown percent", () => {
  it.each([
    ["idle", { running: false, step: "deps", percent: 60, stepStartedAt: NOW }, 0],
    ["deps at its start", { running: true, step: "deps", percent: 52, stepStartedAt: NOW }, 52],
    ["deps after 20 minutes", { running: true, step: "deps", percent: 40, stepStartedAt: NOW - 20 * MINUTE }, 70],
    ["deps after 60 minutes", { running: true, step: "deps", percent: 52, stepStartedAt: NOW - 60 * MINUTE }, 89],
    ["deps with a higher reported figure", { running: true, step: "deps", percent: 95, stepStartedAt: NOW }, 89],
    ["deps started in the future", { running: true, step: "deps", percent: 52, stepStartedAt: NOW + 5 * MINUTE }, 52],
    ["deps without a start", { running: true, step: "deps", percent: 55, stepStartedAt: null }, 55],
    ["another step", { running: true, step: "venv", percent: 40, stepStartedAt: NOW - 60 * MINUTE }, 40],
  ])("%s", (_name, progress, expected) => {
    expect(shownPercent("desktop", progress, NOW)).toBe(expected);
  });

  it("is zero without a record", () => expect(shownPercent("desktop", undefined, NOW)).toBe(0));
});

describe("runtime button", () => {
  it.each([
    [{ running: false, installed: false, updateDue: false }, "Install runtime", "repair"],
    [{ running: false, installed: true, updateDue: false }, "Repair runtime", "repair"],
    [{ running: false, installed: true, updateDue: true }, "Update runtime to 0.2.0", "update"],
    [{ running: false, installed: false, updateDue: true }, "Install runtime", "repair"],
    [{ running: true, installed: false, updateDue: false }, "Installing runtime… ~33%", "repair"],
    [{ running: true, installed: true, updateDue: false }, "Repairing runtime… ~33%", "repair"],
    [{ running: true, installed: true, updateDue: true }, "Updating runtime… ~33%", "update"],
  ])("%o reads %s and sends %s", (flags, label, action) => {
    expect(runtimeButtonLabel({ ...flags, percent: 33, latestLabel: "0.2.0" })).toBe(label);
    expect(runtimeAction(flags.installed, flags.updateDue)).toBe(action);
  });

  it("names no version it does not know", () => {
    expect(runtimeButtonLabel({ running: false, installed: true, updateDue: true, percent: 0, latestLabel: "unknown" })).toBe(
      "Update runtime",
    );
  });

  it.each([
    ["Setup failed: disk full", "Setup failed: disk full"],
    [new Error("boom"), "boom"],
    [{ message: "object message" }, "object message"],
    [{ code: 3 }, "Setup failed."],
    [undefined, "Setup failed."],
  ])("a refused start %o reads %s", (error, text) => expect(startFailureText(error)).toBe(text));
});

describe("setup page texts", () => {
  it.each([
    [true, "installed", "Your runtime.", "Your runtime."],
    [false, "unknown", "unknown", "No robot runtime is installed. Install the latest version."],
    [false, "unknown", "0.2.0", "No robot runtime is installed. Install version 0.2.0."],
    [
      false,
      "0.1.15",
      "0.2.0",
      "Runtime files for version 0.1.15 were downloaded, but setup is not complete. Finish setup to use them.",
    ],
  ])("installed %s, files %s, latest %s", (installed, installedLabel, latest, sentence) => {
    expect(runtimeSentence(installed, "Your runtime.", installedLabel, latest)).toBe(sentence);
  });

  it.each([
    [{ loading: true, warning: true, notInstalled: true, update: true }, "loading"],
    [{ loading: false, warning: true, notInstalled: true, update: true }, "warning"],
    [{ loading: false, warning: false, notInstalled: true, update: true }, "setup"],
    [{ loading: false, warning: false, notInstalled: false, update: true }, "update"],
    [{ loading: false, warning: false, update: false }, "current"],
  ])("pill %o is %s", (flags, state) => expect(pillState(flags)).toBe(state));

  it.each([
    [true, false, false, "Installing app update… 40%"],
    [false, true, false, "Update app to 0.3.0"],
    [false, false, false, "App is up to date"],
    // Offline: the failed check is no news that the app is current.
    [false, false, true, "Update check unavailable"],
  ])("app button installing %s, offered %s, check failed %s", (installing, offered, failed, label) => {
    expect(appButtonLabel(installing, 40, offered, "0.3.0", failed)).toBe(label);
  });
});

describe("runtime labels and sentences", () => {
  it.each([
    ["halvex/0.2.0", null, "0.2.0"],
    ["kiosk/0.2.0", null, "0.2.0"],
    ["  halvex/kiosk/1.0 ", null, "1.0"],
    [null, "0123456789abcdef", "0123456789"],
    ["  ", "abc", "abc"],
    [null, null, "unknown"],
  ])("tag %s commit %s labels %s", (tag, commit, label) => {
    expect(formatLerobotRuntimeVersionLabel(tag, commit)).toBe(label);
  });

  const status = (state: string, message: string | null = null): LerobotUpdateStatus => ({
    state: state as LerobotUpdateStatus["state"],
    upToDate: state === "up_to_date",
    currentCommit: null,
    latestCommit: null,
    currentTag: null,
    latestTag: null,
    message,
  });
  it.each([
    [status("up_to_date"), true, "Checking lerobot-halvex runtime release status..."],
    [null, false, "lerobot-halvex runtime release status is unavailable."],
    [status("unknown", "  Tag listing failed  "), false, "Tag listing failed"],
    [status("update_available", "   "), false, "A newer lerobot-halvex runtime release tag is available."],
    [status("custom_build"), false, "This runtime is on an untagged local checkout."],
    [status("unknown"), false, "lerobot-halvex runtime release metadata is unavailable."],
    [status("up_to_date"), false, "Your lerobot-halvex runtime is on the latest released tag."],
  ])("%o loading %s", (given, loading, sentence) => {
    expect(getLerobotRuntimeStatusMessage(given, loading)).toBe(sentence);
  });
});

describe("settings update line", () => {
  it.each([
    [{ updateAvailable: true, targetVersion: "0.3.0" }, { state: "update_available" }, "App update available: 0.3.0"],
    [{ updateAvailable: true, targetVersion: null }, undefined, "App update available: new version"],
    [{ updateAvailable: false, targetVersion: null }, { state: "update_available" }, "lerobot-halvex runtime update available"],
    [undefined, { state: "custom_build" }, "lerobot-halvex runtime is on a custom local build"],
    [undefined, { state: "unknown" }, "lerobot-halvex runtime release metadata needs attention"],
    [undefined, { state: "up_to_date" }, "Status: No confirmed updates"],
    [undefined, undefined, "Status: No confirmed updates"],
  ])("%o with %o", (app, runtime, line) => expect(settingsUpdateLine(app, runtime)).toBe(line));
});

describe("header decisions", () => {
  it.each([
    [{ updateAvailable: true, targetVersion: "1.2.0", force: false }, { version: "1.2.0", forced: false }],
    [{ updateAvailable: true, targetVersion: "1.2.0", force: true }, { version: "1.2.0", forced: true }],
    [{ updateAvailable: true, targetVersion: "", force: true }, { version: null, forced: false }],
    [{ updateAvailable: false, targetVersion: "1.2.0", force: true }, { version: null, forced: false }],
    [{ updateAvailable: true, targetVersion: "1.2.0", force: "true" as unknown as boolean }, { version: "1.2.0", forced: false }],
  ])("offer of %o", (status, offer) => expect(appUpdateOffer(status)).toEqual(offer));

  it("hides a version until undone, highlights a new one once, and never hides a forced one", () => {
    hideVersion("1.2.0");
    expect(settleOffer({ version: "1.2.0", forced: false })).toEqual({ hidden: true, highlight: true });
    expect(window.localStorage.getItem(SEEN_VERSION_KEY)).toBe("1.2.0");
    expect(settleOffer({ version: "1.2.0", forced: false })).toEqual({ hidden: true, highlight: false });
    expect(settleOffer({ version: "1.2.0", forced: true })).toEqual({ hidden: false, highlight: false });
    expect(settleOffer({ version: "1.3.0", forced: false })).toEqual({ hidden: false, highlight: true });
    undoHide();
    expect(window.localStorage.getItem(DISMISSED_VERSION_KEY)).toBeNull();
    expect(settleOffer({ version: null, forced: false })).toEqual({ hidden: false, highlight: false });
  });

  it.each([
    ["1.2.0", "Fixes", "Desktop app update 1.2.0 available. Click to review and install."],
    ["1.2.0", "", "Desktop app update 1.2.0 available."],
    ["1.2.0", null, "Desktop app update 1.2.0 available."],
  ])("tooltip of %s with notes %s", (version, notes, text) => expect(appUpdateTooltip(version, notes)).toBe(text));

  it.each([
    [{ status: "downloading", progress: 42 }, "Model 42%"],
    [{ status: "starting", progress: null }, "Model 0%"],
    [{ status: "cancelling", progress: 42 }, "Cancelling model…"],
  ])("chip of %o", (status, text) => expect(downloadChipText(status)).toBe(text));

  it.each([
    [new Error("gone"), "gone"],
    ["There is no active model download to cancel.", "There is no active model download to cancel."],
    ["", "Could not cancel model download."],
    [null, "Could not cancel model download."],
  ])("cancel failure %o", (error, text) => expect(cancelFailureText(error)).toBe(text));
});

describe("download outcome notifications", () => {
  const status = (status: string, updatedAtEpochMs: number, extra: { repoId?: string | null; error?: string | null } = {}) => ({
    status,
    updatedAtEpochMs,
    repoId: extra.repoId ?? null,
    error: extra.error ?? null,
  });

  it("says nothing of the first status seen, nor of a repeated stamp", () => {
    expect(downloadOutcome(null, status("completed", 5, { repoId: "org/m" }))).toEqual({ stamp: 5, outcome: null });
    expect(downloadOutcome(5, status("completed", 5, { repoId: "org/m" }))).toEqual({ stamp: 5, outcome: null });
  });

  it.each([
    [status("completed", 6, { repoId: "org/m" }), { kind: "success", text: "Finished downloading org/m." }],
    [status("completed", 6), { kind: "success", text: "Finished downloading model." }],
    [status("error", 6, { error: "Download task failed: 404" }), { kind: "error", text: "Download task failed: 404" }],
    [status("error", 6, { error: "" }), null],
    [
      status("cancelled", 6),
      { kind: "info", text: "Model download cancelled. Partial files were kept for a future resume." },
    ],
    [status("downloading", 6), null],
  ])("%o after another stamp", (given, outcome) => {
    expect(downloadOutcome(5, given)).toEqual({ stamp: 6, outcome });
  });
});

describe("AI runtime steps", () => {
  it.each([
    [{ step: "deps", status: "started", message: "Installing" }, { deps: "started" }, "Installing"],
    [{ step: "deps", status: "success", message: null }, { deps: "success" }, null],
    [{ step: "deps", status: "error", message: "pip failed" }, { deps: "error" }, "pip failed"],
    [{ step: "deps", status: "skipped", message: "" }, { deps: "pending" }, null],
    [{ step: "deps", status: "log", message: "a line" }, { deps: "started" }, "a line"],
    [{ step: "deps", status: "log", message: "" }, { deps: "started" }, null],
    [{ step: "protobuf", status: "success", message: null }, { deps: "started", protobuf: "success" }, null],
  ])("%o", (event, states, line) => {
    expect(applyProgressEvent({ deps: "started" }, event)).toEqual({ states, line });
  });

  it.each([
    [["modules/lerobot-halvex"], true],
    [["lerobot-halvex/.venv", "setup marker"], true],
    [["desktop extras marker"], false],
    [[], false],
  ])("missing %o names the base runtime: %s", (missing, expected) => expect(baseRuntimeMissing(missing)).toBe(expected));
});

describe("settings pages", () => {
  it.each([
    [new Error("bad"), "bad"],
    ["Failed to read log dir", "Failed to read log dir"],
    [undefined, "Unknown error"],
    [42, "42"],
  ])("log error %o reads %s", (error, text) => expect(logErrorText(error)).toBe(text));

  const typed = {
    customGraphqlApiUrl: "http://10.0.0.2:5200/v1/graphql",
    customStudioWebUrl: "http://10.0.0.2:3000",
    customUpdaterManifestUrl: "http://10.0.0.2:3000/latest.json",
  };
  it("previews the fixed cloud addresses, or the fields as typed for the developer", () => {
    expect(previewAddresses("staging", typed)).toEqual({
      graphql: CLOUD_ADDRESSES.staging.graphqlApiUrl,
      studio: CLOUD_ADDRESSES.staging.studioWebUrl,
      manifest: CLOUD_ADDRESSES.staging.updaterManifestUrl,
    });
    expect(previewAddresses("local", typed)).toEqual({
      graphql: typed.customGraphqlApiUrl,
      studio: typed.customStudioWebUrl,
      manifest: typed.customUpdaterManifestUrl,
    });
  });
});

describe("discovery dialog's network line", () => {
  const found = { localIp: "192.168.1.20", subnet: "192.168.1.*", hosts: [], message: null };
  const noAddress =
    "Unable to detect a private LAN address on this desktop. Connect to the same network as the robot and try again.";
  it.each([
    [found, false, null, "192.168.1.20 scanning 192.168.1.*"],
    [null, true, null, "Looking up your desktop LAN address..."],
    // A lookup that found nothing has ended: it no longer reads as under way.
    [null, false, noAddress, "No LAN address was found on this desktop."],
    [null, false, "Robot discovery task failed: task 3 was cancelled", "The LAN scan could not be completed."],
    [null, true, noAddress, "Looking up your desktop LAN address..."],
  ])("result %o, scanning %s, failure %s", (result, scanning, failure, text) => {
    expect(discoveryNetworkText(result, scanning, failure)).toBe(text);
  });
});
