import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import type { ReactNode } from "react";
import { DesktopHeaderBar } from "../routes/desktop/DesktopHeaderBar";
import DesktopSetupPage from "../routes/desktop/setup/page";
import DesktopDeveloperSettingsPage, { DATA_CAPTURE_KEY } from "../routes/desktop/settings/developer/page";
import DesktopLogsPage from "../routes/desktop/settings/logs/page";
import DesktopHomePage, { STORE_URL, SUPPORT_DISCORD_URL } from "../routes/desktop/page";
import { AIRuntimeCard } from "../shared/components/AIRuntimeCard";
import {
  DEFAULT_CUSTOM_ADDRESSES,
  getDefaultDesktopEnvironmentSettings,
  resetDesktopEnvironmentSettingsForTesting,
  type DesktopEnvironmentSettings,
} from "../shared/environment";
import { NotificationArea } from "../shared/notifications";
import { queryClient } from "../shared/query/queryClient";
import { AI_MODEL_DOWNLOAD_STATUS_KEY, DESKTOP_SETUP_PROGRESS_KEY } from "../shared/query/keys";
import { DISMISSED_VERSION_KEY } from "../routes/desktop/headerState";
import { installFakeCore, listenerCount } from "./support/fakeCore";
import { PageHarness } from "./support/render";

beforeEach(() => {
  resetDesktopEnvironmentSettingsForTesting();
  for (const level of ["log", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

function renderPage(page: ReactNode) {
  return render(
    <PageHarness>
      {page}
      <NotificationArea />
    </PageHarness>,
  );
}

const button = (name: string | RegExp) => screen.findByRole("button", { name });

const idleProgress = {
  running: false,
  action: null as string | null,
  step: null as string | null,
  status: null as string | null,
  percent: 0,
  message: null,
  error: null as string | null,
  startedAt: null,
  stepStartedAt: null as number | null,
  log: [] as string[],
};
const currentRuntime = {
  state: "up_to_date",
  upToDate: true,
  currentTag: "halvex/0.1.15",
  latestTag: "halvex/0.1.15",
  currentCommit: "abc",
  latestCommit: "abc",
  message: null,
};
const noAppUpdate = {
  updateAvailable: false,
  currentVersion: "0.1.4",
  targetVersion: null,
  releaseNotes: null,
  parityPassed: true,
  force: false,
  error: null,
};
const download = (status: string, stamp: number, extra: Record<string, unknown> = {}) => ({
  running: ["starting", "downloading", "stalled", "cancelling"].includes(status),
  repoId: "org/policy",
  modelName: null,
  status,
  progress: 40,
  downloadedBytes: null,
  totalBytes: null,
  speedBps: null,
  stallSeconds: 0,
  currentFile: null,
  currentFileBytes: null,
  currentFileTotalBytes: null,
  message: null,
  error: null,
  cancelRequested: false,
  updatedAtEpochMs: stamp,
  ...extra,
});

describe("header bar", () => {
  function headerCore(overrides: Record<string, () => unknown> = {}) {
    return installFakeCore({
      get_ai_model_download_status: () => download("idle", 1),
      get_desktop_environment_settings: () => getDefaultDesktopEnvironmentSettings(),
      desktop_update_check: () => noAppUpdate,
      check_lerobot_update: () => currentRuntime,
      desktop_setup_progress: () => idleProgress,
      ...overrides,
    });
  }
  const refetchDownload = () => act(() => queryClient.refetchQueries({ queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY }));

  it("raises one notification per new download stamp, and none for the status found at mount", async () => {
    let status = download("completed", 10);
    headerCore({ get_ai_model_download_status: () => status });
    renderPage(<DesktopHeaderBar />);
    await waitFor(() => expect(queryClient.getQueryData(AI_MODEL_DOWNLOAD_STATUS_KEY)).toBeTruthy());
    await refetchDownload();
    expect(screen.queryByText(/Finished downloading/)).toBeNull();

    status = download("downloading", 11);
    await refetchDownload();
    expect(await screen.findByText("Model 40%")).toBeTruthy();

    status = download("completed", 12);
    await refetchDownload();
    await refetchDownload();
    await screen.findByText("Finished downloading org/policy.");
    expect(screen.getAllByText("Finished downloading org/policy.")).toHaveLength(1);

    status = download("error", 13, { error: "Download task failed: 404" });
    await refetchDownload();
    await screen.findByText("Download task failed: 404");
  });

  it("shows a cancelling download with its stop button disabled, and a failed cancel", async () => {
    let status = download("downloading", 5);
    headerCore({
      get_ai_model_download_status: () => status,
      cancel_ai_model_download: () => {
        throw "There is no active model download to cancel.";
      },
    });
    renderPage(<DesktopHeaderBar />);
    fireEvent.click(await button("Cancel model download"));
    await screen.findByText("There is no active model download to cancel.");
    status = download("cancelling", 6, { cancelRequested: true });
    await refetchDownload();
    await screen.findByText("Cancelling model…");
    expect((await button("Cancel model download")).hasAttribute("disabled")).toBe(true);
  });

  it("hides an update version until undone, but never a forced one", async () => {
    let force = false;
    headerCore({
      desktop_update_check: () => ({ ...noAppUpdate, updateAvailable: true, targetVersion: "1.2.0", force }),
    });
    const view = renderPage(<DesktopHeaderBar />);
    await screen.findByText("App Update 1.2.0");
    fireEvent.click(await button("Hide this app update version"));
    await waitFor(() => expect(screen.queryByText("App Update 1.2.0")).toBeNull());
    expect(window.localStorage.getItem(DISMISSED_VERSION_KEY)).toBe("1.2.0");
    fireEvent.click(await screen.findByText("Desktop update hidden for 1.2.0."));
    expect(screen.getByText("Desktop update hidden for 1.2.0.")).toBeTruthy();
    fireEvent.click(await button("Undo"));
    await waitFor(() => expect(screen.queryByText("Desktop update hidden for 1.2.0.")).toBeNull());
    await screen.findByText("App Update 1.2.0");
    expect(window.localStorage.getItem(DISMISSED_VERSION_KEY)).toBeNull();

    view.unmount();
    queryClient.clear();
    window.localStorage.setItem(DISMISSED_VERSION_KEY, "1.2.0");
    force = true;
    renderPage(<DesktopHeaderBar />);
    await screen.findByText("App Update 1.2.0");
    expect(screen.queryByRole("button", { name: "Hide this app update version" })).toBeNull();
  });

  it("follows a running runtime operation and holds the app update back meanwhile", async () => {
    headerCore({
      desktop_update_check: () => ({ ...noAppUpdate, updateAvailable: true, targetVersion: "1.2.0" }),
      desktop_setup_progress: () => ({ ...idleProgress, running: true, action: "repair", step: "venv", percent: 40 }),
      get_desktop_environment_settings: () => ({ ...getDefaultDesktopEnvironmentSettings(), badgeLabel: "DEV MODE" }),
    });
    renderPage(<DesktopHeaderBar />);
    await screen.findByText("Runtime ~40%");
    expect((await button("App Update 1.2.0")).hasAttribute("disabled")).toBe(true);
    expect((await button("DEV MODE")).getAttribute("title")).toBe("Open desktop developer settings");
  });
});

describe("home page", () => {
  it("opens the store and the support server through the opener", async () => {
    const core = installFakeCore({ "plugin:opener|open_url": () => null });
    renderPage(<DesktopHomePage />);
    fireEvent.click(await button("Visit the Store"));
    fireEvent.click(await button("Join Support Discord"));
    await waitFor(() => expect(core.callsOf("plugin:opener|open_url")).toEqual([{ url: STORE_URL }, { url: SUPPORT_DISCORD_URL }]));
  });
});

describe("setup page", () => {
  it("installs the runtime from scratch, follows the polled progress and ends on the ready banner", async () => {
    let installed = false;
    let progress = { ...idleProgress };
    const core = installFakeCore({
      setup_check: () => ({ installed, missing: installed ? [] : ["modules/lerobot-halvex"] }),
      check_lerobot_update: () => (installed ? currentRuntime : { ...currentRuntime, state: "unknown", currentTag: null, currentCommit: null }),
      desktop_update_check: () => noAppUpdate,
      desktop_setup_progress: () => progress,
      desktop_setup_start: () => {
        progress = { ...idleProgress, running: true, action: "repair", step: "deps", percent: 52, stepStartedAt: Date.now(), log: ["Installing"] };
        return null;
      },
    });
    renderPage(<DesktopSetupPage />);
    fireEvent.click(await button("Install runtime"));
    await waitFor(() => expect(core.callsOf("desktop_setup_start")).toEqual([{ action: "repair", force: false }]));
    await screen.findByText("Installing runtime… ~52%");
    expect((await button("App is up to date")).hasAttribute("disabled")).toBe(true);
    await screen.findByText("Installing");

    installed = true;
    progress = { ...progress, running: false, step: "complete", status: "success", percent: 100, log: ["Installing", "Setup complete"] };
    await act(() => queryClient.refetchQueries({ queryKey: DESKTOP_SETUP_PROGRESS_KEY }));
    await screen.findByText("Your desktop is ready");
    expect(await button("Repair runtime")).toBeTruthy();
  });

  it("ends on the ready banner when the run is over before any poll saw it running", async () => {
    let installed = false;
    let progress = { ...idleProgress };
    installFakeCore({
      setup_check: () => ({ installed, missing: installed ? [] : ["modules/lerobot-halvex"] }),
      check_lerobot_update: () => (installed ? currentRuntime : { ...currentRuntime, state: "unknown", currentTag: null, currentCommit: null }),
      desktop_update_check: () => noAppUpdate,
      desktop_setup_progress: () => progress,
      desktop_setup_start: () => {
        installed = true;
        progress = { ...idleProgress, running: false, action: "repair", step: "complete", status: "success", percent: 100, log: ["$ uv venv", "Setup complete"] };
        return null;
      },
    });
    renderPage(<DesktopSetupPage />);
    fireEvent.click(await button("Install runtime"));
    await screen.findByText("Your desktop is ready");
    expect(await button("Repair runtime")).toBeTruthy();
  });

  it("shows a refused start in the red box and as a stamped output line", async () => {
    installFakeCore({
      setup_check: () => ({ installed: true, missing: [] }),
      check_lerobot_update: () => ({ ...currentRuntime, state: "update_available", latestTag: "halvex/0.2.0" }),
      desktop_update_check: () => noAppUpdate,
      desktop_setup_progress: () => idleProgress,
      desktop_setup_start: () => {
        throw "A desktop runtime operation is already running.";
      },
    });
    renderPage(<DesktopSetupPage />);
    fireEvent.click(await button("Update runtime to 0.2.0"));
    expect((await screen.findByRole("alert")).textContent).toBe("A desktop runtime operation is already running.");
    await screen.findByText(/^\[.+\] A desktop runtime operation is already running\.$/);
    expect(screen.queryByText("Your desktop is ready")).toBeNull();
  });
});

describe("a failed runtime install", () => {
  it("brings its error into view, on the setup page and on the AI runtime card", async () => {
    const revealed = vi.fn();
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = revealed;
    onTestFinished(() => { Element.prototype.scrollIntoView = original; });
    let progress = { ...idleProgress };
    installFakeCore({
      setup_check: () => ({ installed: false, missing: ["modules/lerobot-halvex"] }),
      setup_desktop_extras_check: () => ({ installed: false, missing: ["modules/lerobot-halvex"] }),
      get_lerobot_halvex_dir: () => "/data/modules/lerobot-halvex",
      setup_run: () => { throw "Missing lerobot-halvex zip URL"; },
      check_lerobot_update: () => ({ ...currentRuntime, state: "unknown", currentTag: null, currentCommit: null }),
      desktop_update_check: () => noAppUpdate,
      desktop_setup_progress: () => progress,
      desktop_setup_start: () => {
        progress = { ...idleProgress, running: true, action: "repair", step: "deps", percent: 52, stepStartedAt: Date.now(), log: ["Installing"] };
        return null;
      },
    });
    const page = renderPage(<DesktopSetupPage />);
    fireEvent.click(await button("Install runtime"));
    await screen.findByText("Installing");
    progress = { ...progress, running: false, status: "error", error: "Dependency install failed: exit 1", log: ["Installing", "boom"] };
    await act(() => queryClient.refetchQueries({ queryKey: DESKTOP_SETUP_PROGRESS_KEY }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("Dependency install failed: exit 1");
    await waitFor(() => expect(revealed.mock.contexts).toContain(alert));
    page.unmount();

    renderPage(<AIRuntimeCard><p>model list</p></AIRuntimeCard>);
    fireEvent.click(await button("Install AI runtime"));
    await screen.findByText("The AI runtime status needs attention.");
    const line = [...document.querySelectorAll("p")].find((p) => p.textContent === "Missing lerobot-halvex zip URL")!;
    expect(line).toBeTruthy();
    await waitFor(() => expect(revealed.mock.contexts).toContain(line));
  });
});

describe("developer settings page", () => {
  const developer = (addresses: Partial<DesktopEnvironmentSettings> = {}): DesktopEnvironmentSettings => ({
    ...getDefaultDesktopEnvironmentSettings(),
    environment: "local",
    displayName: "Developer",
    badgeLabel: "DEV MODE",
    ...addresses,
  });

  it("saves on every card click with the fields and the stored log level, and takes the returned addresses", async () => {
    const stored = { ...getDefaultDesktopEnvironmentSettings(), teleopLogLevel: "debug" };
    const core = installFakeCore({
      get_desktop_environment_settings: () => stored,
      save_desktop_environment_settings: (args) => {
        const input = (args as { settings: Record<string, string> }).settings;
        return input.environment === "local"
          ? developer({ customStudioWebUrl: `http://${input.customStudioWebUrl}`, teleopLogLevel: "debug" })
          : { ...stored };
      },
    });
    renderPage(<DesktopDeveloperSettingsPage />);
    fireEvent.click(await button(/^Production/));
    await screen.findByText("Desktop environment updated");
    fireEvent.click(await button(/^Developer/));
    const field = (await screen.findByRole("textbox", { name: /^Studio Web URL/ })) as HTMLInputElement;
    await waitFor(() => expect(field.disabled).toBe(false));
    fireEvent.change(field, { target: { value: "10.0.0.5:3000" } });
    fireEvent.blur(field);
    await waitFor(() => expect(field.value).toBe("http://10.0.0.5:3000"));

    const saves = core.callsOf("save_desktop_environment_settings").map((args) => (args as { settings: unknown }).settings);
    expect(saves).toEqual([
      { environment: "production", teleopLogLevel: "debug", ...DEFAULT_CUSTOM_ADDRESSES },
      { environment: "local", teleopLogLevel: "debug", ...DEFAULT_CUSTOM_ADDRESSES },
      { environment: "local", teleopLogLevel: "debug", ...DEFAULT_CUSTOM_ADDRESSES, customStudioWebUrl: "10.0.0.5:3000" },
    ]);
  });

  it("shows the fixed text when the core refuses a save", async () => {
    installFakeCore({
      get_desktop_environment_settings: () => getDefaultDesktopEnvironmentSettings(),
      save_desktop_environment_settings: () => {
        throw "URL cannot be empty";
      },
    });
    renderPage(<DesktopDeveloperSettingsPage />);
    fireEvent.click(await button(/^Staging/));
    await screen.findByText("Could not save developer settings");
    await screen.findByText("Failed to save developer settings");
    expect((await button(/^Staging/)).getAttribute("aria-pressed")).toBe("true");
  });

  it.each([
    [null, true],
    ["false", false],
    ["no", true],
  ])("data capture with %j stored starts %s and a click flips it", async (stored, on) => {
    if (stored !== null) window.localStorage.setItem(DATA_CAPTURE_KEY, stored);
    installFakeCore({ get_desktop_environment_settings: () => getDefaultDesktopEnvironmentSettings() });
    renderPage(<DesktopDeveloperSettingsPage />);
    const toggle = await screen.findByRole("switch", { name: "Allow sending telemetry data" });
    await waitFor(() => expect(toggle.getAttribute("aria-checked")).toBe(String(on)));
    fireEvent.click(toggle);
    expect(window.localStorage.getItem(DATA_CAPTURE_KEY)).toBe(String(!on));
  });
});

describe("logs page", () => {
  it("keeps the lines of a failed refresh, empties them on clear, and opens the folder with forward slashes", async () => {
    let fail = false;
    const core = installFakeCore({
      get_log_dir: () => "C:\\Users\\op\\logs",
      get_log_tail_all: () => {
        if (fail) throw "Failed to read logs: permission denied";
        return ["[2026-01-01] first", "[2026-01-02] second"];
      },
      clear_log_dir: () => 2,
      "plugin:opener|open_path": () => null,
    });
    renderPage(<DesktopLogsPage />);
    await screen.findByText("[2026-01-02] second");
    expect(core.callsOf("get_log_tail_all")).toEqual([{ maxLines: 400, maxLinesPerFile: 200 }]);
    fail = true;
    fireEvent.click(await button("Refresh"));
    await screen.findByText("Failed to load logs: Failed to read logs: permission denied");
    expect(screen.getByText("[2026-01-01] first")).toBeTruthy();

    fireEvent.click(await button("Clear Logs"));
    await screen.findByText("No logs yet.");
    expect(screen.queryByText(/Failed to load logs/)).toBeNull();

    fireEvent.click(await button("Open Logs Folder"));
    await waitFor(() => expect(core.callsOf("plugin:opener|open_path")).toEqual([{ path: "C:/Users/op/logs" }]));
    expect(screen.getByText("C:\\Users\\op\\logs")).toBeTruthy();
  });
});

describe("AI runtime card", () => {
  it("follows both progress events, keeps the error of a failed install and brings the button back on Hide", async () => {
    const core = installFakeCore({
      setup_check: () => ({ installed: false, missing: ["modules/lerobot-halvex"] }),
      setup_desktop_extras_check: () => ({ installed: false, missing: ["modules/lerobot-halvex", "desktop extras marker"] }),
      get_lerobot_halvex_dir: () => "/data/modules/lerobot-halvex",
      setup_run: () => {
        core.deliver("setup:progress", { step: "download", status: "started", message: "Downloading lerobot-halvex" });
        core.deliver("setup:progress", { step: "download", status: "error", message: "Missing lerobot-halvex zip URL" });
        throw "Missing lerobot-halvex zip URL";
      },
    });
    renderPage(
      <AIRuntimeCard>
        <p>model list</p>
      </AIRuntimeCard>,
    );
    await screen.findByText("The robot runtime and AI modules need to be installed. Both will be set up together.");
    await waitFor(() => expect(listenerCount(core, "setup:progress")).toBe(1));
    expect(listenerCount(core, "setup:desktop-extras-progress")).toBe(1);
    expect(await button("Open settings")).toBeTruthy();

    fireEvent.click(await button("Install AI runtime"));
    await screen.findByText("The AI runtime status needs attention.");
    const download = document.querySelector('[data-step="download"]')!;
    expect(download.textContent).toContain("error");
    expect(screen.getAllByText(/Missing lerobot-halvex zip URL/).length).toBeGreaterThan(1);
    expect(screen.queryByRole("button", { name: "Install AI runtime" })).toBeNull();

    fireEvent.click(await button("Hide"));
    expect(await button("Install AI runtime")).toBeTruthy();
  });

  it("shows its content once everything is installed, and unsubscribes when it goes", async () => {
    const core = installFakeCore({
      setup_check: () => ({ installed: true, missing: [] }),
      setup_desktop_extras_check: () => ({ installed: true, missing: [] }),
    });
    const view = renderPage(
      <AIRuntimeCard>
        <p>model list</p>
      </AIRuntimeCard>,
    );
    await screen.findByText("model list");
    await waitFor(() => expect(listenerCount(core, "setup:progress")).toBe(1));
    view.unmount();
    expect(listenerCount(core, "setup:progress")).toBe(0);
    expect(listenerCount(core, "setup:desktop-extras-progress")).toBe(0);
  });
});
