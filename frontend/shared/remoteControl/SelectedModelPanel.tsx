import { useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronUp, Play, Square, X } from "lucide-react";
import type { UnlistenFn } from "../bridge";
import { invokeCommand } from "../commands";
import { Spinner } from "../components/Spinner";
import { runFailureText } from "../errors";
import { notify, toastErrorDefaults, toastSuccessDefaults, toastWarningDefaults } from "../notifications";
import {
  RemoteControlType,
  RemoteRobotStatus,
  claimRemoteRobotState,
  setRemoteRobotState,
  settleOwnStart,
  settleOwnStop,
  useGetRemoteRobotState,
} from "../remoteRobotState";
import type { OwnedRobotWithRelations, RemoteConfig } from "../robots/records";
import { RobotLogs } from "./RobotLogs";
import {
  ROLLOUT_FINALIZE_WAIT_MS,
  buildRolloutRequest,
  recordsRollouts,
  rolloutFormProblem,
  type RolloutFinalizedPayload,
  type RolloutForm,
} from "./rolloutForm";
import { blockedStartText, useOtherOperationActive } from "./robotOperation";
import { ButtonWithTooltip, FailureBox, StartingBox } from "./RunWidgets";
import { listenForReadyLine, subscribeFinalization, type FinalizationWait } from "./runEvents";
import { commandNickname } from "./runNames";
import { useElapsedSeconds } from "./useElapsedSeconds";
import { useRunFailure } from "./useRunFailure";
import { SECOND_TAP_TEXT, useTapGuard } from "../tapGuard";

const READY_TEXT = "Rollout ready: control loop is running.";
const fieldClasses =
  "w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white placeholder:text-slate-500 focus:border-amber-400 focus:outline-none";

export interface SelectedModel {
  id: string;
  name: string;
  model_path: string;
}

export interface SelectedModelPanelProps {
  model: SelectedModel;
  ownedRobot: OwnedRobotWithRelations;
  remoteConfig: RemoteConfig | null | undefined;
  mode?: "ai" | "rollout";
  onClearAction: () => void;
}

/** Runs the chosen policy on the robot for a while and stops it gracefully. */
export function SelectedModelPanel({ model, ownedRobot, remoteConfig, mode = "ai", onClearAction }: SelectedModelPanelProps) {
  const nickname = commandNickname(ownedRobot.nickname);
  const { data: remoteState } = useGetRemoteRobotState(nickname);
  const [form, setForm] = useState<RolloutForm>({ modelPath: model.model_path, task: "Fold the shirt", duration: "3600" });
  const [showSettings, setShowSettings] = useState(false);
  const [busy, setBusy] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [starting, setStarting] = useState(false);
  const tap = useTapGuard();
  const readyListener = useRef<UnlistenFn | null>(null);
  const seconds = useElapsedSeconds(starting);
  const { failure, clearFailure } = useRunFailure("rollout-process-shutdown", nickname);
  const recorded = recordsRollouts(remoteConfig);
  const otherActive = useOtherOperationActive("rollout", ownedRobot.nickname);

  const dropReadyListener = () => {
    readyListener.current?.();
    readyListener.current = null;
  };

  useEffect(() => setForm((f) => ({ ...f, modelPath: model.model_path })), [model.model_path]);
  // Another model: this panel forgets its start; a run already started goes on in the core.
  useEffect(() => {
    setBusy(false);
    setStarting(false);
    dropReadyListener();
  }, [model.id]);
  useEffect(() => dropReadyListener, []);

  const status = remoteState?.status ?? RemoteRobotStatus.NONE;
  const mine = remoteState?.controlType === RemoteControlType.ROLLOUT;
  const running = status === RemoteRobotStatus.STARTED && mine;
  // A start or a stop made elsewhere, or before a reload, shows here as the core reports it.
  const startingShown = starting || (status === RemoteRobotStatus.STARTING && mine);
  const stoppingShown = stopping || (status === RemoteRobotStatus.STOPPING && mine);
  useEffect(() => {
    if (status !== RemoteRobotStatus.NONE) return;
    setStarting(false);
    dropReadyListener();
  }, [status]);

  const start = async () => {
    if (running || startingShown) return;
    const problem = rolloutFormProblem(form, remoteConfig);
    if (problem || !remoteConfig) {
      notify("error", problem ?? "Remote IP is required.", toastErrorDefaults);
      return;
    }
    const request = buildRolloutRequest(form, nickname, remoteConfig);
    // The button may have been pressed in the moment another operation took the robot.
    if (otherActive || !claimRemoteRobotState(nickname, RemoteControlType.ROLLOUT, ownedRobot)) {
      notify("error", blockedStartText("rollout"), toastErrorDefaults);
      return;
    }
    clearFailure();
    setStarting(true);
    dropReadyListener();
    readyListener.current = await listenForReadyLine("rollout-log", nickname, READY_TEXT, () => {
      readyListener.current = null;
      setStarting(false);
      setRemoteRobotState(nickname, RemoteRobotStatus.STARTED, RemoteControlType.ROLLOUT);
      notify("success", "Rollout is ready.", toastSuccessDefaults);
    });
    await invokeCommand("start_remote_rollout", { config: request });
    settleOwnStart(nickname, RemoteControlType.ROLLOUT, true);
  };

  const stop = async () => {
    setStopping(true);
    let finalization: FinalizationWait<RolloutFinalizedPayload> | null = null;
    try {
      finalization = await subscribeFinalization<RolloutFinalizedPayload>("rollout-process-finalized", nickname);
      const result = await invokeCommand("stop_remote_rollout", { nickname });
      let warning: string | null = null;
      if (typeof result === "string" && result.includes("stop sent")) {
        const payload = await finalization.wait(ROLLOUT_FINALIZE_WAIT_MS, "Rollout took too long to finish saving. Check the rollout logs.");
        if (payload.forced) throw new Error("Rollout had to be forced closed before the recorded dataset finished saving.");
        // Its finalisation failed after the stop: what the core says, never "saved".
        if (typeof payload.message === "string" && payload.message.trim() !== "") warning = payload.message;
      }
      setStarting(false);
      dropReadyListener();
      if (warning) notify("warning", warning, toastWarningDefaults);
      else notify("success", recorded ? "Rollout stopped and dataset saved." : "Rollout stopped.", toastSuccessDefaults);
      settleOwnStop(nickname, RemoteControlType.ROLLOUT);
    } finally {
      finalization?.stop();
      setStopping(false);
    }
  };

  const toggle = async (event: { timeStamp: number }) => {
    const stops = running || startingShown;
    if (stops ? !tap.stopTap(event) : !tap.startTap(event)) return;
    setBusy(true);
    try {
      await (stops ? stop() : start());
    } catch (error) {
      setStarting(false);
      dropReadyListener();
      console.error("Failed to toggle rollout:", error);
      notify("error", runFailureText(error), toastErrorDefaults);
      settleOwnStart(nickname, RemoteControlType.ROLLOUT, false);
    } finally {
      setBusy(false);
      if (stops) tap.stopEnded();
    }
  };

  const active = running || startingShown || stoppingShown;
  const blocked = !active && !busy && otherActive;
  const label = stoppingShown
    ? recorded ? "Stopping and saving..." : "Stopping rollout..."
    : busy ? "Working..." : active && tap.secondTapTold ? SECOND_TAP_TEXT : startingShown ? "Cancel startup" : running ? "Stop Rollout" : "Start Rollout";
  const icon = stoppingShown || busy ? <Spinner /> : active ? <Square className="h-4 w-4" /> : <Play className="h-4 w-4" />;
  const edit = (patch: Partial<RolloutForm>) => setForm((f) => ({ ...f, ...patch }));

  return (
    <div className="flex flex-col gap-4 rounded-xl border border-amber-500/50 bg-amber-500/5 p-5" data-testid="selected-model-panel">
      <div className="flex items-start justify-between gap-3">
        <div>
          {mode === "rollout" ? (
            <>
              <h3 className="text-lg font-bold text-white">Rollout</h3>
              <p className="text-sm text-slate-300">{model.name}</p>
            </>
          ) : (
            <>
              <h3 className="text-lg font-bold text-white">{model.name}</h3>
              <p className="text-sm text-slate-300">Robot IP: {remoteConfig?.remote_ip || "unknown"}</p>
            </>
          )}
        </div>
        <div className="flex gap-2">
          <button type="button" onClick={() => setShowSettings((v) => !v)} className="flex items-center gap-1 rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-slate-200">
            Rollout Settings {showSettings ? <ChevronUp className="h-4 w-4" /> : <ChevronDown className="h-4 w-4" />}
          </button>
          <button type="button" onClick={onClearAction} className="flex items-center gap-1 rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-slate-200">
            <X className="h-4 w-4" /> Clear
          </button>
        </div>
      </div>
      {showSettings && (
        <div className="grid grid-cols-1 gap-3 md:grid-cols-3">
          <label className="flex flex-col gap-1 text-sm text-slate-200">
            Path
            <input name="rollout-path" className={fieldClasses} value={form.modelPath} onChange={(e) => edit({ modelPath: e.target.value })} />
          </label>
          <label className="flex flex-col gap-1 text-sm text-slate-200">
            Task
            <input name="rollout-task" placeholder="Fold the shirt" className={fieldClasses} value={form.task} onChange={(e) => edit({ task: e.target.value })} />
          </label>
          <label className="flex flex-col gap-1 text-sm text-slate-200">
            Duration (s)
            <input name="rollout-duration" className={fieldClasses} value={form.duration} onChange={(e) => edit({ duration: e.target.value })} />
          </label>
        </div>
      )}
      <ButtonWithTooltip tooltip={blocked ? blockedStartText("rollout") : null}>
        <button
          type="button"
          data-testid="rollout-toggle"
          disabled={busy || blocked || stoppingShown}
          onClick={(event) => void toggle(event)}
          className={`flex flex-1 items-center justify-center gap-2 rounded-lg px-5 py-3 font-semibold ${
            blocked
              ? "bg-slate-600 text-slate-300"
              : active ? "bg-red-600 text-white hover:bg-red-500 disabled:opacity-70" : "bg-gradient-to-r from-red-500 via-orange-500 to-yellow-500 text-white disabled:opacity-70"
          }`}
        >
          {icon} {label}
        </button>
      </ButtonWithTooltip>
      {stoppingShown && (
        <div className="flex items-start gap-3 rounded-lg border border-blue-500/40 bg-blue-500/10 p-4 text-sm">
          <Spinner color="blue" />
          <div>
            <p className="font-semibold text-blue-100">Stopping rollout and saving the recorded episode...</p>
            <p className="text-slate-300">Finalizing actions, metadata, and video files. Keep Halvex Studio open until this finishes.</p>
          </div>
        </div>
      )}
      {startingShown && (
        <StartingBox
          title="Starting rollout... "
          seconds={seconds}
          detail={recorded
            ? "Loading the model, connecting to the robot, and preparing the recorded episode."
            : "Loading the model and connecting to the robot. Waiting for the rollout loop to start."}
        />
      )}
      {failure && !active && !stoppingShown && <FailureBox text={failure} />}
      <RobotLogs isControlling={running || startingShown || stoppingShown} nickname={nickname} mode="rollout" />
    </div>
  );
}
