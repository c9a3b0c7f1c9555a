import { useState } from "react";
import { CheckCircle2, Wrench } from "lucide-react";
import { invokeCommand } from "../../../shared/commands";
import {
  CalibrationDebugLogs,
  getCalibrationDebugLogs,
  getCalibrationErrorMessage,
  getCalibrationToastErrorMessage,
} from "../../../shared/calibrationDebugLogs";
import { Spinner } from "../../../shared/components/Spinner";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import { queryClient } from "../../../shared/query/queryClient";
import { controlCalibrationKey } from "../../../shared/query/keys";
import type { CalibrationMap } from "./calibration";

export interface CalibrationPanelProps {
  nickname: string;
  robotType?: string;
  calibration: CalibrationMap | null;
  onCalibrationSuccess?: () => void;
  refreshOnSuccess?: boolean;
}

export function CalibrationPanel({
  nickname,
  robotType = "tandrell",
  calibration,
  onCalibrationSuccess,
  refreshOnSuccess = true,
}: CalibrationPanelProps) {
  const [running, setRunning] = useState(false);
  const [mode, setMode] = useState<"auto" | "full" | null>(null);
  const [logsActive, setLogsActive] = useState(false);
  const [session, setSession] = useState(0);
  const [baseline, setBaseline] = useState<string[]>([]);
  const usable = nickname !== "" && robotType !== "";

  const run = async (full: boolean) => {
    if (!usable || running) return;
    setLogsActive(true);
    setBaseline(await getCalibrationDebugLogs({ maxLines: 400, maxLinesPerFile: 200 }).catch(() => []));
    setSession((n) => n + 1);
    setRunning(true);
    setMode(full ? "full" : "auto");
    const label = full ? "Full Calibrate" : "Auto calibrate";
    try {
      await invokeCommand("remote_auto_calibrate", { config: { nickname, robot_type: robotType, full_reset: full } });
      if (refreshOnSuccess) {
        const keys = [controlCalibrationKey(robotType, nickname)];
        if (robotType === "tandrell") {
          keys.push(controlCalibrationKey(`${robotType}_follower`, `${nickname}_left`));
          keys.push(controlCalibrationKey(`${robotType}_follower`, `${nickname}_right`));
        }
        await Promise.all(keys.map((queryKey) => queryClient.invalidateQueries({ queryKey })));
      }
      notify("success", `${label} completed successfully!`, toastSuccessDefaults);
      onCalibrationSuccess?.();
    } catch (error) {
      const toastText = getCalibrationToastErrorMessage(error);
      console.error(`Calibration failed: ${toastText}`, getCalibrationErrorMessage(error));
      notify("error", toastText, {
        ...toastErrorDefaults,
        style: { ...toastErrorDefaults.style, maxWidth: "560px", overflowWrap: "anywhere" },
      });
    } finally {
      setRunning(false);
      setMode(null);
    }
  };

  const hasCalibration = !!calibration && Object.keys(calibration).length > 0;
  const button = (full: boolean) => {
    const mine = mode === (full ? "full" : "auto");
    const colour = full ? "bg-yellow-600 hover:bg-yellow-500" : "bg-blue-600 hover:bg-blue-500";
    const Icon = full ? Wrench : CheckCircle2;
    return (
      <button
        type="button"
        onClick={() => void run(full)}
        disabled={running || !usable}
        className={`flex flex-1 items-center justify-center gap-2 rounded-xl py-5 text-lg font-semibold text-white ${
          mine ? colour : running || !usable ? "bg-slate-600" : colour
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
      <CalibrationDebugLogs
        nickname={nickname}
        robotType={robotType}
        isActive={logsActive}
        isRunning={running}
        sessionKey={session}
        baselineLogs={baseline}
      />
    </section>
  );
}
