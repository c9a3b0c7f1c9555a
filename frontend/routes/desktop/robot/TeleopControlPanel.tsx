import { useEffect, useRef, useState, type ReactNode } from "react";
import { ChevronDown, ChevronUp, Gamepad2, Play, Square } from "lucide-react";
import type { UnlistenFn } from "../../../shared/bridge";
import { invokeCommand, type RemoteRecordConfig, type RemoteTeleopConfig } from "../../../shared/commands";
import { Spinner } from "../../../shared/components/Spinner";
import { runFailureText } from "../../../shared/errors";
import { notify, toastErrorDefaults, toastSuccessDefaults, toastWarningDefaults } from "../../../shared/notifications";
import {
  RemoteControlType,
  RemoteRobotStatus,
  claimRemoteRobotState,
  readRemoteRobotState,
  setRemoteRobotState,
  settleOwnStart,
  settleOwnStop,
  useGetRemoteRobotState,
} from "../../../shared/remoteRobotState";
import { RobotLogs } from "../../../shared/remoteControl/RobotLogs";
import { ButtonWithTooltip, FailureBox, StartingBox } from "../../../shared/remoteControl/RunWidgets";
import { blockedStartText, useOtherOperationActive } from "../../../shared/remoteControl/robotOperation";
import { listenForReadyLine, subscribeFinalization, type FinalizationWait } from "../../../shared/remoteControl/runEvents";
import { commandNickname } from "../../../shared/remoteControl/runNames";
import {
  blockingMessage,
  defaultRecordSettings,
  leaderArmFallback,
  parseTypedNumber,
  readinessChecks,
  recordSettingsProblem,
  type RecordSettings,
  type TeleopMode,
} from "../../../shared/remoteControl/teleopSetup";
import { useElapsedSeconds } from "../../../shared/remoteControl/useElapsedSeconds";
import { SECOND_TAP_TEXT, useTapGuard } from "../../../shared/tapGuard";
import { useKeyForwarding } from "../../../shared/remoteControl/useKeyForwarding";
import { useRunFailure } from "../../../shared/remoteControl/useRunFailure";
import {
  DESKTOP_TELEOP_TYPE,
  buildLocalDatasetId,
  isLocalDatasetId,
  setRobotWorkspaceContent,
  useGetRemoteConfig,
  useTeleopCalibrationStatus,
} from "../../../shared/robots/queries";
import type { OwnedRobotWithRelations, RemoteConfig } from "../../../shared/robots/records";
import { inputClasses } from "./AddLanRobotModal";

export const RECORD_FINALIZE_WAIT_MS = 35_000;

const MODE = {
  teleoperation: {
    controlType: RemoteControlType.TELEOP, title: "Teleoperate Robot", word: "teleop", loop: "control",
    event: "teleop-log", ready: "Teleop ready: control loop is running.", readyToast: "Teleop is ready.",
    incomplete: "Teleoperation setup is incomplete.", start: "Start Control", stop: "Stop Control",
    shutdownEvent: "teleop-process-shutdown",
  },
  recording: {
    controlType: RemoteControlType.RECORDING, title: "Record Data", word: "recording", loop: "capture",
    event: "record-log", ready: "Recording ready: capture loop is running.", readyToast: "Recording is ready.",
    incomplete: "Recording setup is incomplete.", start: "Start Recording", stop: "Stop Recording",
    shutdownEvent: "record-process-shutdown",
  },
} as const;

export interface TeleopControlPanelProps {
  ownedRobot: OwnedRobotWithRelations;
  mode: TeleopMode;
  onClose: () => void;
  logsSlot?: ReactNode;
}

const RECORD_FIELDS: { key: keyof RecordSettings; label: string }[] = [
  { key: "repoId", label: "Record Path" },
  { key: "episodes", label: "Episodes" },
  { key: "episodeTime", label: "Episode Time (s)" },
  { key: "resetTime", label: "Reset Time (s)" },
  { key: "task", label: "Task" },
];

export function TeleopControlPanel({ ownedRobot, mode, onClose, logsSlot }: TeleopControlPanelProps) {
  const m = MODE[mode];
  const recording = mode === "recording";
  const storedNickname = ownedRobot.nickname ?? "";
  const nickname = commandNickname(storedNickname);
  const { data: remoteState } = useGetRemoteRobotState(nickname);
  const { data: config } = useGetRemoteConfig(storedNickname);
  const calibrationQuery = useTeleopCalibrationStatus(nickname, DESKTOP_TELEOP_TYPE, nickname !== "");
  const calibration = calibrationQuery.data;
  const calibrationLoading = calibrationQuery.isLoading;
  const otherActive = useOtherOperationActive(mode, storedNickname);

  const [busy, setBusy] = useState(false);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [showSettings, setShowSettings] = useState(false);
  const localId = buildLocalDatasetId(ownedRobot.robot?.name, storedNickname);
  const [settings, setSettings] = useState<RecordSettings>(() => defaultRecordSettings(localId));
  const readyListener = useRef<UnlistenFn | null>(null);
  const { failure, clearFailure } = useRunFailure(m.shutdownEvent, nickname);
  const seconds = useElapsedSeconds(starting || (remoteState?.status === RemoteRobotStatus.STARTING && remoteState.controlType === m.controlType));

  const dropReadyListener = () => {
    readyListener.current?.();
    readyListener.current = null;
  };

  useEffect(() => {
    setSettings((s) => (!s.repoId.trim() || isLocalDatasetId(s.repoId) ? { ...s, repoId: localId } : s));
  }, [localId]);

  const status = remoteState?.status ?? RemoteRobotStatus.NONE;
  const mine = remoteState?.controlType === m.controlType;
  const running = status === RemoteRobotStatus.STARTED && mine;
  // The core's word counts as much as this panel's own: a start or a stop (a save) made
  // elsewhere, or before a reload, shows here as it goes on.
  const startingShown = starting || (status === RemoteRobotStatus.STARTING && mine);
  const stoppingShown = stopping || (status === RemoteRobotStatus.STOPPING && mine);
  useEffect(() => {
    if (status !== RemoteRobotStatus.NONE) return;
    setStarting(false);
    dropReadyListener();
  }, [status]);
  useEffect(() => dropReadyListener, []);

  useKeyForwarding(running, nickname);

  const checks = readinessChecks(config, calibration);
  const blocking = blockingMessage(checks);
  const setupReady = blocking === "";
  const fallback = leaderArmFallback(config, calibration, mode);
  const settingsProblem = recording ? recordSettingsProblem(settings) : null;
  const active = running || startingShown;
  const disabled = busy || stoppingShown || (!active && (otherActive || calibrationLoading || !setupReady || settingsProblem !== null));
  // Both Stops show as "Cancel startup" as soon as the start is answered.
  const tap = useTapGuard();
  const tooltip = disabled && !busy && !active && !stoppingShown
    ? otherActive ? blockedStartText(mode) : blocking || settingsProblem || "Teleoperation setup is incomplete."
    : null;

  const awaitReadyLine = async () => {
    setStarting(true);
    dropReadyListener();
    readyListener.current = await listenForReadyLine(m.event, nickname, m.ready, () => {
      readyListener.current = null;
      setStarting(false);
      setRemoteRobotState(nickname, RemoteRobotStatus.STARTED, m.controlType);
      notify("success", m.readyToast, toastSuccessDefaults);
    });
  };

  const ports = (c: RemoteConfig) => ({
    left_arm_port: fallback.active ? "" : c.left_arm_port,
    right_arm_port: fallback.active ? "" : c.right_arm_port,
  });

  const startTeleop = async () => {
    if (running) return;
    if (!setupReady || !config) throw new Error(blocking || m.incomplete);
    const request: RemoteTeleopConfig = {
      nickname, remote_ip: config.remote_ip, ...ports(config), keyboard: config.keyboard, fps: config.fps,
      display_data: config.display_data ?? false,
    };
    await awaitReadyLine();
    await invokeCommand("start_remote_teleop", { config: request });
    settleOwnStart(nickname, m.controlType, true);
  };

  const startRecord = async () => {
    if (running) return;
    if (!setupReady || !config) throw new Error(blocking || m.incomplete);
    if (settingsProblem) throw new Error(settingsProblem || "Recording settings are incomplete.");
    const request: RemoteRecordConfig = {
      robot_id: ownedRobot.id, nickname, remote_ip: config.remote_ip, ...ports(config), keyboard: config.keyboard,
      repo_id: settings.repoId.trim(), num_episodes: parseTypedNumber(settings.episodes),
      episode_time_s: parseTypedNumber(settings.episodeTime), reset_time_s: parseTypedNumber(settings.resetTime),
      single_task: settings.task.trim(), display_data: config.display_data ?? false,
    };
    await awaitReadyLine();
    await invokeCommand("start_remote_record", { config: request });
    settleOwnStart(nickname, m.controlType, true);
  };

  // A run the core still reports stopping or saving stays shown until it says the run ended;
  // a recording's "saved" is then said at its end (runsInCore), never before.
  // A save the core ended forced or failed says its warning, never "saved".
  const finishStop = (toast: string, saysSaved = false, warning: string | null = null) => {
    setStarting(false);
    dropReadyListener();
    settleOwnStop(nickname, m.controlType);
    const ending = readRemoteRobotState(nickname).status !== RemoteRobotStatus.NONE;
    if (!(saysSaved && ending)) {
      if (warning) notify("warning", warning, toastWarningDefaults);
      else notify("success", toast, toastSuccessDefaults);
    }
    onClose();
  };

  const stopTeleop = async () => {
    setStopping(true);
    try {
      const result = await invokeCommand("stop_remote_teleop", { nickname });
      finishStop(`Remote Teleop stopped: ${result}`);
    } finally {
      setStopping(false);
    }
  };

  const stopRecord = async () => {
    setStopping(true);
    let finalization: FinalizationWait<{ nickname?: string; message?: unknown }> | null = null;
    try {
      finalization = await subscribeFinalization<{ nickname?: string; message?: unknown }>("record-process-finalized", nickname);
      const result = await invokeCommand("stop_remote_record", { nickname });
      let warning: string | null = null;
      if (typeof result === "string" && result.includes("stop requested")) {
        const finalized = await finalization.wait(RECORD_FINALIZE_WAIT_MS, "Recording took too long to finish saving. Check the record logs.");
        if (typeof finalized.message === "string" && finalized.message.trim() !== "") warning = finalized.message;
      }
      finishStop("Recording stopped and saved.", true, warning);
    } finally {
      finalization?.stop();
      setStopping(false);
    }
  };

  const toggle = async (event: { timeStamp: number }) => {
    if (active ? !tap.stopTap(event) : !tap.startTap(event)) return;
    setBusy(true);
    try {
      if (active) {
        await (recording ? stopRecord() : stopTeleop());
      } else {
        // The button may have been pressed in the moment another operation took the robot.
        if (otherActive || !claimRemoteRobotState(nickname, m.controlType, ownedRobot)) {
          notify("error", blockedStartText(mode), toastErrorDefaults);
          return;
        }
        clearFailure();
        await (recording ? startRecord() : startTeleop());
      }
    } catch (error) {
      setStarting(false);
      dropReadyListener();
      console.error("Failed to toggle control:", error);
      // The core's refusal says what holds the robot or the port; other failures keep the fixed text.
      notify("error", runFailureText(error), toastErrorDefaults);
      settleOwnStart(nickname, m.controlType, false);
    } finally {
      setBusy(false);
      // Its Start shows again under a finger that may still be tapping the Stop.
      if (active) tap.stopEnded();
    }
  };

  const colour = disabled ? "bg-slate-600 text-slate-300" : active ? "bg-red-600 hover:bg-red-500 text-white" : "bg-green-600 hover:bg-green-500 text-white";
  const content = stoppingShown && recording ? (
    <><Spinner /> Stopping Recording...</>
  ) : stoppingShown ? (
    <><Spinner /> Stopping...</>
  ) : busy || calibrationLoading ? (
    <Spinner />
  ) : active ? (
    <><Square className="h-4 w-4" /> {tap.secondTapTold ? SECOND_TAP_TEXT : startingShown ? "Cancel startup" : m.stop}</>
  ) : (
    <><Play className="h-4 w-4" /> {m.start}</>
  );

  return (
    <div className="flex flex-col gap-4" data-testid="teleop-control-panel" data-mode={mode}>
      <div className="flex flex-wrap items-center justify-between gap-3">
        <h2 className="flex items-center gap-2 text-xl font-bold text-white"><Gamepad2 className="h-6 w-6" /> {m.title}</h2>
        <div className="flex items-center gap-2">
          {recording && (
            <button type="button" onClick={() => setShowSettings((v) => !v)} className="flex items-center gap-1 rounded-lg border border-slate-600 px-3 py-2 text-sm text-slate-200">
              Record Settings {showSettings ? <ChevronUp className="h-4 w-4" /> : <ChevronDown className="h-4 w-4" />}
            </button>
          )}
          <ButtonWithTooltip tooltip={tooltip}>
            <button type="button" data-testid="control-toggle" disabled={disabled} onClick={(event) => void toggle(event)} className={`flex items-center gap-2 rounded-lg px-5 py-2 font-semibold ${colour}`}>
              {content}
            </button>
          </ButtonWithTooltip>
        </div>
      </div>

      {stoppingShown && recording && (
        <div className="flex items-start gap-3 rounded-lg border border-blue-500/40 bg-blue-500/10 p-4 text-sm">
          <Spinner color="blue" />
          <div>
            <p className="font-semibold text-blue-100">Stopping recording and saving the dataset...</p>
            <p className="text-slate-300">Finalizing frames and video files. Keep Halvex Studio open until this finishes.</p>
          </div>
        </div>
      )}
      {startingShown && (
        <StartingBox
          title={`Starting ${m.word}... `}
          seconds={seconds}
          detail={`Loading the runtime and connecting to the robot. Waiting for the ${m.loop} loop to start.`}
        />
      )}
      {failure && !active && !stoppingShown && <FailureBox text={failure} />}
      {fallback.active && (
        <div className="flex flex-col gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-4 text-sm" data-testid="leader-arm-fallback">
          <p className="font-semibold text-amber-200">Leader arms in fallback mode</p>
          <p className="text-slate-300">{fallback.text}</p>
          <button type="button" onClick={() => setRobotWorkspaceContent("calibration")} className="self-start rounded-lg border border-amber-500/60 px-3 py-1.5 text-amber-100">
            Set Up Teleoperator
          </button>
        </div>
      )}
      {recording && running && (
        <div className="rounded-lg border border-slate-600 bg-slate-800/60 p-4 text-sm">
          <p className="font-semibold text-white">Recording keyboard controls</p>
          <p className="text-slate-300">Press the left arrow key to reset the current run without saving. Press the right arrow key to stop the recording and save it.</p>
        </div>
      )}
      {recording && showSettings && (
        <div className="grid grid-cols-1 gap-3 md:grid-cols-5">
          {RECORD_FIELDS.map((field) => (
            <label key={field.key} className="flex flex-col gap-1 text-sm text-slate-200">
              {field.label}
              <input
                name={`record-${field.key}`}
                className={inputClasses}
                value={settings[field.key]}
                onChange={(e) => setSettings((s) => ({ ...s, [field.key]: e.target.value }))}
              />
            </label>
          ))}
        </div>
      )}
      {logsSlot}
    </div>
  );
}

export function TeleopControlTab({ ownedRobot, mode }: { ownedRobot: OwnedRobotWithRelations; mode: TeleopMode }) {
  const nickname = commandNickname(ownedRobot.nickname);
  const { data: remoteState } = useGetRemoteRobotState(nickname);
  const controlType = MODE[mode].controlType;
  const controlling =
    remoteState?.controlType === controlType &&
    (remoteState.status === RemoteRobotStatus.STARTING || remoteState.status === RemoteRobotStatus.STARTED);
  return (
    <div className="min-h-0 flex-1 overflow-y-auto p-6">
      <div className="mx-auto max-w-5xl rounded-xl border border-slate-700 bg-slate-800/80 p-6 shadow-lg">
        <TeleopControlPanel
          ownedRobot={ownedRobot}
          mode={mode}
          onClose={() => {}}
          logsSlot={<RobotLogs isControlling={controlling} nickname={nickname} mode={mode} />}
        />
      </div>
    </div>
  );
}
