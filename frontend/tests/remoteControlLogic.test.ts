import { describe, expect, it } from "vitest";
import { chooseCalibrationLines, getCalibrationErrorMessage } from "../shared/calibrationDebugLogs";
import { acceptsLogLine, cleanLogLine, foldLogLines, lineLevel } from "../shared/remoteControl/robotLogLines";
import { buildReplayRequest, defaultReplayForm, pickReplayDataset, replayFormProblem } from "../shared/remoteControl/replayForm";
import { rolloutFormProblem } from "../shared/remoteControl/rolloutForm";
import { commandNickname, isReadyLine, runEndFailed } from "../shared/remoteControl/runNames";
import { armPortState, armPortWarning, assignScannedPorts, detectionText } from "../shared/remoteControl/serialPorts";
import { forwardedKeyName, isEditableTarget, pressKey, releaseKey } from "../shared/remoteControl/teleopKeys";
import {
  blockingMessage,
  defaultRecordSettings,
  leaderArmFallback,
  readinessChecks,
  recordSettingsProblem,
} from "../shared/remoteControl/teleopSetup";
import type { DesktopSerialPortInfo } from "../shared/commands";
import type { RemoteConfig } from "../shared/robots/records";

const CONFIG: RemoteConfig = {
  remote_ip: " 10.0.0.5 ", remote_port: "22", left_arm_port: "/dev/ttyL", right_arm_port: "/dev/ttyR",
  keyboard: "keyboard", fps: 30, display_data: false, record_rollout_data: true,
};

describe("robot log lines", () => {
  it.each([
    ["[bot] INFO starting", "warning", true, false],
    ["[bot] WARNING low battery", "warning", true, true],
    ["[bot] plain text", "error", true, true],
    ["[bot] error: motor 3", "warning", true, true],
    ["[bot] DEBUG tick", "info", true, false],
    ["[bot] INFORMATION is not a level, WARNING is", "error", true, false],
    ["[bot] info later ERROR first word wins", "warning", true, false],
    ["[other] ERROR x", "debug", false, false],
    ["[bot]ERROR no blank after the prefix", "debug", false, false],
    ["[bot] INFO fine", undefined, true, false],
  ])("%j at %s: robot's %s, kept %s", (line, threshold, robots, kept) => {
    expect(acceptsLogLine(line, "bot", threshold)).toBe(kept);
    if (robots) expect(acceptsLogLine(line, "bot", "debug")).toBe(true);
  });

  it("takes every line when no nickname is given", () => {
    expect(acceptsLogLine("[other] WARNING x", "", "warning")).toBe(true);
  });

  it.each([
    ["no level here", null],
    ["Warning: low", "warning"],
    ["ERRORS are not a level", null],
    ["x DEBUG", "debug"],
  ])("level of %j is %s", (line, level) => {
    expect(lineLevel(line)).toBe(level);
  });

  it.each([
    ["\u001b[31mred\u001b[0m text", "red text"],
    ["\u001b[1;32;40mbold\u001b[?25l", "bold"],
    ["  carriage\r\n  ", "carriage"],
    ["\u001b[2K\rprogress 50%", "progress 50%"],
    ["\u001b[0m", ""],
  ])("cleans %j to %j", (raw, clean) => {
    expect(cleanLogLine(raw)).toBe(clean);
  });

  it.each([
    ["three identical lines fold into one", [], ["a", "a", "a"], ["a [repeated x3]"]],
    ["a different line breaks the fold", [], ["a", "b", "a"], ["a", "b", "a"]],
    ["a fold goes on across batches", ["x", "a [repeated x2]"], ["a"], ["x", "a [repeated x3]"]],
    ["lines equal after cleaning fold", [], ["a\r", "\u001b[33ma\u001b[0m"], ["a [repeated x2]"]],
    ["blank lines are dropped", ["  "], ["", "\u001b[0m", "b"], ["b"]],
  ])("%s", (_name, shown, pending, expected) => {
    expect(foldLogLines(shown, pending)).toEqual(expected);
  });

  it("keeps the newest 60 lines", () => {
    const pending = Array.from({ length: 75 }, (_, i) => `line ${i}`);
    const kept = foldLogLines(["older"], pending);
    expect(kept).toHaveLength(60);
    expect(kept[0]).toBe("line 15");
    expect(kept[59]).toBe("line 74");
  });
});

describe("forwarded keys", () => {
  it.each([
    ["w", "w"], ["W", "w"], [" ", "space"], ["ArrowLeft", "arrowleft"], ["ArrowRight", "arrowright"],
    ["Escape", "escape"], ["m", "m"], ["ArrowUp", null], ["Enter", null], ["Shift", null], ["1", null],
  ])("%j is sent as %s", (key, name) => {
    expect(forwardedKeyName(key)).toBe(name);
  });

  it("holds keys in the order pressed and ignores repeats of a held key", () => {
    const steps: [string, "down" | "up", readonly string[]][] = [
      ["w", "down", ["w"]],
      ["w", "down", ["w"]],
      ["d", "down", ["w", "d"]],
      ["w", "up", ["d"]],
      ["a", "up", ["d"]],
      ["d", "up", []],
    ];
    let held: readonly string[] = [];
    for (const [key, direction, expected] of steps) {
      const next = direction === "down" ? pressKey(held, key) : releaseKey(held, key);
      expect(next === held).toBe(JSON.stringify(next) === JSON.stringify(held));
      held = next;
      expect(held).toEqual(expected);
    }
  });

  it("counts text fields and editable elements as typing", () => {
    document.body.innerHTML = `<input id="i"><textarea id="t"></textarea><select id="s"></select>
      <div contenteditable="true"><span id="e">x</span></div><button id="b">go</button>`;
    for (const id of ["i", "t", "s", "e"]) expect(isEditableTarget(document.getElementById(id))).toBe(true);
    expect(isEditableTarget(document.getElementById("b"))).toBe(false);
    expect(isEditableTarget(window)).toBe(false);
  });
});

describe("teleoperation readiness", () => {
  it("fails the three blocking checks before the configuration has loaded", () => {
    const checks = readinessChecks(undefined, undefined);
    expect(checks.map((c) => c.ready)).toEqual([false, false, false, false, false, false]);
    expect(blockingMessage(checks)).toBe(
      "Set the robot host or IP address in Config. Set the keyboard or input device in Config. Set FPS to a value greater than 0.",
    );
  });

  it("reads a stored configuration", () => {
    const checks = readinessChecks(CONFIG, { isCalibrated: true });
    expect(checks.map((c) => c.detail)).toEqual([
      "Connecting to 10.0.0.5", "Using /dev/ttyL", "Using /dev/ttyR", "Using keyboard", "30 FPS",
      "Teleoperator calibration is complete.",
    ]);
    expect(blockingMessage(checks)).toBe("");
    expect(blockingMessage(readinessChecks({ ...CONFIG, fps: Number.NaN, keyboard: "  " }, null))).toBe(
      "Set the keyboard or input device in Config. Set FPS to a value greater than 0.",
    );
  });

  it.each([
    ["ports and calibration", CONFIG, true, "teleoperation", null],
    ["no calibration", CONFIG, false, "teleoperation",
      "No desktop teleop calibration file was found. Teleop will still start, but the arms will be down to the side until calibration is completed."],
    ["no port", { ...CONFIG, right_arm_port: " " }, true, "recording",
      "No teleoperator ports were found. Recording will still start, but the arms will be down to the side. Go to Setup to add teleop arm ports."],
    ["neither", { ...CONFIG, left_arm_port: "" }, undefined, "teleoperation",
      "No teleoperator ports or desktop teleop calibration file were found. Teleop will still start, but the arms will be down to the side. Go to Setup to add teleop arm ports and run calibration."],
  ] as const)("fallback with %s", (_name, config, calibrated, mode, text) => {
    const fallback = leaderArmFallback(config, calibrated === undefined ? undefined : { isCalibrated: calibrated }, mode);
    expect(fallback).toEqual({ active: text !== null, text });
  });

  it.each([
    [{}, null],
    [{ repoId: "  " }, "Record path is required."],
    [{ episodes: "0" }, "Episodes must be greater than 0."],
    [{ episodes: "" }, "Episodes must be greater than 0."],
    [{ episodes: "abc" }, "Episodes must be greater than 0."],
    [{ episodeTime: "-3" }, "Episode time must be greater than 0."],
    [{ resetTime: "" }, null],
    [{ resetTime: "-1" }, "Reset time must be 0 or greater."],
    [{ resetTime: "1e400" }, "Reset time must be 0 or greater."],
    [{ task: " " }, "Task is required."],
    [{ repoId: "", task: "" }, "Record path is required."],
  ])("record settings %j: %s", (patch, problem) => {
    expect(recordSettingsProblem({ ...defaultRecordSettings("halvex-studio/tandrell"), ...patch })).toBe(problem);
  });
});

describe("replay form", () => {
  it.each([
    [{}, CONFIG, null],
    [{}, { ...CONFIG, remote_ip: " " }, "Configure the robot IP before replaying."],
    [{ datasetId: " " }, CONFIG, "Select or enter a dataset."],
    [{ episode: "1.5" }, CONFIG, "Episode must be a whole number starting at 0."],
    [{ episode: "-1" }, CONFIG, "Episode must be a whole number starting at 0."],
    [{ episode: "" }, CONFIG, null],
    [{ fps: "0" }, CONFIG, "FPS must be a positive whole number."],
    [{ fps: "" }, CONFIG, "FPS must be a positive whole number."],
  ])("%j: %s", (patch, config, problem) => {
    expect(replayFormProblem({ ...defaultReplayForm("halvex-studio/arm"), ...patch }, config)).toBe(problem);
  });

  it("sends trimmed ids, a null root when empty and whole numbers", () => {
    const form = { ...defaultReplayForm(" halvex-studio/arm "), episode: "", root: "  " };
    expect(buildReplayRequest(form, "arm", CONFIG)).toEqual({
      nickname: "arm", remote_ip: CONFIG.remote_ip, repo_id: "halvex-studio/arm", root: null, episode: 0, fps: 30, play_sounds: true,
    });
  });

  const ds = (repoId: string) => ({ name: repoId, repoId, path: "/p", createdAtMs: null, totalEpisodes: 1, totalFrames: 1 });
  it.each([
    [["a", "b"], "b", "a", "b"],
    [["a", "own"], "gone", "own", "own"],
    [["a", "b"], "gone", "own", "a"],
    [[], "gone", "own", null],
  ])("datasets %j with %s chosen and %s local select %s", (ids, current, local, picked) => {
    expect(pickReplayDataset(ids.map(ds), current, local)).toBe(picked);
  });
});

describe("rollout settings", () => {
  const form = { modelPath: "/models/act", task: "Fold the shirt", duration: "3600" };
  it.each([
    [{}, CONFIG, null],
    [{}, null, "Remote IP is required."],
    [{ modelPath: " " }, CONFIG, "Model path is required."],
    [{ task: "" }, CONFIG, "Task is required."],
    [{ duration: "abc" }, CONFIG, "Duration must be greater than 0."],
    [{ duration: "0" }, CONFIG, "Duration must be greater than 0."],
    [{ duration: " " }, CONFIG, "Duration must be greater than 0."],
  ])("%j: %s", (patch, config, problem) => {
    expect(rolloutFormProblem({ ...form, ...patch }, config)).toBe(problem);
  });
});

describe("run names and ends", () => {
  it.each([["@arm", "arm"], ["@@arm", "@arm"], ["arm", "arm"], [null, ""]])("%j commands as %j", (stored, name) => {
    expect(commandNickname(stored)).toBe(name);
  });

  it.each([
    ["[arm] Teleop ready: control loop is running.", true],
    ["[other] Teleop ready: control loop is running.", false],
    ["[arm-2] Teleop ready: control loop is running.", false],
    ["[arm] Teleop loop time: 3ms", false],
  ])("%j is the ready line of arm: %s", (line, ready) => {
    expect(isReadyLine(line, "arm", "Teleop ready: control loop is running.")).toBe(ready);
  });

  it.each([
    [{ exit_code: null }, false, true],
    [{ exit_code: null }, true, false],
    [{ exit_code: 0 }, true, false],
    [{ exit_code: 3 }, true, true],
    [{ exit_code: 0, status: "failed" }, true, true],
    [{ exit_code: -1 }, false, true],
  ])("%j (ends on its own: %s) failed: %s", (payload, endsOnItsOwn, failed) => {
    expect(runEndFailed(payload, endsOnItsOwn)).toBe(failed);
  });
});

describe("leader-arm ports", () => {
  const entry = (port: string, motorIds: number[], suggestedArm: "left" | "right" | null, extra: Partial<DesktopSerialPortInfo> = {}) =>
    ({ port, motorIds, suggestedArm, isComplete: motorIds.length === 6, probeError: null, ...extra });
  const scan = [entry("/dev/a", [1, 2, 3, 4, 5, 6], "left"), entry("/dev/b", [7, 8], "right"), entry("/dev/c", [], null)];

  it.each([
    ["COM5", "COM5", null, "Select a different serial port for each leader arm."],
    ["/dev/b", "/dev/a", scan, "The selected ports are reversed based on the detected motor IDs. Run Find Ports to assign them correctly."],
    ["/dev/a", "/dev/a ", scan, "Select a different serial port for each leader arm."],
    ["", "COM6", null, "Enter both leader arm ports above before calibrating."],
    ["/dev/a", "/dev/b", scan, null],
  ])("%j and %j", (left, right, withScan, warning) => {
    const state = armPortState("arm", left, right, withScan);
    expect(state.valid).toBe(warning === null);
    if (warning) expect(armPortWarning(state)).toBe(warning);
  });

  it("needs a nickname to be valid", () => {
    expect(armPortState("", "COM5", "COM6", null).valid).toBe(false);
  });

  it.each([
    [scan, { left: "/dev/a", right: "/dev/b" }],
    [[entry("/dev/a", [1], "left"), entry("/dev/x", [2], "left")], { left: null, right: null }],
  ])("a scan assigns %#", (found, assigned) => {
    expect(assignScannedPorts(found)).toEqual(assigned);
  });

  it.each([
    ["left", "/dev/a", "Detected Left arm \u00b7 Motor IDs: 1, 2, 3, 4, 5, 6", "green"],
    ["right", "/dev/b", "Detected Right arm \u00b7 Motor IDs: 7, 8 (incomplete)", "amber"],
    ["left", "/dev/b", "Detected unexpected arm \u00b7 Motor IDs: 7, 8 (incomplete)", "amber"],
    ["left", "/dev/c", "No Feetech motors detected on this port.", "amber"],
    ["right", "/dev/zz", "This port was not found in the latest scan.", "grey"],
  ] as const)("%s field on %s", (side, port, text, tone) => {
    expect(detectionText(side, port, scan)).toEqual({ text, tone });
  });

  it("names a probe error first", () => {
    expect(detectionText("left", "/dev/e", [entry("/dev/e", [1], "left", { probeError: "busy" })]).text).toBe("Could not inspect motors: busy");
  });
});

describe("calibration output", () => {
  it("looks for errors only within the last 300 lines", () => {
    const early = ["Traceback (most recent call last):", ...Array.from({ length: 300 }, (_, i) => `line ${i}`)];
    expect(chooseCalibrationLines(early, [])).toEqual(early.slice(-80));
  });

  it("keeps calibration keywords without a context token", () => {
    const lines = ["noise", "Motor 3 answered", "more noise", "port opened"];
    expect(chooseCalibrationLines(lines, ["nobody"])).toEqual(["Motor 3 answered", "port opened"]);
  });

  it.each([
    ["  ", "Unknown error"],
    [{ message: 3 }, "Unknown error"],
    [new Error(" broke "), "broke"],
    [" text ", "text"],
    [null, "Unknown error"],
  ])("error message of %j", (failure, text) => {
    expect(getCalibrationErrorMessage(failure)).toBe(text);
  });
});
