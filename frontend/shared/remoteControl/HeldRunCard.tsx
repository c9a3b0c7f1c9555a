// The run that holds the robot, shown where no panel in view shows it (an inference, which no
// page starts; a rollout after a reload before a model is picked; a run of another tab), with
// its Stop: a start the robot holds back always sits beside a way to end what holds it.
import { useState } from "react";
import { Bot, Square } from "lucide-react";
import { invokeCommand, type CommandName } from "../commands";
import { Spinner } from "../components/Spinner";
import { runFailureText } from "../errors";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "../notifications";
import {
  RemoteControlType,
  RemoteRobotStatus,
  readRemoteRobotState,
  settleOwnStop,
  useGetRemoteRobotState,
} from "../remoteRobotState";
import { pageCooldown, separateStopTapped } from "../tapGuard";
import { commandNickname } from "./runNames";

type HeldKind = Exclude<RemoteControlType, "none">;

const RUNS: Record<HeldKind, { name: string; stop: CommandName }> = {
  teleop: { name: "Teleoperation", stop: "stop_remote_teleop" },
  recording: { name: "Recording", stop: "stop_remote_record" },
  replay: { name: "Replay", stop: "stop_remote_replay" },
  rollout: { name: "Rollout", stop: "stop_remote_rollout" },
  inference: { name: "Inference", stop: "stop_remote_inference" },
};

/** The sentence that says what holds the robot and where it is. */
export function heldRunText(kind: HeldKind, status: RemoteRobotStatus, phase: string | undefined): string {
  const { name } = RUNS[kind];
  if (kind === RemoteControlType.RECORDING && phase === "saving") return "The recording was stopped and is saving its dataset...";
  if (status === RemoteRobotStatus.STOPPING) return `${name} is stopping...`;
  if (status === RemoteRobotStatus.STARTING) return `${name} is starting on this robot.`;
  return `${name} is running on this robot.`;
}

/** `except`: the kind the panel in view shows itself; nothing is drawn for it. */
export function HeldRunCard({
  storedNickname,
  except = null,
  inset = true,
}: {
  storedNickname: string | null | undefined;
  except?: RemoteControlType | null;
  /** Set apart from the page's edges, under the workspace's tab bar. */
  inset?: boolean;
}) {
  const nickname = commandNickname(storedNickname);
  const { data: state } = useGetRemoteRobotState(nickname);
  const [busy, setBusy] = useState(false);
  const kind = state?.controlType;
  if (!state || state.status === RemoteRobotStatus.NONE || !kind || kind === RemoteControlType.NONE || kind === except) return null;
  const run = RUNS[kind];
  const stopping = state.status === RemoteRobotStatus.STOPPING;

  // The card goes with its run, and what lies below slides up under a finger still tapping.
  const stop = async (event: { timeStamp: number }) => {
    separateStopTapped(event);
    setBusy(true);
    try {
      await invokeCommand(run.stop, { nickname } as never);
      settleOwnStop(nickname, kind);
      // A run still ending stays shown until the core says it ended.
      if (readRemoteRobotState(nickname).status === RemoteRobotStatus.NONE) notify("success", `${run.name} stopped.`, toastSuccessDefaults);
    } catch (error) {
      notify("error", runFailureText(error), toastErrorDefaults);
    } finally {
      setBusy(false);
      pageCooldown.stopped(Date.now());
    }
  };

  return (
    <div
      className={`${inset ? "mx-6 mt-4 " : ""}flex items-center justify-between gap-4 rounded-xl border border-amber-500/50 bg-amber-500/10 p-4`}
      data-testid="held-run"
      data-kind={kind}
    >
      <div className="flex items-center gap-3">
        {stopping ? <Spinner color="yellow" /> : <Bot className="h-5 w-5 text-amber-300" aria-hidden="true" />}
        <div>
          <p className="font-semibold text-amber-100">{heldRunText(kind, state.status, state.phase)}</p>
          <p className="text-sm text-slate-300">
            {stopping ? "Keep Halvex Studio open until this finishes." : "Other starts on this robot wait until it is stopped."}
          </p>
        </div>
      </div>
      {!stopping && (
        <button
          type="button"
          data-testid="held-run-stop"
          disabled={busy}
          onClick={(event) => void stop(event)}
          className="flex shrink-0 items-center gap-2 rounded-lg bg-red-600 px-4 py-2 font-semibold text-white hover:bg-red-500 disabled:opacity-60"
        >
          {busy ? <><Spinner /> Stopping...</> : <><Square className="h-4 w-4" /> Stop {run.name}</>}
        </button>
      )}
    </div>
  );
}
