import { act, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { NotificationArea } from "../shared/notifications";
import { RobotStatusProvider } from "../shared/RobotStatusProvider";
import { queryClient } from "../shared/query/queryClient";
import { ACCESS_POINT_PASSWORD_KEY, ACCESS_POINT_SSID_KEY } from "../shared/query/keys";
import { kioskEventHub } from "../routes/kiosk/robot/kioskEvents";
import { KioskRobotPage } from "../routes/kiosk/robot/page";
import { ManualDriveCard } from "../routes/kiosk/robot/ManualDriveCard";
import { KioskSettingsPage } from "../routes/kiosk/settings/page";
import { KioskWiFiDialog } from "../routes/kiosk/wifi/KioskWiFiDialog";
import { canConnect } from "../routes/kiosk/wifi/wifiList";
import { useComebackNotice } from "../routes/kiosk/comebackNotice";
import { CalibrationPanel } from "../routes/kiosk/robot/CalibrationPanel";
import { placeholderSystemInfo } from "../shared/battery";
import { installFakeCore, type FakeCore } from "./support/fakeCore";
import { PageHarness, goTo } from "./support/render";
import { pastConfirmArming } from "./support/taps";

function Page({ children }: { children: ReactNode }) {
  return (
    <PageHarness>
      <RobotStatusProvider>
        {children}
        <NotificationArea />
      </RobotStatusProvider>
    </PageHarness>
  );
}

const calibrated = () => [{ shoulder: { id: 1 } }, true];
const button = (name: string) => screen.findByRole("button", { name: new RegExp(`^\\s*${name}\\s*$`) });
// The card offers its start once the core has said whether a bridge runs.
const offeredButton = async (name: string) => {
  const b = (await button(name)) as HTMLButtonElement;
  await waitFor(() => expect(b.disabled).toBe(false));
  return b;
};

// Page code loads on first use, which takes a while on a busy machine.
configure({ asyncUtilTimeout: 8000 });
vi.setConfig({ testTimeout: 30000 });

beforeEach(() => {
  kioskEventHub.reset();
});

describe("kiosk robot page", () => {
  let core: FakeCore;
  beforeEach(() => {
    goTo("/kiosk/robot/");
    core = installFakeCore({
      get_app_mode: () => true,
      read_calibration: calibrated,
      is_kiosk_host_active: () => true,
      stop_kiosk_host: () => "Robot stopping for nickname: tandrell",
      untorque_kiosk_robot_arms: () => "Untorqued both arms.",
      stop_kiosk_manual_drive: () => "stopped",
    });
  });

  it.each([
    ["a host that died on its own is an error with the event's message", "Robot process died unexpectedly", "Robot process died unexpectedly", "Robot stopped successfully"],
    ["an ordinary stop event is a success", "Robot stopped successfully", "Robot stopped successfully", null],
  ])("%s", async (_name, message, shown, absent) => {
    render(<Page><KioskRobotPage /></Page>);
    expect(await screen.findByText("Running")).toBeTruthy();
    core.on("is_kiosk_host_active", () => false);
    act(() => core.deliver("kiosk-host-stop-success", { nickname: "tandrell", exit_code: null, message }));
    expect(await screen.findByText(shown)).toBeTruthy();
    if (absent) expect(screen.queryByText(absent)).toBeNull();
    const toast = (await screen.findByText(shown)).closest("[data-notification]");
    expect(toast?.getAttribute("data-type")).toBe(message === "Robot stopped successfully" ? "success" : "error");
    expect(await screen.findByText("Stopped")).toBeTruthy();
  });

  it("untorques only after the operator confirms", async () => {
    render(<Page><KioskRobotPage /></Page>);
    fireEvent.click(await button("Untorque Arms"));
    expect(core.callsOf("untorque_kiosk_robot_arms")).toEqual([]);
    fireEvent.click(await button("Cancel"));
    expect(core.callsOf("untorque_kiosk_robot_arms")).toEqual([]);
    fireEvent.click(await button("Untorque Arms"));
    await pastConfirmArming();
    fireEvent.click(await button("Untorque Now"));
    await waitFor(() => expect(core.callsOf("untorque_kiosk_robot_arms")).toEqual([{ nickname: "tandrell" }]));
    expect(await screen.findByText("Untorque completed.")).toBeTruthy();
  });
});

describe("host controller races", () => {
  let core: FakeCore;
  const log = (line: string) => act(() => core.deliver("kiosk-host-log", `[[tandrell] HOST-ERR] ${line}`));
  const notificationsWith = (text: string) =>
    [...document.querySelectorAll("[data-notification]")].filter((n) => n.textContent?.includes(text));
  beforeEach(async () => {
    goTo("/kiosk/robot/");
    core = installFakeCore({
      get_app_mode: () => true,
      read_calibration: calibrated,
      is_kiosk_host_active: () => false,
      start_kiosk_host: () => "Robot starting for nickname: tandrell",
      stop_kiosk_host: () => "Robot stopping for nickname: tandrell",
    });
    render(<Page><KioskRobotPage /></Page>);
    fireEvent.click(await button("Start Robot"));
    await waitFor(() => expect(core.callsOf("start_kiosk_host")).toHaveLength(1));
  });

  it("stops the host once for a start error, however often the host repeats it", async () => {
    log("SerialException: could not open port /dev/ttyACM0");
    log("SerialException: could not open port /dev/ttyACM0");
    expect(await screen.findByText("Arms not connected. Check USB/data cables and arm power.")).toBeTruthy();
    await waitFor(() => expect(core.callsOf("stop_kiosk_host")).toHaveLength(1));
    expect(notificationsWith("Arms not connected")).toHaveLength(1);
  });

  it("ignores error lines once the host said it was up", async () => {
    act(() => core.deliver("kiosk-host-log", "[[tandrell] HOST] waiting for commands"));
    expect(await screen.findByText("Running")).toBeTruthy();
    log("RuntimeError: a later hiccup");
    await new Promise((r) => setTimeout(r, 100));
    expect(core.callsOf("stop_kiosk_host")).toEqual([]);
    expect(notificationsWith("internal error")).toHaveLength(0);
  });

  it("gives one wiring hint for two motor-check lines that arrive together", async () => {
    log("Motor check failed on left_arm:");
    log(" - 5 (expected model: xl330)");
    act(() => core.deliver("kiosk-host-log", "[[tandrell] HOST-ERR]  - 2 (expected model: xl330)"));
    expect(await screen.findByText("Check the motor wires on the left arm. Motors 2, 5 are likely not connected.")).toBeTruthy();
    await new Promise((r) => setTimeout(r, 300));
    expect(notificationsWith("Check the motor wires")).toHaveLength(1);
  });

  it("does nothing on Start Robot within 800 ms after a stop", async () => {
    act(() => core.deliver("kiosk-host-stop-success", { nickname: "tandrell", exit_code: null, message: "Robot stopped successfully" }));
    const start = await button("Start Robot");
    fireEvent.click(start);
    expect(core.callsOf("start_kiosk_host")).toHaveLength(1);
    await new Promise((r) => setTimeout(r, 900));
    fireEvent.click(await button("Start Robot"));
    await waitFor(() => expect(core.callsOf("start_kiosk_host")).toHaveLength(2));
  });
});

describe("manual drive card", () => {
  it.each([
    ["the window loses focus", () => window.dispatchEvent(new Event("blur"))],
    ["the page is hidden", () => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }],
  ])("releases a latched motion at once when %s", async (_name, leave) => {
    const core = installFakeCore({
      start_kiosk_manual_drive: () => "started",
      set_kiosk_manual_drive_keys: () => null,
      stop_kiosk_manual_drive: () => "stopped",
    });
    render(<Page><ManualDriveCard nickname="r1" robotStarted /></Page>);
    fireEvent.click(await offeredButton("Start Manual Control"));
    fireEvent.click(await button("NE"));
    await waitFor(() => expect(core.callsOf("set_kiosk_manual_drive_keys").at(-1)).toMatchObject({ nickname: "r1", keys: ["w", "d"] }));
    // Stamped when made, so the core can tell a set that waited out a hang.
    expect(core.callsOf("set_kiosk_manual_drive_keys").at(-1)?.sentAtMs).toBeLessThanOrEqual(Date.now());
    act(leave);
    await waitFor(() => expect(core.callsOf("set_kiosk_manual_drive_keys").at(-1)).toMatchObject({ nickname: "r1", keys: [] }));
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    expect((await button("NE")).getAttribute("aria-pressed")).toBe("false");
  });
});

describe("manual drive card after a hang", () => {
  // The studio answered a key set long after it was made, or the card's own repeat stood still
  // for seconds between two sets (the page was frozen): the core let go of the keys meanwhile,
  // and the latched button is let go too instead of driving again once time runs on.
  it.each([
    ["whose set was answered late", "in the answer"],
    ["after its own timers stood still", "between two sets"],
  ] as const)("lets go of a latched motion %s", async (_name, where) => {
    let hung = false;
    const clockJumps = () => vi.spyOn(Date, "now").mockReturnValue(Date.now() + 5000);
    const core = installFakeCore({
      start_kiosk_manual_drive: () => "started",
      set_kiosk_manual_drive_keys: () => {
        if (hung) clockJumps();
        return null;
      },
      stop_kiosk_manual_drive: () => "stopped",
    });
    try {
      render(<Page><ManualDriveCard nickname="r1" robotStarted /></Page>);
      fireEvent.click(await offeredButton("Start Manual Control"));
      fireEvent.click(await button("N"));
      await waitFor(() => expect(core.callsOf("set_kiosk_manual_drive_keys").at(-1)).toMatchObject({ keys: ["w"] }));
      if (where === "in the answer") {
        hung = true;
      } else {
        // Once every set so far was answered: only the next repeat finds the clock seconds on.
        await new Promise((resolve) => setTimeout(resolve, 0));
        clockJumps();
      }
      await waitFor(() => expect(core.callsOf("set_kiosk_manual_drive_keys").at(-1)).toMatchObject({ keys: [] }));
      expect((await button("N")).getAttribute("aria-pressed")).toBe("false");
    } finally {
      vi.restoreAllMocks();
    }
  });
});

describe("manual drive card taps that waited out a hang", () => {
  // A tap whose press (or click) is this much older than its handling, as a page frozen
  // meanwhile is handed it once it runs again.
  const tap = (target: Element, pressAgeMs: number, clickAgeMs = pressAgeMs) => {
    const at = (type: string, ageMs: number) => {
      const event = new MouseEvent(type, { bubbles: true, cancelable: true });
      Object.defineProperty(event, "timeStamp", { value: performance.now() - ageMs });
      act(() => {
        target.dispatchEvent(event);
      });
    };
    at("pointerdown", pressAgeMs);
    at("click", clickAgeMs);
  };

  it.each([
    ["a stale tap on a free button drives nothing", null, "N", 1500, 1500, [], false],
    ["a stale press whose click came at once drives nothing", null, "N", 1500, 0, [], false],
    ["a tap of the moment latches", null, "N", 200, 200, [["w"]], true],
    ["a stale tap on the latched button lets it go", "N", "N", 1500, 1500, [[]], false],
    ["a stale tap on another button only lets go of the latched one", "N", "NE", 3000, 3000, [[]], false],
  ] as const)("%s", async (_name, latched, tapped, pressAge, clickAge, sent, pressed) => {
    const core = installFakeCore({
      start_kiosk_manual_drive: () => "started",
      set_kiosk_manual_drive_keys: () => null,
      stop_kiosk_manual_drive: () => "stopped",
    });
    render(<Page><ManualDriveCard nickname="r1" robotStarted /></Page>);
    fireEvent.click(await offeredButton("Start Manual Control"));
    await waitFor(() => expect(core.callsOf("set_kiosk_manual_drive_keys").at(-1)).toMatchObject({ keys: [] }));
    if (latched) {
      fireEvent.click(await button(latched));
      await waitFor(() => expect(core.callsOf("set_kiosk_manual_drive_keys").at(-1)).toMatchObject({ keys: ["w"] }));
    }
    const before = core.callsOf("set_kiosk_manual_drive_keys").length;
    tap(await button(tapped), pressAge, clickAge);
    // The first set after the tap says what it did; the repeat of a latch follows it.
    expect(core.callsOf("set_kiosk_manual_drive_keys").slice(before, before + 1).map((a) => a?.keys)).toEqual(sent);
    expect((await button(tapped)).getAttribute("aria-pressed")).toBe(String(pressed));
    if (latched) expect((await button(latched)).getAttribute("aria-pressed")).toBe("false");
  });

  it("ignores a stale tap on a speed, which would pulse the speed keys", async () => {
    const core = installFakeCore({
      start_kiosk_manual_drive: () => "started",
      set_kiosk_manual_drive_keys: () => null,
      stop_kiosk_manual_drive: () => "stopped",
    });
    render(<Page><ManualDriveCard nickname="r1" robotStarted /></Page>);
    fireEvent.click(await offeredButton("Start Manual Control"));
    await waitFor(() => expect(core.callsOf("set_kiosk_manual_drive_keys")).toHaveLength(1));
    tap(await button("Fast"), 1500);
    await new Promise((r) => setTimeout(r, 500));
    expect(core.callsOf("set_kiosk_manual_drive_keys").map((a) => a?.keys)).toEqual([[]]);
    expect((await button("Fast")).getAttribute("aria-pressed")).toBe("false");
    tap(await button("Fast"), 0);
    await waitFor(() => expect(core.callsOf("set_kiosk_manual_drive_keys").map((a) => a?.keys)).toContainEqual(["r"]));
  });
});

describe("manual drive card after a load", () => {
  const badge = () => screen.queryByTestId("manual-control-badge")?.textContent ?? "";

  it.each([
    ["running", true, "Stop Manual Control", "Ready"],
    ["not running", false, "Start Manual Control", "Offline"],
  ])("shows the bridge the core reports %s, with nothing held", async (_name, active, action, shown) => {
    let answer: (value: boolean) => void = () => {};
    const core = installFakeCore({
      is_kiosk_manual_drive_active: () => new Promise<boolean>((resolve) => (answer = resolve)),
      set_kiosk_manual_drive_keys: () => null,
      stop_kiosk_manual_drive: () => "stopped",
    });
    render(<Page><ManualDriveCard nickname="r1" robotStarted /></Page>);
    // Before the core has answered nothing is offered, and the card says nothing of the bridge.
    const held = await button("Start Manual Control");
    expect((held as HTMLButtonElement).disabled).toBe(true);
    expect(badge()).toBe("");
    await waitFor(() => expect(core.callsOf("is_kiosk_manual_drive_active")).toEqual([{ nickname: "r1" }]));
    // Every text the badge gave way to: the answer's own render already shows the bridge.
    const replaced: string[] = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) if (r.type === "characterData" && r.oldValue) replaced.push(r.oldValue);
    });
    observer.observe(document.body, { subtree: true, characterData: true, characterDataOldValue: true });
    act(() => answer(active));
    const offered = await button(action);
    await waitFor(() => expect((offered as HTMLButtonElement).disabled).toBe(false));
    observer.disconnect();
    expect(badge()).toBe(shown);
    expect(replaced.filter((text) => text === "Offline" || text === "Start Manual Control")).toEqual([]);
    expect(core.callsOf("start_kiosk_manual_drive")).toEqual([]);
    if (!active) return;
    // Taken up with the page's keys empty, and the bridge told so.
    expect((await button("NE")).getAttribute("aria-pressed")).toBe("false");
    await waitFor(() => expect(core.callsOf("set_kiosk_manual_drive_keys").at(-1)).toMatchObject({ nickname: "r1", keys: [] }));
    core.on("is_kiosk_manual_drive_active", () => false);
    fireEvent.click(offered);
    await waitFor(() => expect(core.callsOf("stop_kiosk_manual_drive")).toEqual([{ nickname: "r1" }]));
    expect(await button("Start Manual Control")).toBeTruthy();
    expect(badge()).toBe("Offline");
  });

  it.each([
    ["its end is heard", (core: FakeCore) =>
      core.deliver("kiosk-manual-drive-shutdown", { nickname: "r1", exit_code: null, message: "Manual drive bridge process exited unexpectedly" })],
    ["only the core's record tells", () => {}],
  ])("returns to idle when a bridge taken up after a load ends by itself and %s", async (_name, tell) => {
    let active = true;
    const core = installFakeCore({
      is_kiosk_manual_drive_active: () => active,
      set_kiosk_manual_drive_keys: () => null,
      stop_kiosk_manual_drive: () => "stopped",
    });
    render(<Page><ManualDriveCard nickname="r1" robotStarted /></Page>);
    expect(await button("Stop Manual Control")).toBeTruthy();
    await waitFor(() => expect(core.listeners.get("kiosk-manual-drive-shutdown")?.size).toBe(1));
    active = false;
    act(() => tell(core));
    const start = await button("Start Manual Control");
    await waitFor(() => expect((start as HTMLButtonElement).disabled).toBe(false));
    expect(badge()).toBe("Offline");
    expect(screen.queryByRole("button", { name: /NE/ })).toBeNull();
  });

  it("a start of the page is not undone by a read asked before it answered", async () => {
    let finishStart: (value: string) => void = () => {};
    let answerLate: (value: boolean) => void = () => {};
    const core = installFakeCore({
      is_kiosk_manual_drive_active: () => false,
      start_kiosk_manual_drive: () => new Promise<string>((resolve) => (finishStart = resolve)),
      set_kiosk_manual_drive_keys: () => null,
      stop_kiosk_manual_drive: () => "stopped",
    });
    render(<Page><ManualDriveCard nickname="r1" robotStarted /></Page>);
    fireEvent.click(await offeredButton("Start Manual Control"));
    // A poll asked while the start is under way answers "not running" only after the start did.
    let late = false;
    core.on("is_kiosk_manual_drive_active", () => {
      late = true;
      return new Promise<boolean>((resolve) => (answerLate = resolve));
    });
    await waitFor(() => expect(late).toBe(true), { timeout: 10000 });
    core.on("is_kiosk_manual_drive_active", () => true);
    act(() => finishStart("started"));
    expect(await button("Stop Manual Control")).toBeTruthy();
    await act(async () => answerLate(false));
    // Looked at before the next poll could put it right again.
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(screen.queryByRole("button", { name: /Start Manual Control/ })).toBeNull();
    expect(badge()).toBe("Ready");
  });
});

describe("kiosk settings", () => {
  it("does not change the password when the user name could not be read", async () => {
    goTo("/kiosk/settings/");
    const core = installFakeCore({
      get_system_info: () => ({ ip_address: "10.0.0.9", temperature: "40 C", battery_data: {} }),
      get_pi_username: () => { throw "not a robot"; },
      set_pi_password: () => "ok",
      set_ssh_password_changed_status: () => null,
      is_access_point_active: () => false,
    });
    render(<Page><KioskSettingsPage /></Page>);
    expect(await screen.findByText("unknown")).toBeTruthy();
    fireEvent.click(await button("Set New Password"));
    fireEvent.click(await button("Save Password"));
    expect(await screen.findByText("Failed to save password: the robot's user name could not be read.")).toBeTruthy();
    expect(core.callsOf("set_pi_password")).toEqual([]);
  });

  it.each([
    ["short", "1234567", "Access point password must be 8 to 63 characters", 0],
    ["long", "x".repeat(64), "Access point password must be 8 to 63 characters", 0],
    ["fitting", "12345678", "Access point configured successfully", 1],
  ])("checks a %s access-point password before saving it", async (_name, password, text, saves) => {
    goTo("/kiosk/settings/");
    queryClient.setQueryData(ACCESS_POINT_SSID_KEY, "robot-ap");
    queryClient.setQueryData(ACCESS_POINT_PASSWORD_KEY, password);
    const core = installFakeCore({
      get_pi_username: () => "pi",
      is_access_point_active: () => false,
      save_access_point_credentials: () => null,
    });
    render(<Page><KioskSettingsPage /></Page>);
    fireEvent.click(await button("Save Access Point"));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(core.callsOf("save_access_point_credentials")).toHaveLength(saves);
  });
});

describe("kiosk Wi-Fi dialog", () => {
  it("shows only the scan of the latest opening, and a new close function does not scan again", async () => {
    const scans: ((list: unknown) => void)[] = [];
    const core = installFakeCore({
      scan_wifi_networks: () => new Promise((resolve) => scans.push(resolve)),
      get_current_wifi_connection: () => null,
    });
    const info = placeholderSystemInfo();
    const view = render(<Page><KioskWiFiDialog isOpen onClose={() => {}} systemInfo={info} /></Page>);
    await waitFor(() => expect(scans).toHaveLength(1));
    view.rerender(<Page><KioskWiFiDialog isOpen onClose={() => {}} systemInfo={info} /></Page>);
    view.rerender(<Page><KioskWiFiDialog isOpen={false} onClose={() => {}} systemInfo={info} /></Page>);
    view.rerender(<Page><KioskWiFiDialog isOpen onClose={() => {}} systemInfo={info} /></Page>);
    await waitFor(() => expect(scans).toHaveLength(2));
    expect(core.callsOf("scan_wifi_networks")).toHaveLength(2);
    await act(async () => scans[1]([{ ssid: "Second", signal_strength: 60, security: "WPA2" }]));
    await act(async () => scans[0]([{ ssid: "First", signal_strength: 90, security: "WPA2" }]));
    expect(await screen.findByText("Second")).toBeTruthy();
    expect(screen.queryByText("First")).toBeNull();
    expect(screen.getByText("1 network found")).toBeTruthy();
  });
});

describe("joining a Wi-Fi network", () => {
  it.each([
    ["WPA2", "", false],
    ["WPA2", "secret", true],
    [" wpa1 wpa2 ", "", false],
    ["--", "", true],
    ["", "", true],
    ["open", "", true],
  ])("a network secured by %j with password %j can be joined: %s", (security, password, joinable) => {
    expect(canConnect({ security }, password)).toBe(joinable);
  });

  it("never sends a secured network without its password, by button or Enter; an open one needs none", async () => {
    const core = installFakeCore({
      scan_wifi_networks: () => [{ ssid: "Home", signal_strength: 80, security: "WPA2" }, { ssid: "Cafe", signal_strength: 50, security: "--" }],
      get_current_wifi_connection: () => null,
      connect_to_wifi: () => "Connected",
    });
    render(<Page><KioskWiFiDialog isOpen onClose={() => {}} systemInfo={placeholderSystemInfo()} /></Page>);
    fireEvent.click(await screen.findByText("Home"));
    const connect = await button("Connect") as HTMLButtonElement;
    const field = screen.getByPlaceholderText("Enter WiFi password");
    expect(connect.disabled).toBe(true);
    fireEvent.click(connect);
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.change(field, { target: { value: "secret" } });
    expect(connect.disabled).toBe(false);
    fireEvent.change(field, { target: { value: "" } });
    expect(connect.disabled).toBe(true);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(core.callsOf("connect_to_wifi")).toHaveLength(0);

    fireEvent.click(screen.getByText("Cafe"));
    expect(await screen.findByText("This is an open network (no password required)")).toBeTruthy();
    fireEvent.click(await button("Connect"));
    await waitFor(() => expect(core.callsOf("connect_to_wifi")).toEqual([{ ssid: "Cafe", password: "", security: "--" }]));
  });
});

describe("kiosk calibration panel", () => {
  it("runs a full calibration, then refreshes the robot's and both arms' reads", async () => {
    const core = installFakeCore({ remote_auto_calibrate: () => null, get_log_tail_all: () => ["old line"] });
    const refreshed = vi.spyOn(queryClient, "invalidateQueries");
    let succeeded = 0;
    render(<Page><CalibrationPanel nickname="tandrell" robotType="tandrell" calibration={null} onCalibrationSuccess={() => succeeded++} /></Page>);
    expect(screen.getByText("No calibration file found for the selected robot yet.")).toBeTruthy();
    fireEvent.click(await button("Full Calibrate"));
    expect(await screen.findByText("Full Calibrate completed successfully!")).toBeTruthy();
    expect(core.callsOf("remote_auto_calibrate")).toEqual([{ config: { nickname: "tandrell", robot_type: "tandrell", full_reset: true } }]);
    expect(refreshed.mock.calls.map(([filter]) => filter?.queryKey)).toEqual([
      ["control-calibration", "tandrell", "tandrell"],
      ["control-calibration", "tandrell_follower", "tandrell_left"],
      ["control-calibration", "tandrell_follower", "tandrell_right"],
    ]);
    expect(succeeded).toBe(1);
  });

  it("cannot run without a nickname", async () => {
    const core = installFakeCore({ remote_auto_calibrate: () => null });
    render(<Page><CalibrationPanel nickname="" calibration={null} /></Page>);
    const auto = await button("Auto calibrate");
    expect((auto as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(auto);
    expect(core.callsOf("remote_auto_calibrate")).toEqual([]);
  });
});

describe("one program on the kiosk's arms", () => {
  const disabled = async (name: string) => ((await button(name)) as HTMLButtonElement).disabled;
  // The reads are polled every second: what changes in the core shows within a few polls.
  const becomesEnabled = (name: string) =>
    waitFor(async () => expect(await disabled(name)).toBe(false), { timeout: 10000 });

  it("does not offer a calibration while the host runs, and says why", async () => {
    goTo("/kiosk/robot/");
    const core = installFakeCore({ get_app_mode: () => true, read_calibration: calibrated, is_kiosk_host_active: () => true, remote_auto_calibrate: () => null });
    render(<Page><KioskRobotPage /></Page>);
    expect(await screen.findByText("Running")).toBeTruthy();
    fireEvent.click(await button("Calibration"));
    for (const name of ["Auto calibrate", "Full Calibrate"]) {
      expect(await disabled(name)).toBe(true);
      fireEvent.click(await button(name));
    }
    expect(screen.getByText("Stop the active robot operation before starting a calibration.")).toBeTruthy();
    expect(core.callsOf("remote_auto_calibrate")).toEqual([]);
  });

  it("keeps a calibration's run through the view toggle and offers neither the host nor the torque release meanwhile", async () => {
    goTo("/kiosk/robot/");
    let finish: () => void = () => {};
    const core = installFakeCore({
      get_app_mode: () => true,
      read_calibration: calibrated,
      is_kiosk_host_active: () => false,
      remote_auto_calibrate: () => new Promise<null>((resolve) => { finish = () => resolve(null); }),
    });
    render(<Page><KioskRobotPage /></Page>);
    expect(await screen.findByText("Stopped")).toBeTruthy();
    fireEvent.click(await button("Calibration"));
    fireEvent.click(await button("Full Calibrate"));
    expect(await screen.findByText("Calibrating...")).toBeTruthy();

    fireEvent.click(await button("Back to Control"));
    expect(await disabled("Start Robot")).toBe(true);
    expect(await disabled("Untorque Arms")).toBe(true);
    expect(screen.getByText("Stop the active robot operation before starting the robot host.")).toBeTruthy();
    expect(screen.getByText("Stop the active robot operation before starting a torque release.")).toBeTruthy();

    fireEvent.click(await button("Calibration"));
    expect(await screen.findByText("Calibrating...")).toBeTruthy();
    expect(await disabled("Auto calibrate")).toBe(true);
    fireEvent.click(await button("Auto calibrate"));
    expect(core.callsOf("remote_auto_calibrate")).toHaveLength(1);

    await act(async () => finish());
    expect(await screen.findByText("Full Calibrate completed successfully!")).toBeTruthy();
    expect(await disabled("Start Robot")).toBe(false);
  });

  it("holds every start of a page loaded while the core calibrates, and shows the run it did not start", async () => {
    goTo("/kiosk/robot/");
    let calibrating = true;
    const core = installFakeCore({
      get_app_mode: () => true,
      read_calibration: calibrated,
      is_kiosk_host_active: () => false,
      is_kiosk_calibration_running: () => calibrating,
      is_kiosk_torque_release_running: () => false,
      remote_auto_calibrate: () => null,
      get_log_tail_all: () => ["before the page saw it"],
    });
    render(<Page><KioskRobotPage /></Page>);
    expect(await screen.findByText("Stop the active robot operation before starting the robot host.")).toBeTruthy();
    expect(await disabled("Start Robot")).toBe(true);
    expect(await disabled("Untorque Arms")).toBe(true);
    expect(screen.getByText("Stop the active robot operation before starting a torque release.")).toBeTruthy();

    fireEvent.click(await button("Calibration"));
    const shown = await screen.findAllByRole("button", { name: /Calibrating\.\.\./ });
    expect(shown).toHaveLength(2);
    for (const b of shown) {
      expect((b as HTMLButtonElement).disabled).toBe(true);
      fireEvent.click(b);
    }
    expect(await screen.findByText("Logs captured for the current calibration run.")).toBeTruthy();
    expect(core.callsOf("remote_auto_calibrate")).toEqual([]);

    calibrating = false;
    await becomesEnabled("Full Calibrate");
    fireEvent.click(await button("Back to Control"));
    await becomesEnabled("Start Robot");
  });

  it("shows the release under way, never the host it is stopping as running", async () => {
    goTo("/kiosk/robot/");
    let releasing = true;
    const core = installFakeCore({
      get_app_mode: () => true,
      read_calibration: calibrated,
      is_kiosk_host_active: () => true,
      is_kiosk_calibration_running: () => false,
      is_kiosk_torque_release_running: () => releasing,
      stop_kiosk_host: () => "Robot stopping for nickname: tandrell",
    });
    render(<Page><KioskRobotPage /></Page>);
    expect(await screen.findByText("Untorquing...", { selector: "[data-testid='Arm Torque-badge']" })).toBeTruthy();
    // Two answers of the host poll (at once and three seconds later) and several of the release read.
    await waitFor(() => expect(core.callsOf("is_kiosk_host_active").length).toBeGreaterThanOrEqual(2), { timeout: 10000 });
    expect(screen.getByTestId("Robot Control-badge").textContent).toBe("Stopped");
    expect(await disabled("Start Robot")).toBe(true);
    expect(screen.getByText("Stop the active robot operation before starting the robot host.")).toBeTruthy();
    expect(screen.queryByText("Manual Control")).toBeNull();

    releasing = false;
    await waitFor(() => expect(screen.getByTestId("Robot Control-badge").textContent).toBe("Running"), { timeout: 10000 });
    expect(screen.getByTestId("Arm Torque-badge").textContent).toBe("Ready");
  });

  it("offers Stop Robot where a robot without calibration holds the calibrations for a running host", async () => {
    goTo("/kiosk/robot/");
    let active = true;
    const core = installFakeCore({
      get_app_mode: () => true,
      read_calibration: () => [null, false],
      is_kiosk_host_active: () => active,
      is_kiosk_calibration_running: () => false,
      is_kiosk_torque_release_running: () => false,
      stop_kiosk_host: () => {
        active = false;
        return "Robot stopping for nickname: tandrell";
      },
      remote_auto_calibrate: () => null,
    });
    render(<Page><KioskRobotPage /></Page>);
    expect(await screen.findByText("Stop the active robot operation before starting a calibration.")).toBeTruthy();
    expect(await disabled("Auto calibrate")).toBe(true);
    fireEvent.click(await button("Stop Robot"));
    await waitFor(() => expect(core.callsOf("stop_kiosk_host")).toHaveLength(1));
    await becomesEnabled("Auto calibrate");
    expect(screen.queryByRole("button", { name: /Stop Robot/ })).toBeNull();
  });

  const refused = (what: string) =>
    `Failed to start ${what}: tandrell is running a calibration. Stop the active robot operation before starting ${what}.`;
  it.each<[string, string, Record<string, () => unknown>, string[], string]>([
    ["Start Robot", "start_kiosk_host", {}, ["Start Robot"], refused("the robot host")],
    ["Untorque Arms", "untorque_kiosk_robot_arms", {}, ["Untorque Arms", "Untorque Now"], refused("a torque release")],
    ["Auto calibrate", "remote_auto_calibrate", { get_log_tail_all: () => [] }, ["Calibration", "Auto calibrate"], refused("a calibration")],
    ["Full Calibrate, refused for a port", "remote_auto_calibrate", { get_log_tail_all: () => [] }, ["Calibration", "Full Calibrate"],
      "Failed to start a calibration: serial port /dev/ttyACM0 is in use by arm's teleoperation. Stop the active robot operation before starting a calibration."],
  ])("a refused %s shows the core's reason in its toast", async (_name, command, extra, taps, reason) => {
    goTo("/kiosk/robot/");
    // The page's reads say nothing runs (a run it cannot see): only the core's refusal tells.
    installFakeCore({
      get_app_mode: () => true,
      read_calibration: calibrated,
      is_kiosk_host_active: () => false,
      is_kiosk_calibration_running: () => false,
      is_kiosk_torque_release_running: () => false,
      ...extra,
      [command]: () => {
        throw reason;
      },
    });
    render(<Page><KioskRobotPage /></Page>);
    for (const [i, label] of taps.entries()) {
      if (i > 0) await pastConfirmArming();
      const b = await button(label);
      await waitFor(() => expect((b as HTMLButtonElement).disabled).toBe(false));
      fireEvent.click(b);
    }
    const toast = (await screen.findByText(reason)).closest("[data-notification]");
    expect(toast?.getAttribute("data-type")).toBe("error");
  });

  it("a refused Start Manual Control shows the core's reason in its toast", async () => {
    const reason = refused("the robot host");
    installFakeCore({
      start_kiosk_manual_drive: () => {
        throw reason;
      },
      stop_kiosk_manual_drive: () => "stopped",
    });
    render(<Page><ManualDriveCard nickname="tandrell" robotStarted /></Page>);
    fireEvent.click(await offeredButton("Start Manual Control"));
    expect(await screen.findByText(reason)).toBeTruthy();
  });
});

describe("the robot host's end as the core reports it", () => {
  it.each([
    ["by itself", { how: "crashed", exitCode: null, message: "Robot host exited unexpectedly" }, "Robot host exited unexpectedly"],
    ["by itself without a word", { how: "failed", exitCode: 3, message: null }, "The robot host stopped unexpectedly."],
  ])("a host that ended %s shows stopped at once, however late the host's state is asked", async (_name, end, toast) => {
    goTo("/kiosk/robot/");
    let answered = false;
    const core = installFakeCore({
      get_app_mode: () => true,
      read_calibration: calibrated,
      // The first look finds it up; later looks never answer, so only the event can tell.
      is_kiosk_host_active: () => (answered ? new Promise(() => {}) : ((answered = true), true)),
      is_kiosk_calibration_running: () => false,
      is_kiosk_torque_release_running: () => false,
      stop_kiosk_manual_drive: () => "stopped",
    });
    render(<Page><KioskRobotPage /></Page>);
    expect(await screen.findByText("Running")).toBeTruthy();
    act(() => core.deliver("robot-operation", { robot: "tandrell", kind: "kiosk-host", phase: "ended", end }));
    expect(await screen.findByText("Stopped")).toBeTruthy();
    expect(await screen.findByText(toast)).toBeTruthy();
    expect(await button("Start Robot")).toBeTruthy();
  });
});

describe("the notice after the studio came back", () => {
  function Noticed() {
    useComebackNotice();
    return null;
  }

  it.each([
    ["a comeback's notice stays as a warning until tapped away", "The studio stopped unexpectedly and was started again. Stopped: the robot host and manual drive.", true],
    ["a first start shows none", null, false],
  ])("%s", async (_name, notice, shown) => {
    goTo("/kiosk/");
    const core = installFakeCore({ take_kiosk_comeback_notice: () => notice });
    // The notice's own timer is under the test's clock from the start.
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      render(<Page><Noticed /></Page>);
      await waitFor(() => expect(core.callsOf("take_kiosk_comeback_notice")).toHaveLength(1));
      if (!shown) {
        await act(async () => {});
        expect(document.querySelectorAll("[data-notification]")).toHaveLength(0);
        return;
      }
      const toast = (await screen.findByText(notice as string)).closest("[data-notification]") as HTMLElement;
      expect(toast.getAttribute("data-type")).toBe("warning");
      act(() => vi.advanceTimersByTime(10 * 60_000));
      expect(screen.getByText(notice as string)).toBeTruthy();
      fireEvent.click(toast);
      await waitFor(() => expect(screen.queryByText(notice as string)).toBeNull());
    } finally {
      vi.useRealTimers();
    }
  });
});
