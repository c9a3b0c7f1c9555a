import { useCallback, useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronUp, CirclePlay, Folder, Play, Redo2, Square } from "lucide-react";
import type { UnlistenFn } from "../../../shared/bridge";
import { invokeCommand } from "../../../shared/commands";
import { Spinner } from "../../../shared/components/Spinner";
import { messageOrText, runFailureText } from "../../../shared/errors";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import {
  RemoteControlType,
  RemoteRobotStatus,
  claimRemoteRobotState,
  setRemoteRobotState,
  settleOwnStart,
  settleOwnStop,
  useGetRemoteRobotState,
} from "../../../shared/remoteRobotState";
import { RobotLogs } from "../../../shared/remoteControl/RobotLogs";
import { ButtonWithTooltip, FailureBox, StartingBox } from "../../../shared/remoteControl/RunWidgets";
import {
  buildReplayRequest,
  datasetSizeText,
  defaultReplayForm,
  pickReplayDataset,
  replayFormProblem,
  type ReplayDatasetSummary,
  type ReplayForm,
} from "../../../shared/remoteControl/replayForm";
import { blockedStartText, useOtherOperationActive } from "../../../shared/remoteControl/robotOperation";
import { listenForReadyLine, useRecordingSaved } from "../../../shared/remoteControl/runEvents";
import { commandNickname } from "../../../shared/remoteControl/runNames";
import { useElapsedSeconds } from "../../../shared/remoteControl/useElapsedSeconds";
import { useRunFailure } from "../../../shared/remoteControl/useRunFailure";
import { buildLocalDatasetId, isLocalDatasetId, useGetRemoteConfig } from "../../../shared/robots/queries";
import { SECOND_TAP_TEXT, useTapGuard } from "../../../shared/tapGuard";
import type { OwnedRobotWithRelations } from "../../../shared/robots/records";
import { inputClasses } from "./AddLanRobotModal";

const READY_TEXT = "Replay ready: action loop is running.";

function createdText(ms: number | null): string {
  return ms === null || ms === undefined ? "Created date unavailable" : `Created ${new Date(ms).toLocaleString()}`;
}

/** `shown` is false while the panel is kept behind another tab. */
export function DatasetReplayPanel({ ownedRobot, shown = true }: { ownedRobot: OwnedRobotWithRelations; shown?: boolean }) {
  const storedNickname = ownedRobot.nickname ?? "";
  const nickname = commandNickname(storedNickname);
  const localId = buildLocalDatasetId(ownedRobot.robot?.name, storedNickname);
  const { data: config } = useGetRemoteConfig(storedNickname);
  const { data: remoteState } = useGetRemoteRobotState(nickname);

  const [form, setForm] = useState<ReplayForm>(() => defaultReplayForm(localId));
  const [datasets, setDatasets] = useState<ReplayDatasetSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const [busy, setBusy] = useState(false);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const tap = useTapGuard();
  const readyListener = useRef<UnlistenFn | null>(null);
  const formRef = useRef(form);
  formRef.current = form;
  const seconds = useElapsedSeconds(starting || (remoteState?.status === RemoteRobotStatus.STARTING && remoteState.controlType === RemoteControlType.REPLAY));
  const { failure, clearFailure } = useRunFailure("replay-process-shutdown", nickname);

  const dropReadyListener = () => {
    readyListener.current?.();
    readyListener.current = null;
  };

  const status = remoteState?.status ?? RemoteRobotStatus.NONE;
  const mine = remoteState?.controlType === RemoteControlType.REPLAY;
  const running = status === RemoteRobotStatus.STARTED && mine;
  // A start or a stop made elsewhere, or before a reload, shows here as the core reports it.
  const startingShown = starting || (status === RemoteRobotStatus.STARTING && mine);
  const stoppingShown = stopping || (status === RemoteRobotStatus.STOPPING && mine);
  const otherActive = useOtherOperationActive("replay", storedNickname);
  const active = running || startingShown || stoppingShown;

  const load = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    try {
      const list = await invokeCommand("discover_replay_datasets");
      setDatasets(list);
      const chosen = pickReplayDataset(list, formRef.current.datasetId, localId);
      if (chosen !== null && chosen !== formRef.current.datasetId) setForm((f) => ({ ...f, datasetId: chosen }));
    } catch (error) {
      setLoadError(messageOrText(error));
    } finally {
      setLoading(false);
    }
  }, [localId]);

  useEffect(() => {
    setForm((f) => (!f.datasetId.trim() || isLocalDatasetId(f.datasetId) ? { ...f, datasetId: localId } : f));
    void load();
  }, [localId, load]);

  // The list is read again whenever the tab comes back into view, and when a recording of
  // this robot has saved its dataset, so a new dataset shows without a Refresh.
  const wasShown = useRef(shown);
  useEffect(() => {
    if (shown && !wasShown.current) void load();
    wasShown.current = shown;
  }, [shown, load]);
  useRecordingSaved(nickname, load);

  useEffect(() => {
    if (status === RemoteRobotStatus.NONE) setStarting(false);
  }, [status]);
  useEffect(() => dropReadyListener, []);

  const problem = replayFormProblem(form, config);
  const disabled = busy || stoppingShown || (!active && (otherActive || problem !== null));
  const tooltip = disabled && !busy && !active
    ? otherActive ? blockedStartText("replay") : problem
    : null;
  const selected = datasets.find((d) => d.repoId === form.datasetId);

  const start = async () => {
    if (problem || !config) throw new Error(problem ?? "Configure the robot IP before replaying.");
    const request = buildReplayRequest(form, nickname, config);
    setStarting(true);
    dropReadyListener();
    readyListener.current = await listenForReadyLine("replay-log", nickname, READY_TEXT, () => {
      readyListener.current = null;
      setStarting(false);
      setRemoteRobotState(nickname, RemoteRobotStatus.STARTED, RemoteControlType.REPLAY);
      notify("success", "Dataset replay is running.", toastSuccessDefaults);
    });
    await invokeCommand("start_remote_replay", { config: request });
    settleOwnStart(nickname, RemoteControlType.REPLAY, true);
  };

  const stop = async () => {
    setStopping(true);
    try {
      await invokeCommand("stop_remote_replay", { nickname });
    } finally {
      setStopping(false);
    }
    setStarting(false);
    dropReadyListener();
    settleOwnStop(nickname, RemoteControlType.REPLAY);
    notify("success", "Dataset replay stopped.", toastSuccessDefaults);
  };

  const toggle = async (event: { timeStamp: number }) => {
    if (active ? !tap.stopTap(event) : !tap.startTap(event)) return;
    setBusy(true);
    try {
      if (active) await stop();
      else {
        // The button may have been pressed in the moment another operation took the robot.
        if (otherActive || !claimRemoteRobotState(nickname, RemoteControlType.REPLAY, ownedRobot)) {
          notify("error", blockedStartText("replay"), toastErrorDefaults);
          return;
        }
        clearFailure();
        await start();
      }
    } catch (error) {
      setStarting(false);
      dropReadyListener();
      settleOwnStart(nickname, RemoteControlType.REPLAY, false);
      notify("error", runFailureText(error), toastErrorDefaults);
    } finally {
      setBusy(false);
      if (active) tap.stopEnded();
    }
  };

  const colour = disabled
    ? "bg-slate-600 text-slate-300"
    : active ? "bg-red-600 hover:bg-red-500 text-white" : "bg-gradient-to-r from-violet-600 to-purple-500 text-white";
  const edit = (patch: Partial<ReplayForm>) => setForm((f) => ({ ...f, ...patch }));

  return (
    <div className="min-h-0 flex-1 overflow-y-auto p-6">
      <div className="mx-auto flex max-w-5xl flex-col gap-4">
        <div className="flex flex-col gap-4 rounded-xl border border-slate-700 bg-slate-800/80 p-6 shadow-lg" data-testid="replay-panel">
          <div className="flex items-center justify-between gap-3">
            <h2 className="flex items-center gap-2 text-xl font-bold text-white">
              <span className="rounded-full bg-violet-500/20 p-2"><CirclePlay className="h-5 w-5 text-violet-300" /></span> Replay
            </h2>
            <ButtonWithTooltip tooltip={tooltip}>
              <button type="button" data-testid="replay-toggle" disabled={disabled} onClick={(event) => void toggle(event)} className={`flex items-center gap-2 rounded-lg px-5 py-2 font-semibold ${colour}`}>
                {stoppingShown ? <><Spinner /> Stopping Replay...</> : busy ? <Spinner /> : active ? <><Square className="h-4 w-4" /> {tap.secondTapTold ? SECOND_TAP_TEXT : startingShown ? "Cancel startup" : "Stop Replay"}</> : <><Play className="h-4 w-4" /> Start Replay</>}
              </button>
            </ButtonWithTooltip>
          </div>
          <p className="text-sm text-slate-400">Select a dataset recorded in the local halvex-studio folder, then choose the episode to replay.</p>
          <div className="flex items-center justify-between">
            <p className="font-semibold text-slate-200">Local datasets</p>
            <button type="button" disabled={loading || active} onClick={() => void load()} className="flex items-center gap-1 rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-slate-200 disabled:opacity-50">
              {loading ? <Spinner width="w-4" height="h-4" /> : <Redo2 className="h-4 w-4" />} Refresh
            </button>
          </div>
          {loading ? (
            <p className="flex items-center gap-2 text-slate-400"><Spinner /> Finding local datasets...</p>
          ) : datasets.length > 0 ? (
            <div className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3">
              {datasets.map((d) => (
                <button
                  key={d.repoId}
                  type="button"
                  disabled={active}
                  aria-pressed={d.repoId === form.datasetId}
                  data-testid="replay-dataset"
                  onClick={() => edit({ datasetId: d.repoId, root: "" })}
                  className={`flex flex-col gap-1 rounded-lg border p-3 text-left ${d.repoId === form.datasetId ? "border-violet-400 bg-violet-500/10" : "border-slate-600 bg-slate-900/40"}`}
                >
                  <span className="flex items-center gap-2 font-semibold text-white"><Folder className="h-4 w-4" /> {d.name}</span>
                  <span className="text-xs text-slate-300">{datasetSizeText(d)}</span>
                  <span className="text-xs text-slate-400">{createdText(d.createdAtMs)}</span>
                </button>
              ))}
            </div>
          ) : (
            <p className="rounded-lg border border-dashed border-slate-600 p-4 text-sm text-slate-400">
              {loadError ?? "No completed datasets were found in the local halvex-studio folder."}
            </p>
          )}
          <label className="flex flex-col gap-1 text-sm text-slate-200">
            Episode
            <input
              name="replay-episode"
              type="number"
              min={0}
              step={1}
              max={selected && selected.totalEpisodes > 0 ? selected.totalEpisodes - 1 : undefined}
              disabled={active}
              className={inputClasses}
              value={form.episode}
              onChange={(e) => edit({ episode: e.target.value })}
            />
          </label>
          <button type="button" onClick={() => setAdvanced((v) => !v)} className="flex items-center gap-1 self-start text-sm text-slate-300">
            Advanced {advanced ? <ChevronUp className="h-4 w-4" /> : <ChevronDown className="h-4 w-4" />}
          </button>
          {advanced && (
            <div className="grid grid-cols-1 gap-3 md:grid-cols-3">
              <label className="flex flex-col gap-1 text-sm text-slate-200">
                Dataset ID
                <input name="replay-dataset-id" disabled={active} className={inputClasses} value={form.datasetId} onChange={(e) => edit({ datasetId: e.target.value })} />
              </label>
              <label className="flex flex-col gap-1 text-sm text-slate-200">
                Dataset Root (optional)
                <input name="replay-root" disabled={active} placeholder="Use the default LeRobot cache" className={inputClasses} value={form.root} onChange={(e) => edit({ root: e.target.value })} />
              </label>
              <label className="flex flex-col gap-1 text-sm text-slate-200">
                FPS
                <input name="replay-fps" type="number" min={1} step={1} disabled={active} className={inputClasses} value={form.fps} onChange={(e) => edit({ fps: e.target.value })} />
              </label>
              <label className="flex items-center gap-2 text-sm text-slate-200">
                <input name="replay-play-sounds" type="checkbox" disabled={active} checked={form.playSounds} onChange={(e) => edit({ playSounds: e.target.checked })} />
                Play replay status sounds
              </label>
            </div>
          )}
          {startingShown && (
            <StartingBox title="Starting replay... " seconds={seconds} detail="Loading the dataset and connecting to the robot." color="purple" slowHint={false} />
          )}
          {failure && !active && <FailureBox text={failure} />}
        </div>
        <RobotLogs isControlling={active} nickname={nickname} mode="replay" />
      </div>
    </div>
  );
}
