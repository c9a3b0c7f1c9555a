import { useEffect, useRef, useState } from "react";
import { Play, Power, Square, Wrench } from "lucide-react";
import { useAppMode } from "../../../shared/appMode";
import { invokeCommand } from "../../../shared/commands";
import { GeneralModal } from "../../../shared/components/GeneralModal";
import { Spinner } from "../../../shared/components/Spinner";
import { notify, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import { useSelectedRobot } from "../../../shared/stores/selectedRobot";
import { CalibrationPanel } from "./CalibrationPanel";
import { useRobotCalibration } from "./calibration";
import { ManualDriveCard } from "./ManualDriveCard";
import { RobotLogs } from "./RobotLogs";
import { kioskBlockedText, useKioskCalibrationRunning } from "./kioskOperation";
import { useHostController, type HostController } from "./useHostController";

const KIOSK_DEFAULT = "tandrell";

function useRobotIdentity() {
  const { data } = useSelectedRobot();
  const { isKioskMode } = useAppMode();
  const fallback = isKioskMode ? KIOSK_DEFAULT : "";
  const nickname = (typeof data?.nickname === "string" && data.nickname) || fallback;
  const robotType = (typeof data?.robotType === "string" && data.robotType) || fallback;
  return { nickname, robotType };
}

function Card({ title, badge, children }: { title: string; badge?: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-800/70 p-6">
      <div className="flex items-center justify-between">
        <h2 className="text-xl font-bold text-white">{title}</h2>
        {badge && <span className="rounded-full border border-slate-600 px-3 py-1 text-sm text-slate-200" data-testid={`${title}-badge`}>{badge}</span>}
      </div>
      {children}
    </section>
  );
}

/** Why a start is not offered: another program holds the arms (the core would refuse it). */
function BlockedText({ shown, children, testId }: { shown: boolean; children: string; testId: string }) {
  if (!shown) return null;
  return <p className="text-sm font-medium text-amber-300" data-testid={testId}>{children}</p>;
}

function RobotControlCard({
  nickname,
  host,
  untorquing,
  calibrating,
}: {
  nickname: string;
  host: HostController;
  untorquing: boolean;
  calibrating: boolean;
}) {
  const { isRobotStarted, isStarting, isStopping } = host;
  // A running host can always be stopped; only a start waits for a calibration or a torque
  // release to end.
  const startHeld = (calibrating || untorquing) && !isRobotStarted;
  const busy = isStarting || isStopping || startHeld;
  return (
    <Card title="Robot Control" badge={isRobotStarted ? "Running" : "Stopped"}>
      <p className="text-slate-300">Start or stop the robot host process. Logs will stream below.</p>
      <button
        type="button"
        disabled={busy}
        onClick={isRobotStarted ? host.stop : host.start}
        className={`flex w-full items-center justify-center gap-2 rounded-xl py-5 text-lg font-semibold text-white ${
          busy ? "bg-slate-600" : isRobotStarted ? "bg-red-600 hover:bg-red-500" : "bg-green-600 hover:bg-green-500"
        }`}
      >
        {isStarting ? (<><Spinner /> Starting...</>) : isStopping ? (<><Spinner /> Stopping...</>) : isRobotStarted ? (
          <><Square className="h-5 w-5" /> Stop Robot</>
        ) : (
          <><Play className="h-5 w-5" /> Start Robot</>
        )}
      </button>
      <BlockedText shown={startHeld} testId="start-blocked">{kioskBlockedText("the robot host")}</BlockedText>
      <RobotLogs nickname={nickname} isActive={isRobotStarted || isStarting || isStopping || untorquing} />
    </Card>
  );
}

function ArmTorqueCard({
  nickname,
  host,
  untorquing,
  setUntorquing,
  calibrating,
}: {
  nickname: string;
  host: HostController;
  untorquing: boolean;
  setUntorquing: (v: boolean) => void;
  calibrating: boolean;
}) {
  const [confirming, setConfirming] = useState(false);
  const blocked = !nickname || host.isStarting || host.isStopping || untorquing || calibrating;

  const untorque = async () => {
    setConfirming(false);
    if (blocked) return;
    setUntorquing(true);
    host.setIsRobotStarted(false);
    notify("info", "Stopping host if needed, then untorquing both arms...", toastInfoDefaults);
    try {
      await invokeCommand("untorque_kiosk_robot_arms", { nickname });
      notify("success", "Untorque completed.", toastSuccessDefaults);
    } catch {
      notify("error", "Untorque was not complete. Check the logs for details.", toastErrorDefaults);
    } finally {
      setUntorquing(false);
      host.setIsRobotStarted(false);
    }
  };

  return (
    <Card title="Arm Torque" badge={untorquing ? "Untorquing..." : "Ready"}>
      <p className="text-slate-300">
        Untorque both arms for manual repositioning. If the host is running, it will be stopped first so the arm serial ports can be reopened safely.
      </p>
      <button
        type="button"
        disabled={blocked}
        onClick={() => setConfirming(true)}
        className={`flex w-full items-center justify-center gap-2 rounded-xl py-5 text-lg font-semibold text-white ${
          blocked ? "bg-slate-600" : "bg-amber-600 hover:bg-amber-500"
        }`}
      >
        {untorquing ? (<><Spinner /> Untorquing...</>) : (<><Power className="h-5 w-5" /> Untorque Arms</>)}
      </button>
      <BlockedText shown={calibrating && !untorquing} testId="untorque-blocked">{kioskBlockedText("a torque release")}</BlockedText>
      {/* The arms go limp and drop: the operator confirms first. */}
      <GeneralModal isOpen={confirming} onClose={() => setConfirming(false)} title="Untorque both arms?" size="sm">
        <p className="text-slate-300">Both arms will lose power and drop. Support them before you continue.</p>
        <div className="flex justify-end gap-3">
          <button type="button" onClick={() => setConfirming(false)} className="rounded-lg border border-slate-600 px-6 py-4 text-slate-200">
            Cancel
          </button>
          <button type="button" onClick={() => void untorque()} className="rounded-lg bg-amber-600 px-6 py-4 font-semibold text-white">
            Untorque Now
          </button>
        </div>
      </GeneralModal>
    </Card>
  );
}

export function KioskRobotPage() {
  const { nickname, robotType } = useRobotIdentity();
  const host = useHostController(nickname);
  const { calibration, hasCalibration } = useRobotCalibration(robotType, nickname);
  const [view, setView] = useState<"control" | "calibration">(hasCalibration ? "control" : "calibration");
  const [untorquing, setUntorquing] = useState(false);
  const calibrating = useKioskCalibrationRunning();
  const armsBusy = host.isRobotStarted || host.isStarting || host.isStopping || untorquing;
  const hadCalibration = useRef(hasCalibration);

  useEffect(() => {
    if (hadCalibration.current !== hasCalibration) setView(hasCalibration ? "control" : "calibration");
    hadCalibration.current = hasCalibration;
  }, [hasCalibration]);

  const toggleLabel = view === "control" ? "Calibration" : hasCalibration ? "Back to Control" : "Control (Calibrate first)";

  return (
    <div className="flex min-h-full flex-col gap-6 p-8">
      <h1 className="sr-only">Robot</h1>
      {!nickname ? (
        <Card title="Robot Control">
          <p className="text-slate-300">Select a robot to manage calibration and start controls.</p>
        </Card>
      ) : (
        <>
          <div className="flex items-center justify-between">
            <span className="text-2xl font-bold text-white">Robot Control</span>
            <button
              type="button"
              disabled={!hasCalibration}
              onClick={() => setView((v) => (v === "control" ? "calibration" : "control"))}
              className="flex items-center gap-2 rounded-lg border border-slate-600 px-4 py-3 text-slate-200 disabled:opacity-50"
            >
              <Wrench className="h-4 w-4" />
              {toggleLabel}
            </button>
          </div>
          {view === "control" && hasCalibration ? (
            <>
              <RobotControlCard nickname={nickname} host={host} untorquing={untorquing} calibrating={calibrating} />
              <ArmTorqueCard
                nickname={nickname}
                host={host}
                untorquing={untorquing}
                setUntorquing={setUntorquing}
                calibrating={calibrating}
              />
            </>
          ) : (
            <CalibrationPanel
              nickname={nickname}
              robotType={robotType}
              calibration={calibration}
              onCalibrationSuccess={() => setView("control")}
              armsBusy={armsBusy}
            />
          )}
        </>
      )}
      {nickname && host.isRobotStarted && <ManualDriveCard nickname={nickname} robotStarted={host.isRobotStarted} />}
    </div>
  );
}

export default KioskRobotPage;
