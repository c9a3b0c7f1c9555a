import { beforeEach, describe, expect, it } from "vitest";
import { classifyStartOutput, motorWiringHint } from "../routes/kiosk/robot/hostOutput";
import {
  DriveController,
  MOTION_BUTTONS,
  shortErrorText,
  type DriveKey,
  type DriveTimers,
} from "../routes/kiosk/robot/manualDrive";
import { combineCalibration } from "../routes/kiosk/robot/calibration";
import { kioskHolds, kioskStartRefusal, type KioskArmsState, type KioskHolds, type KioskOperation } from "../routes/kiosk/robot/kioskOperation";
import { grownVisibleCount, isSecured, mergeNetworks, signalBars, sortNetworks, wifiErrorText, ACCESS_DENIED_TEXT } from "../routes/kiosk/wifi/wifiList";
import { PASSWORD_ALPHABET, accessPointProblem, generatePassword, isUsableUserName } from "../routes/kiosk/settings/password";
import { UPDATES_UNAVAILABLE, appSectionStatus, kioskUpdateErrorText, runtimeSectionStatus, versionLabel, type KioskUpdateStatus } from "../routes/kiosk/setup/kioskUpdate";
import { shownPercent } from "../shared/updates/setupPercent";
import { chooseCalibrationLines, linesAfterBaseline } from "../shared/calibrationDebugLogs";
import { shownIpAddress } from "../routes/kiosk/systemInfo";
import { previewKioskEnvironment } from "../routes/kiosk/settings/kioskEnvironment";

describe("start output classification", () => {
  const arms = "Arms not connected. Check USB/data cables and arm power.";
  const network = "Robot network unavailable. Confirm Wi-Fi/Ethernet and robot IP.";
  const internal = "Robot start failed with an internal error. Check robot service health.";
  it.each([
    ["[r1] HOST] Waiting for commands...", { kind: "success", message: "Robot started successfully." }],
    ["[r1] HOST-ERR] SerialException: could not open", { kind: "error", message: arms }],
    ["[r1] HOST-ERR] There is no status packet!", { kind: "error", message: arms }],
    ["[r1] HOST-ERR] connect() timed out", { kind: "error", message: network }],
    ["[r1] HOST-ERR] Connection refused (error 111)", { kind: "error", message: network }],
    ["[r1] HOST-ERR] PermissionError: Permission denied: '/dev/ttyACM0'", { kind: "error", message: "Permission blocked. Restart app with required system permissions." }],
    ["[r1] HOST-ERR] Calibration file missing for left arm", { kind: "error", message: "Calibration missing or invalid. Re-run calibration before starting." }],
    ["[r1] HOST-ERR] Traceback (most recent call last):", null],
    ['[r1] HOST-ERR]   File "/x/host.py", line 3, in <module>', null],
    ['File "/x/errors.py", line 1', null],
    ["^", null],
    ["  ~~~^^^  ", null],
    ["[r1] HOST-ERR] RuntimeError: boom", { kind: "error", message: internal }],
    ["[r1] HOST] motors enabled", null],
  ])("%j", (line, outcome) => {
    expect(classifyStartOutput(line)).toEqual(outcome);
  });
});

describe("motor wiring hint", () => {
  it.each([
    ["dash lines win over the lists, one id without an arm", "Motor check failed\n - 3 (expected model: xl330)\nFull expected motor list: {1: a, 3: b}\nFull found motor list: {1: a, 2: b}", "Check the motor wires on the affected arm. Motor 3 is likely not connected."],
    ["full lists on the left arm, sorted", "Motor check failed on left_arm\nFull expected motor list (ids):\n{1: 'a', 2: 'b', 5: 'c', 7: 'd'}\nFull found motor list: {1: 'a', 7: 'd'}", "Check the motor wires on the left arm. Motors 2, 5 are likely not connected."],
    ["short lists on the right arm", "RobotRightArm: expected motor ids [1, 2, 3, 4] but found ids [1, 4]", "Check the motor wires on the right arm. Motors 2, 3 are likely not connected."],
    ["robotleftarm counts as left", "missing motor ids on RobotLeftArm: expected ids {6} found ids {}", "Check the motor wires on the left arm. Motor 6 is likely not connected."],
    ["nothing missing", "Motor check failed\nFull expected motor list: {1: a}\nFull found motor list: {1: a}", null],
    ["not a motor report", "expected a value, found none", null],
    ["no lists at all", "Motor check failed", null],
  ])("%s", (_name, text, hint) => {
    expect(motorWiringHint(text)).toBe(hint);
  });
});

class FakeTimers implements DriveTimers {
  time = 0;
  private next = 1;
  private timers = new Map<number, { at: number; fn: () => void; every?: number }>();
  setTimeout(fn: () => void, ms: number) { const id = this.next++; this.timers.set(id, { at: this.time + ms, fn }); return id; }
  clearTimeout(h: unknown) { this.timers.delete(h as number); }
  setInterval(fn: () => void, ms: number) { const id = this.next++; this.timers.set(id, { at: this.time + ms, fn, every: ms }); return id; }
  clearInterval(h: unknown) { this.timers.delete(h as number); }
  now() { return this.time; }
  advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0])[0];
      if (!due) break;
      const [id, t] = due;
      this.time = t.at;
      if (t.every) t.at += t.every;
      else this.timers.delete(id);
      t.fn();
    }
    this.time = end;
  }
}

describe("manual drive holders and timing", () => {
  let timers: FakeTimers;
  let sent: { at: number; keys: DriveKey[] }[];
  let drive: DriveController;
  const button = (id: string) => MOTION_BUTTONS.find((b) => b.id === id)!;
  beforeEach(() => {
    timers = new FakeTimers();
    sent = [];
    drive = new DriveController((keys) => sent.push({ at: timers.time, keys }), timers);
  });

  it("sends the empty set once when the bridge starts, and nothing more while idle", () => {
    drive.setRunning(true);
    timers.advance(1000);
    expect(sent).toEqual([{ at: 0, keys: [] }]);
  });

  it("holds one latched motion at a time, repeats it every 100 ms and releases it with an empty set", () => {
    drive.setRunning(true);
    drive.tap(button("ne"));
    timers.advance(250);
    drive.tap(button("n"));
    drive.tap(button("n"));
    timers.advance(300);
    expect(sent).toEqual([
      { at: 0, keys: [] },
      { at: 0, keys: ["w", "d"] },
      { at: 100, keys: ["w", "d"] },
      { at: 200, keys: ["w", "d"] },
      { at: 250, keys: ["w"] },
      { at: 250, keys: [] },
    ]);
  });

  it("turns Slow to Fast into two overlapping r pulses, sent at each change", () => {
    drive.setRunning(true);
    drive.changeSpeed(0);
    timers.advance(1000);
    sent = [];
    drive.changeSpeed(2);
    timers.advance(1000);
    expect(sent).toEqual([
      { at: 1000, keys: ["r"] },
      { at: 1140, keys: ["r"] },
      { at: 1180, keys: ["r"] },
      { at: 1320, keys: [] },
    ]);
    expect(drive.snapshot.level).toBe(2);
  });

  it("carries a speed pulse in the repeat of a latched direction, and a step down uses f", () => {
    drive.setRunning(true);
    drive.tap(button("turn-left"));
    sent = [];
    drive.changeSpeed(0);
    timers.advance(100);
    expect(sent[0]).toEqual({ at: 0, keys: ["z", "f"] });
    expect(sent[1]).toEqual({ at: 100, keys: ["z", "f"] });
  });

  it("lets go of a latched motion when released from outside, but keeps speed pulses", () => {
    drive.setRunning(true);
    drive.tap(button("sw"));
    drive.releaseLatched();
    drive.releaseLatched();
    expect(sent.map((s) => s.keys)).toEqual([[], ["a", "s"], []]);
    timers.advance(500);
    expect(sent).toHaveLength(3);
  });

  it("reset cancels pending pulses, stops sending and keeps the speed level", () => {
    drive.setRunning(true);
    drive.changeSpeed(2);
    drive.reset();
    timers.advance(1000);
    expect(sent).toEqual([{ at: 0, keys: [] }]);
    expect(drive.snapshot).toMatchObject({ running: false, level: 2 });
  });

  it("does not send while the bridge is not running", () => {
    drive.tap(button("n"));
    drive.changeSpeed(0);
    timers.advance(500);
    expect(sent).toEqual([]);
  });
});

describe("short error text", () => {
  it.each([
    ["first line only\nsecond", "first line only"],
    ["  spaced \t out \r\nrest", "spaced out"],
    [{ message: "object message" }, "object message"],
    [42, "Unknown error"],
    ["   \nnext", "Unknown error"],
    ["x".repeat(140), "x".repeat(140)],
    ["y".repeat(141), "y".repeat(137) + "..."],
  ])("%j", (input, text) => {
    expect(shortErrorText(input)).toBe(text);
  });
});

describe("Wi-Fi list", () => {
  const net = (ssid: string, signal_strength: number, security = "WPA2") => ({ ssid, signal_strength, security });
  it("merges names keeping the stronger reading at the first place, then sorts by strength and name", () => {
    const merged = mergeNetworks([net("b", 40), net("a", 50), net("b", 70), net("c", 50), net("a", 50, "WPA3")]);
    expect(merged).toEqual([net("b", 70), net("a", 50), net("c", 50)]);
    expect(sortNetworks([net("c", 50), net("b", 70), net("a", 50)]).map((n) => n.ssid)).toEqual(["b", "a", "c"]);
  });
  it("pages by twelve up to the list length", () => {
    expect([grownVisibleCount(12, 30), grownVisibleCount(24, 30), grownVisibleCount(12, 13)]).toEqual([24, 30, 13]);
  });
  it.each([["", false], [" -- ", false], ["None", false], ["OPEN", false], ["WPA2", true], ["Unknown", true]])("security %j secured: %s", (s, secured) => {
    expect(isSecured(s)).toBe(secured);
  });
  it.each([[75, 4], [74, 3], [50, 3], [25, 2], [24, 1], [0, 1]])("signal %d lights %d bars", (n, lit) => {
    expect(signalBars(n).lit).toBe(lit);
  });
  it.each([
    ["Access is denied.", "Connection failed", ACCESS_DENIED_TEXT],
    ["failed (os error 5)", "Failed to scan networks", ACCESS_DENIED_TEXT],
    ["Connection failed: Secrets were required", "Connection failed", "Connection failed: Connection failed: Secrets were required"],
  ])("%j", (error, prefix, text) => {
    expect(wifiErrorText(error, prefix)).toBe(text);
  });
});

describe("password generator", () => {
  it("skips bytes from 222 up and maps the rest into the 74-character alphabet", () => {
    const batches = [
      Uint8Array.from([222, 255, 0, 73, 74, 147, 148, 221, 223, 62, 63, 71, 72, 25, 26, ...Array(9).fill(230)]),
      Uint8Array.from([1, 2, 3, 4, 5, ...Array(19).fill(0)]),
    ];
    let call = 0;
    const password = generatePassword(() => batches[call++]);
    expect(password).toBe("A=A=A=!@-+Za");
    expect(call).toBe(1);
  });
  it("draws more bytes when a batch is mostly rejected", () => {
    const batches = [Uint8Array.from([...Array(20).fill(250), 0, 1, 2, 3]), Uint8Array.from(Array(24).fill(4))];
    let call = 0;
    expect(generatePassword(() => batches[call++])).toBe("ABCDEEEEEEEE");
  });
  it("always gives 12 characters of the alphabet from the real source", () => {
    for (let i = 0; i < 50; i++) {
      const p = generatePassword();
      expect(p).toHaveLength(12);
      expect([...p].every((c) => PASSWORD_ALPHABET.includes(c))).toBe(true);
    }
  });
  it.each([
    ["tandrell", "12345678", null],
    ["  ", "12345678", "SSID is required"],
    ["tandrell", "", "Password is required"],
    ["tandrell", "1234567", "Access point password must be 8 to 63 characters"],
    ["tandrell", "x".repeat(63), null],
    ["tandrell", "x".repeat(64), "Access point password must be 8 to 63 characters"],
  ])("access point %j / %j", (ssid, password, problem) => {
    expect(accessPointProblem(ssid, password)).toBe(problem);
  });
  it.each([["pi", true], ["unknown", false], ["Unknown", false], ["...", false], ["", false], [null, false]])("user name %j usable: %s", (name, ok) => {
    expect(isUsableUserName(name)).toBe(ok);
  });
});

describe("kiosk update labels", () => {
  it.each([
    ["halvex/1.4.0", null, "1.4.0"],
    ["kiosk/2.0.1", null, "2.0.1"],
    ["  ", " 0123abcd9 ", "commit 0123ab"],
    [null, null, "unknown"],
  ])("%j %j", (name, commit, label) => {
    expect(versionLabel(name, commit)).toBe(label);
  });
  it.each([
    ["command kiosk_update_check not found", UPDATES_UNAVAILABLE],
    ["A kiosk update is already running.", "A kiosk update is already running."],
  ])("failure %j reads %j", (error, text) => {
    expect(kioskUpdateErrorText(error)).toBe(text);
  });
  const minute = 60_000;
  it.each([
    ["not running", { running: false, percent: 50, log: [] }, 0],
    // 60 points per 40 minutes from 35, held below the step's end (95).
    ["setup step after 10 minutes", { running: true, action: "app", step: "setup", percent: 40, stepStartedAt: 0, log: [] }, 50, 10 * minute],
    ["setup step after 20 minutes", { running: true, action: "app", step: "setup", percent: 40, stepStartedAt: 0, log: [] }, 65, 20 * minute],
    ["setup step after 30 minutes", { running: true, action: "app", step: "setup", percent: 40, stepStartedAt: 0, log: [] }, 80, 30 * minute],
    ["setup step after 50 minutes", { running: true, action: "app", step: "setup", percent: 40, stepStartedAt: 0, log: [] }, 94, 50 * minute],
    ["reported percent above the creep", { running: true, action: "app", step: "setup", percent: 80, stepStartedAt: 0, log: [] }, 80, minute],
    ["clock behind the step start", { running: true, action: "app", step: "setup", percent: 0, stepStartedAt: 10 * minute, log: [] }, 35, 0],
    ["other steps use the record", { running: true, action: "modules", step: "deps", percent: 50, stepStartedAt: 0, log: [] }, 50, 50 * minute],
  ])("%s", (_name, progress, percent, now = 0) => {
    expect(shownPercent("kiosk", progress, now as number)).toBe(percent);
  });
  const status = (over: Partial<KioskUpdateStatus>): KioskUpdateStatus => ({ updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false, ...over });
  it.each([
    ["loading", undefined, true, "Checking for a kiosk app update...", "Checking for a robot runtime update...", "Checking"],
    ["error", status({ error: "offline", lerobotCurrent: "halvex/1.0.0" }), false, "The update check could not be completed.", "The update check could not be completed.", "Check unavailable"],
    ["updates", status({ appUpdateAvailable: true, appRemote: "kiosk/2.0.1", lerobotUpdateAvailable: true, lerobotCurrent: "halvex/1.0.0", lerobotRemote: "halvex/1.1.0" }), false, "Version 2.0.1 is ready to install.", "Version 1.1.0 is ready to install.", "Update available"],
    ["nothing installed", status({}), false, "Your kiosk app is up to date.", "No robot runtime is installed. Install the latest version.", "Update available"],
    ["nothing installed, a latest tag", status({ lerobotRemote: "halvex/1.1.0" }), false, "Your kiosk app is up to date.", "No robot runtime is installed. Install version 1.1.0.", "Update available"],
    ["up to date", status({ lerobotCurrent: "halvex/1.1.0", lerobotRemote: "halvex/1.1.0" }), false, "Your kiosk app is up to date.", "Your robot runtime is up to date.", "Up to date"],
  ])("%s", (_name, s, loading, appText, runtimeText, runtimeChip) => {
    expect(appSectionStatus(s, loading).text).toBe(appText);
    const runtime = runtimeSectionStatus(s, loading);
    expect(runtime.text).toBe(runtimeText);
    expect(runtime.chip).toBe(runtimeChip);
  });
});

describe("calibration map and debug lines", () => {
  it.each([
    ["both arms", { a: 1 }, { b: 2 }, { c: 3 }, { left_a: 1, right_b: 2 }],
    ["one arm", null, { b: 2 }, { c: 3 }, { right_b: 2 }],
    ["whole robot", null, null, { c: 3 }, { c: 3 }],
    ["nothing", null, undefined, null, null],
  ])("%s", (_name, left, right, whole, combined) => {
    expect(combineCalibration(left, right, whole)).toEqual(combined);
  });
  it.each([
    [["a", "b", "c"], ["b", "c", "d", "e"], ["d", "e"]],
    [["a", "b"], ["x", "y"], ["x", "y"]],
    [[], ["x"], ["x"]],
    [["a", "a"], ["a", "a", "b"], ["b"]],
  ])("after %j, %j leaves %j", (baseline, fetched, fresh) => {
    expect(linesAfterBaseline(baseline, fetched)).toEqual(fresh);
  });
  it("shows the last 120 unfiltered with an error, else filtered lines, else the last 80", () => {
    const plain = Array.from({ length: 500 }, (_, i) => `line ${i}`);
    const withTraceback = [...plain.slice(0, 400), "Traceback here", ...plain.slice(400)];
    expect(chooseCalibrationLines(withTraceback, [])).toEqual(withTraceback.slice(-120));
    expect(chooseCalibrationLines(plain, [])).toEqual(plain.slice(-80));
    const mixed = [...plain.slice(0, 10), "tandrell moved", "motor 3 ok", "noise"];
    expect(chooseCalibrationLines(mixed, ["tandrell"])).toEqual(["tandrell moved", "motor 3 ok"]);
  });
});

describe("kiosk addresses", () => {
  it.each([["192.168.1.4", "192.168.1.4"], ["Unknown", "Disconnected"], ["...", "Disconnected"], ["   ", "Disconnected"], [null, "Disconnected"]])("%j shows %j", (ip, shown) => {
    expect(shownIpAddress(ip)).toBe(shown);
  });
  it("previews the effective addresses of each environment", () => {
    expect(previewKioskEnvironment("local", "  ", " http://10.0.0.2:5200 ")).toMatchObject({
      displayName: "Local", badgeLabel: "Local", appBaseUrl: "http://localhost:3000", apiBaseUrl: "http://10.0.0.2:5200",
    });
    expect(previewKioskEnvironment("staging", "x", "y")).toMatchObject({ displayName: "Staging", appBaseUrl: "https://studio.staging.halvex.com", apiBaseUrl: "https://api.staging.halvex.com" });
    expect(previewKioskEnvironment("production", "x", "y")).toMatchObject({ badgeLabel: null, apiBaseUrl: "https://api.halvex.com" });
  });
});

describe("what the kiosk robot page holds back", () => {
  const idle: KioskArmsState = { hostRunning: false, hostStarting: false, hostStopping: false, calibrating: false, releasing: false, known: true };
  const none: KioskHolds = {
    hostButtonHeld: false, hostNote: false, untorqueHeld: false, untorqueNote: false,
    calibrationHeld: false, calibrationNote: false, offerHostStop: false,
  };
  it.each<[string, Partial<KioskArmsState>, Partial<KioskHolds>]>([
    ["nothing runs: every start is offered", {}, {}],
    ["not yet known what runs (a page just loaded): nothing offered, nothing explained", { known: false },
      { hostButtonHeld: true, untorqueHeld: true, calibrationHeld: true }],
    ["the host runs: its stop and the release are offered, the calibration explained, with the stop beside it", { hostRunning: true },
      { calibrationHeld: true, calibrationNote: true, offerHostStop: true }],
    ["a running host is still stoppable before the core has answered", { hostRunning: true, known: false },
      { untorqueHeld: true, calibrationHeld: true, calibrationNote: true, offerHostStop: true }],
    ["the host starts: its stop is offered from the first moment", { hostStarting: true },
      { untorqueHeld: true, calibrationHeld: true, calibrationNote: true, offerHostStop: true }],
    ["a starting host is stoppable before the core has answered", { hostStarting: true, known: false },
      { untorqueHeld: true, calibrationHeld: true, calibrationNote: true, offerHostStop: true }],
    ["the host stops: no second stop offered", { hostRunning: true, hostStopping: true },
      { hostButtonHeld: true, untorqueHeld: true, calibrationHeld: true, calibrationNote: true }],
    ["a calibration runs", { calibrating: true },
      { hostButtonHeld: true, hostNote: true, untorqueHeld: true, untorqueNote: true, calibrationHeld: true }],
    ["a torque release runs", { releasing: true },
      { hostButtonHeld: true, hostNote: true, untorqueHeld: true, calibrationHeld: true, calibrationNote: true }],
    ["a release that is still stopping a host shown running offers no stop", { releasing: true, hostRunning: true },
      { untorqueHeld: true, calibrationHeld: true, calibrationNote: true }],
  ])("%s", (_name, state, held) => {
    expect(kioskHolds({ ...idle, ...state })).toEqual({ ...none, ...held });
  });
});

describe("a refused start in its toast", () => {
  const refusal = (what: KioskOperation, reason: string) =>
    `Failed to start ${what}: ${reason}. Stop the active robot operation before starting ${what}.`;
  it.each<[string, KioskOperation, unknown, string | null]>([
    ["the host refused beside a calibration", "the robot host", refusal("the robot host", "tandrell is running a calibration"),
      refusal("the robot host", "tandrell is running a calibration")],
    ["a release refused beside a release, trimmed", "a torque release", `  ${refusal("a torque release", "tandrell is running a torque release")}\n`,
      refusal("a torque release", "tandrell is running a torque release")],
    ["a calibration refused for a port", "a calibration", refusal("a calibration", "serial port /dev/ttyACM0 is in use by arm's teleoperation"),
      refusal("a calibration", "serial port /dev/ttyACM0 is in use by arm's teleoperation")],
    ["another kind's refusal is not this start's", "a calibration", refusal("the robot host", "tandrell is running a calibration"), null],
    ["an ordinary failure keeps the fixed text", "the robot host", "Failed to start host: uv not found", null],
    ["a failure that is not a text", "the robot host", new Error(refusal("the robot host", "x")), null],
  ])("%s", (_name, what, failure, shown) => {
    expect(kioskStartRefusal(what, failure)).toBe(shown);
  });
});
