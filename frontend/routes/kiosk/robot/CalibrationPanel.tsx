import { useEffect, useRef, useState, type ReactNode } from "react";
import { useMutation, useMutationState } from "@tanstack/react-query";
import { CheckCircle2, Square, Wrench } from "lucide-react";
import { CALIBRATION_STOPPED, isCalibrationStopped, useCalibrationStop } from "../../../shared/calibrationStop";
import { invokeCommand } from "../../../shared/commands";
import {
  CalibrationDebugLogs,
  getCalibrationDebugLogs,
  getCalibrationErrorMessage,
  getCalibrationToastErrorMessage,
} from "../../../shared/calibrationDebugLogs";
import { Spinner } from "../../../shared/components/Spinner";
import { notify, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import { queryClient } from "../../../shared/query/queryClient";
import { KIOSK_CALIBRATION_RUNNING_KEY, KIOSK_CALIBRATION_RUN_KEY, controlCalibrationKey } from "../../../shared/query/keys";
import type { CalibrationMap } from "./calibration";
import { kioskBlockedText, kioskStartRefusal, settleArmsRead, useKioskCalibrationRunning } from "./kioskOperation";

export interface CalibrationPanelProps {
  nickname: string;
  robotType?: string;
  calibration: CalibrationMap | null;
  onCalibrationSuccess?: () => void;
  refreshOnSuccess?: boolean;
  /** Another program holds the arms, or what runs is not known yet: no calibration is offered. */
  held?: boolean;
  /** Says why by the buttons (the host or a torque release holds the arms). */
  blockedNote?: boolean;
  /** The core runs a calibration this page did not start (one from before a reload). */
  foreignRun?: boolean;
  /** Shown under the note: the stop of what holds the arms, where the page offers it. */
  stopAction?: ReactNode;
}

/** A run as the mutation cache keeps it, so it outlives the panel when the view changes. */
interface KioskCalibrationRun {
  nickname: string;
  robotType: string;
  full: boolean;
  refreshOnSuccess: boolean;
  /** The debug logs' capture of this run: its key and the lines that were there before it. */
  session: number;
  baseline: string[];
}

const runLabel = (full: boolean) => (full ? "Full Calibrate" : "Auto calibrate");

async function calibrate(run: KioskCalibrationRun) {
  await invokeCommand("remote_auto_calibrate", {
    config: { nickname: run.nickname, robot_type: run.robotType, full_reset: run.full },
  });
  if (!run.refreshOnSuccess) return;
  await refreshCalibration(run.robotType, run.nickname);
}

async function refreshCalibration(robotType: string, nickname: string) {
  const keys = [controlCalibrationKey(robotType, nickname)];
  if (robotType === "tandrell") {
    keys.push(controlCalibrationKey(`${robotType}_follower`, `${nickname}_left`));
    keys.push(controlCalibrationKey(`${robotType}_follower`, `${nickname}_right`));
  }
  await Promise.all(keys.map((queryKey) => queryClient.invalidateQueries({ queryKey })));
}

export function CalibrationPanel({
  nickname,
  robotType = "tandrell",
  calibration,
  onCalibrationSuccess,
  refreshOnSuccess = true,
  held = false,
  blockedNote = false,
  foreignRun = false,
  stopAction = null,
}: CalibrationPanelProps) {
  // The run and its outcome live in the mutation cache: leaving the view (Back to Control)
  // unmounts the panel while the program goes on calibrating the arms.
  const mutation = useMutation({
    mutationKey: KIOSK_CALIBRATION_RUN_KEY,
    mutationFn: calibrate,
    onSuccess: (_data, run) => notify("success", `${runLabel(run.full)} completed successfully!`, toastSuccessDefaults),
    onError: (error) => {
      if (isCalibrationStopped(error)) {
        notify("info", CALIBRATION_STOPPED, toastInfoDefaults);
        return;
      }
      const toastText = kioskStartRefusal("a calibration", error) ?? getCalibrationToastErrorMessage(error);
      console.error(`Calibration failed: ${toastText}`, getCalibrationErrorMessage(error));
      notify("error", toastText, {
        ...toastErrorDefaults,
        style: { ...toastErrorDefaults.style, maxWidth: "560px", overflowWrap: "anywhere" },
      });
    },
    onSettled: () => {
      void settleArmsRead(KIOSK_CALIBRATION_RUNNING_KEY);
    },
  });
  const running = useKioskCalibrationRunning();
  const runs = useMutationState({
    filters: { mutationKey: KIOSK_CALIBRATION_RUN_KEY, exact: true },
    select: (m) => ({ run: m.state.variables as KioskCalibrationRun | undefined, status: m.state.status, error: m.state.error }),
  });
  const lastRun = runs.at(-1)?.run;
  const lastStopped = runs.at(-1)?.status === "error" && isCalibrationStopped(runs.at(-1)?.error);
  // A run that succeeds while the panel shows (this one or a panel shown again since) hands
  // over to the page.
  const lastStatus = runs.at(-1)?.status;
  const seenStatus = useRef(lastStatus);
  useEffect(() => {
    if (seenStatus.current === "pending" && lastStatus === "success") onCalibrationSuccess?.();
    seenStatus.current = lastStatus;
  }, [lastStatus, onCalibrationSuccess]);
  const pendingRun = running ? runs.filter((r) => r.status === "pending").at(-1)?.run : undefined;
  const mode = pendingRun ? (pendingRun.full ? "full" : "auto") : null;
  // From the tap until the run is in the cache (the log baseline being read).
  const [preparing, setPreparing] = useState(false);
  const usable = nickname !== "" && robotType !== "";
  const locked = running || foreignRun || preparing || held || !usable;

  // A run started before this page loaded: its logs are captured from the moment it is seen,
  // and when it ends the calibration is read again (it may have written one).
  const [seenRun, setSeenRun] = useState<{ session: number; baseline: string[] } | null>(null);
  useEffect(() => {
    if (!foreignRun) return;
    let current = true;
    void getCalibrationDebugLogs({ maxLines: 400, maxLinesPerFile: 200 })
      .catch(() => [])
      .then((baseline) => {
        if (current) setSeenRun((seen) => ({ session: Math.max(lastRun?.session ?? 0, seen?.session ?? 0) + 1, baseline }));
      });
    return () => {
      current = false;
    };
    // Once per run seen: its session and baseline are fixed when it is first seen.
  }, [foreignRun]);
  const sawForeignRun = useRef(false);
  useEffect(() => {
    if (sawForeignRun.current && !foreignRun && usable) void refreshCalibration(robotType, nickname);
    sawForeignRun.current = foreignRun;
  }, [foreignRun, usable, robotType, nickname]);

  // The arms move from the run's first moment: its Stop shows as long as any calibration runs.
  const calibrating = running || foreignRun;
  const { stopping, stop, startTap } = useCalibrationStop(
    calibrating,
    nickname,
    () => queryClient.isMutating({ mutationKey: KIOSK_CALIBRATION_RUN_KEY, exact: true }) > 0,
  );

  const run = async (full: boolean, event: { timeStamp: number }) => {
    if (locked || !startTap(event)) return;
    setPreparing(true);
    try {
      const baseline = await getCalibrationDebugLogs({ maxLines: 400, maxLinesPerFile: 200 }).catch(() => []);
      const session = Math.max(lastRun?.session ?? 0, seenRun?.session ?? 0) + 1;
      mutation.mutate({ nickname, robotType, full, refreshOnSuccess, session, baseline });
    } finally {
      setPreparing(false);
    }
  };

  // The logs follow this page's last run, or the run seen through the core when that is newer.
  const logRun = seenRun && (!lastRun || seenRun.session > lastRun.session) ? seenRun : lastRun;
  const hasCalibration = !!calibration && Object.keys(calibration).length > 0;
  const button = (full: boolean) => {
    // A run seen only through the core shows on both: its kind is not known here.
    const mine = mode === (full ? "full" : "auto") || (foreignRun && !running);
    const colour = full ? "bg-yellow-600 hover:bg-yellow-500" : "bg-blue-600 hover:bg-blue-500";
    const Icon = full ? Wrench : CheckCircle2;
    return (
      <button
        type="button"
        onClick={(event) => void run(full, event)}
        disabled={locked}
        className={`flex flex-1 items-center justify-center gap-2 rounded-xl py-5 text-lg font-semibold text-white ${
          mine ? colour : locked ? "bg-slate-600" : colour
        }`}
      >
        {mine ? (<><Spinner /> Calibrating...</>) : (<><Icon className="h-5 w-5" /> {full ? "Full Calibrate" : "Auto calibrate"}</>)}
      </button>
    );
  };

  return (
    <section className="flex flex-col gap-5 rounded-2xl border border-slate-700 bg-slate-800/70 p-6" data-testid="calibration-panel">
      <h2 className="flex items-center gap-2 text-xl font-bold text-white"><Wrench className="h-5 w-5" /> Calibration</h2>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <div className="rounded-xl border border-blue-500/40 bg-blue-500/10 p-4">
          <p className="flex items-center gap-2 font-semibold text-blue-200"><CheckCircle2 className="h-5 w-5" /> Auto calibrate</p>
          <p className="mt-1 text-sm text-slate-300">Quick calibration that does not move the robot arms through full range.</p>
        </div>
        <div className="rounded-xl border border-yellow-500/40 bg-yellow-500/10 p-4">
          <p className="flex items-center gap-2 font-semibold text-yellow-200"><Wrench className="h-5 w-5" /> Full Calibrate</p>
          <p className="mt-1 text-sm text-slate-300">Complete calibration reset. Moves arms through full range to detect motion limits.</p>
        </div>
      </div>
      <div className="border-t border-slate-700 pt-4">
        <p className="mb-2 font-semibold text-slate-200">Current Calibration</p>
        {hasCalibration ? (
          <div className="rounded-xl border border-slate-600 bg-slate-900/50 p-4 text-white">Calibration Configuration</div>
        ) : (
          <p className="text-slate-400">No calibration file found for the selected robot yet.</p>
        )}
      </div>
      <div className="flex gap-4">
        {button(false)}
        {button(true)}
      </div>
      {calibrating && (
        <button
          type="button"
          onClick={stop}
          disabled={stopping}
          className="flex w-full items-center justify-center gap-2 rounded-xl bg-red-600 py-4 text-lg font-semibold text-white hover:bg-red-500 disabled:bg-slate-600"
        >
          {stopping ? (<><Spinner /> Stopping...</>) : (<><Square className="h-5 w-5" /> Stop Calibration</>)}
        </button>
      )}
      {lastStopped && !calibrating && (
        <p className="text-sm font-medium text-slate-200" data-testid="calibration-stopped">{CALIBRATION_STOPPED}</p>
      )}
      {blockedNote && !running && (
        <p className="text-sm font-medium text-amber-300" data-testid="calibration-blocked">
          {kioskBlockedText("a calibration")}
        </p>
      )}
      {stopAction}
      <CalibrationDebugLogs
        nickname={nickname}
        robotType={robotType}
        isActive={logRun !== undefined}
        isRunning={running || foreignRun}
        sessionKey={logRun?.session ?? 0}
        baselineLogs={logRun?.baseline ?? []}
      />
    </section>
  );
}
