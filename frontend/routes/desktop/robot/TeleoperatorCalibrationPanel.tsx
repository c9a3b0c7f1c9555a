import { useEffect, useRef, useState } from "react";
import { useMutation, useMutationState, useQueryClient } from "@tanstack/react-query";
import { CALIBRATION_STOPPED, isCalibrationStopped, useCalibrationStop } from "../../../shared/calibrationStop";
import { AlertTriangle, CheckCircle2, Search, Square, Wrench } from "lucide-react";
import {
  CalibrationDebugLogs,
  getCalibrationDebugLogs,
  getCalibrationErrorMessage,
  getCalibrationToastErrorMessage,
} from "../../../shared/calibrationDebugLogs";
import { invokeCommand, type DesktopSerialPortInfo } from "../../../shared/commands";
import { Spinner } from "../../../shared/components/Spinner";
import { messageOrFixed } from "../../../shared/errors";
import { notify, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import { desktopTeleopCalibrationKey, teleopCalibrationRunKey, teleopCalibrationRunningKey } from "../../../shared/query/keys";
import {
  DESKTOP_TELEOP_TYPE,
  autoCalibrateTeleoperator,
  normaliseCalibrationNickname,
  setRemoteConfig,
  useGetRemoteConfig,
  useTeleopCalibrationStatus,
  writeRemoteConfig,
} from "../../../shared/robots/queries";
import type { OwnedRobotWithRelations } from "../../../shared/robots/records";
import {
  armPortSaveProblem,
  armPortState,
  armPortWarning,
  assignScannedPorts,
  detectionText,
} from "../../../shared/remoteControl/serialPorts";
import { ButtonWithTooltip } from "../../../shared/remoteControl/RunWidgets";
import {
  blockedStartText,
  startRefusal,
  useOtherOperationActive,
  useTeleopCalibrationRunning,
} from "../../../shared/remoteControl/robotOperation";
import { inputClasses } from "./AddLanRobotModal";

const TONES = { green: "text-green-300", amber: "text-amber-300", grey: "text-slate-400" } as const;

interface CalibrationRun {
  nickname: string;
  left: string;
  right: string;
  /** The debug logs' capture of this run: its key and the lines that were there before it. */
  session: number;
  baseline: string[];
}

export function TeleoperatorCalibrationPanel({ robot }: { robot: OwnedRobotWithRelations }) {
  const client = useQueryClient();
  const storedNickname = robot.nickname ?? "";
  const nickname = normaliseCalibrationNickname(storedNickname);
  const { data: config } = useGetRemoteConfig(storedNickname);
  const statusQuery = useTeleopCalibrationStatus(nickname, DESKTOP_TELEOP_TYPE, nickname !== "");

  const [left, setLeft] = useState("");
  const [right, setRight] = useState("");
  const [saving, setSaving] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [scan, setScan] = useState<DesktopSerialPortInfo[] | null>(null);

  useEffect(() => {
    setLeft(config?.left_arm_port ?? "");
    setRight(config?.right_arm_port ?? "");
  }, [config]);

  // The run lives in the mutation cache, not in this panel: leaving the setup view unmounts the
  // panel while the program goes on holding the leader arms.
  const runKey = teleopCalibrationRunKey(nickname);
  const calibrate = useMutation({
    mutationKey: runKey,
    mutationFn: (v: CalibrationRun) => autoCalibrateTeleoperator(v.nickname, DESKTOP_TELEOP_TYPE, v.left, v.right),
    onSuccess: (_data, v) =>
      client.invalidateQueries({ queryKey: desktopTeleopCalibrationKey(v.nickname, DESKTOP_TELEOP_TYPE) }),
    // The core's answer may have been read during the run.
    onSettled: (_data, _error, v) => client.invalidateQueries({ queryKey: teleopCalibrationRunningKey(v.nickname) }),
  });
  const calibrating = useTeleopCalibrationRunning(storedNickname);
  // A run that began before the page loaded ends with nothing but the core's answer: the
  // status it wrote is read again.
  const wasCalibrating = useRef(calibrating);
  useEffect(() => {
    if (wasCalibrating.current && !calibrating) {
      void client.invalidateQueries({ queryKey: desktopTeleopCalibrationKey(nickname, DESKTOP_TELEOP_TYPE) });
    }
    wasCalibrating.current = calibrating;
  }, [calibrating, client, nickname]);
  const runs = useMutationState({ filters: { mutationKey: runKey, exact: true }, select: (m) => m.state.variables as CalibrationRun | undefined });
  const lastRun = runs.at(-1);
  const ends = useMutationState({ filters: { mutationKey: runKey, exact: true }, select: (m) => m.state.error });
  const lastStopped = isCalibrationStopped(ends.at(-1));
  // The leader arms move from the run's first moment: its Stop shows for as long as it runs.
  const { stopping, stop, startTap } = useCalibrationStop(
    calibrating,
    nickname,
    () => client.isMutating({ mutationKey: runKey, exact: true }) > 0,
  );
  // From the click until the run is in the cache: ports being saved, the log baseline read.
  const [pending, setPending] = useState(false);
  const otherActive = useOtherOperationActive("calibration", storedNickname);

  const ports = armPortState(nickname, left, right, scan);
  const locked = calibrating || saving || pending;

  /** False when the ports could not be saved; the failure has been shown. */
  const savePorts = async (withToast: boolean): Promise<boolean> => {
    if (!config || !ports.valid) {
      notify("error", armPortSaveProblem(ports), toastErrorDefaults);
      return false;
    }
    setSaving(true);
    try {
      const next = { ...config, left_arm_port: left.trim(), right_arm_port: right.trim() };
      await writeRemoteConfig(storedNickname, next);
      setRemoteConfig(storedNickname, next);
      if (withToast) notify("success", "Teleoperator arm ports saved.", toastSuccessDefaults);
      return true;
    } catch (error) {
      notify("error", messageOrFixed(error, "Failed to save teleoperator arm ports."), toastErrorDefaults);
      return false;
    } finally {
      setSaving(false);
    }
  };

  const findPorts = async () => {
    setScanning(true);
    try {
      const found = await invokeCommand("desktop_list_serial_ports");
      setScan(found);
      if (found.length === 0) {
        notify("info", "No serial ports were found. Connect both leader arms and try again.", toastInfoDefaults);
        return;
      }
      const assigned = assignScannedPorts(found);
      if (assigned.left !== null) setLeft(assigned.left);
      if (assigned.right !== null) setRight(assigned.right);
      if (assigned.left !== null && assigned.right !== null) {
        notify("success", "Detected and assigned both leader arms from their motor IDs.", toastSuccessDefaults);
      } else {
        notify("info", "Port scan finished. Review the detection details in each arm port box.", toastInfoDefaults);
      }
    } catch (error) {
      notify("error", messageOrFixed(error, "Failed to find serial ports."), toastErrorDefaults);
    } finally {
      setScanning(false);
    }
  };

  const runCalibration = async (event: { timeStamp: number }) => {
    if (!startTap(event)) return;
    if (!ports.valid) {
      notify("error", "Set left and right arm ports in Config before calibrating.", toastErrorDefaults);
      return;
    }
    if (otherActive) {
      notify("error", blockedStartText("calibration"), toastErrorDefaults);
      return;
    }
    setPending(true);
    try {
      if (!(await savePorts(false))) return;
      const baseline = await getCalibrationDebugLogs({ maxLines: 400, maxLinesPerFile: 200 }).catch(() => []);
      const session = (lastRun?.session ?? 0) + 1;
      await calibrate.mutateAsync({ nickname, left: left.trim(), right: right.trim(), session, baseline });
      await statusQuery.refetch();
      notify("success", "Teleoperator calibration completed.", toastSuccessDefaults);
    } catch (error) {
      if (isCalibrationStopped(error)) {
        notify("info", CALIBRATION_STOPPED, toastInfoDefaults);
        return;
      }
      // A refused start ran nothing, so the logs have nothing to show: the refusal says why.
      const toastText = startRefusal("calibration", error) ?? getCalibrationToastErrorMessage(error);
      console.error(`Desktop teleoperator calibration failed: ${toastText}`);
      console.debug("Desktop teleoperator calibration failure details:", getCalibrationErrorMessage(error));
      notify("error", toastText, toastErrorDefaults);
    } finally {
      setPending(false);
    }
  };

  const status = statusQuery.data;
  const lastCalibrated = status?.modifiedAt ? new Date(status.modifiedAt).toLocaleString() : "Unknown";
  const portField = (side: "left" | "right") => {
    const value = side === "left" ? left : right;
    const detection = scan ? detectionText(side, value, scan) : null;
    return (
      <label className="flex flex-1 flex-col gap-1 text-sm font-medium text-slate-200">
        {side === "left" ? "Left Leader Arm Port" : "Right Leader Arm Port"}
        <input
          name={`${side}-leader-port`}
          className={inputClasses}
          disabled={locked}
          placeholder={side === "left" ? "COM5 or /dev/robotLeftArm" : "COM6 or /dev/robotRightArm"}
          value={value}
          onChange={(e) => (side === "left" ? setLeft : setRight)(e.target.value)}
        />
        {detection && <span className={`text-xs ${TONES[detection.tone]}`} data-testid={`${side}-detection`}>{detection.text}</span>}
      </label>
    );
  };

  return (
    <div className="flex flex-col gap-4" data-testid="teleoperator-calibration-panel">
      <div>
        <p className="flex items-center gap-2 font-semibold text-white"><Wrench className="h-5 w-5" /> Teleoperator Calibration</p>
        <p className="text-sm text-slate-400">Enter the serial port for each leader arm, then calibrate both arms before starting teleoperation.</p>
      </div>
      <div className="flex flex-wrap items-center gap-3">
        {statusQuery.isLoading ? (
          <p className="flex items-center gap-2 text-sm text-slate-400"><Spinner width="w-4" height="h-4" /> Checking calibration status...</p>
        ) : (
          <>
            <span className={`rounded-full border px-2 py-0.5 text-xs font-semibold ${status?.isCalibrated ? "border-green-500/40 bg-green-500/15 text-green-300" : "border-amber-500/40 bg-amber-500/15 text-amber-300"}`} data-testid="teleop-calibration-pill">
              {status?.isCalibrated ? "Calibrated" : "Calibration Required"}
            </span>
            <span className="text-sm text-slate-300">Last Calibrated: {lastCalibrated}</span>
          </>
        )}
        <span className="rounded-lg border border-slate-700 px-3 py-1 text-sm text-slate-300">Nickname <span className="font-mono text-white">{storedNickname || "Unknown"}</span></span>
      </div>
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <p className="font-semibold text-slate-200">Leader arm ports</p>
          <p className="text-sm text-slate-400">Connect and power both leader arms. Discovery reads their motor IDs to identify Left (1–6) and Right (7–12).</p>
        </div>
        <button type="button" disabled={locked || scanning} onClick={() => void findPorts()} className="flex items-center gap-2 rounded-lg border border-slate-600 px-4 py-2 text-sm text-slate-200 disabled:opacity-50">
          {scanning ? <><Spinner width="w-4" height="h-4" /> Scanning Motors...</> : <><Search className="h-4 w-4" /> Find Ports &amp; Motors</>}
        </button>
      </div>
      <div className="flex flex-col gap-4 md:flex-row">
        {portField("left")}
        {portField("right")}
      </div>
      {!ports.valid && (
        <p className="flex items-center gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3 text-sm text-amber-200" data-testid="arm-port-warning">
          <AlertTriangle className="h-4 w-4 shrink-0" /> {armPortWarning(ports)}
        </p>
      )}
      <div className="flex gap-3">
        <button type="button" disabled={locked || !ports.valid} onClick={() => void savePorts(true)} className="rounded-lg border border-slate-600 px-4 py-2 text-sm font-semibold text-slate-200 disabled:opacity-50">
          {saving ? "Saving Ports..." : "Save Arm Ports"}
        </button>
        <ButtonWithTooltip tooltip={!locked && otherActive ? blockedStartText("calibration") : null}>
          <button type="button" data-testid="calibrate-teleoperator" disabled={locked || otherActive || !ports.valid} onClick={(event) => void runCalibration(event)} className="flex items-center gap-2 rounded-lg bg-blue-600 px-4 py-2 text-sm font-semibold text-white disabled:opacity-50">
            {calibrating ? <><Spinner width="w-4" height="h-4" /> Calibrating...</> : <><CheckCircle2 className="h-4 w-4" /> Calibrate Teleoperator</>}
          </button>
        </ButtonWithTooltip>
        {calibrating && (
          <button type="button" onClick={stop} disabled={stopping} className="flex items-center gap-2 rounded-lg bg-red-600 px-4 py-2 text-sm font-semibold text-white hover:bg-red-500 disabled:opacity-50">
            {stopping ? <><Spinner width="w-4" height="h-4" /> Stopping...</> : <><Square className="h-4 w-4" /> Stop Calibration</>}
          </button>
        )}
      </div>
      {lastStopped && !calibrating && <p className="text-sm text-slate-300" data-testid="teleop-calibration-stopped">{CALIBRATION_STOPPED}</p>}
      <CalibrationDebugLogs
        nickname={nickname}
        teleopType={DESKTOP_TELEOP_TYPE}
        leftArmPort={left.trim()}
        rightArmPort={right.trim()}
        isActive={lastRun !== undefined || calibrating}
        isRunning={calibrating}
        sessionKey={lastRun?.session ?? 0}
        baselineLogs={lastRun?.baseline ?? []}
      />
    </div>
  );
}
