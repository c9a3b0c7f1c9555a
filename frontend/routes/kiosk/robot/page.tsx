import { useEffect, useRef, useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { Play, Power, Square, Wrench } from "lucide-react";
import { useAppMode } from "../../../shared/appMode";
import { invokeCommand } from "../../../shared/commands";
import { GeneralModal } from "../../../shared/components/GeneralModal";
import { Spinner } from "../../../shared/components/Spinner";
import { notify, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import { KIOSK_TORQUE_RELEASE_RUNNING_KEY, KIOSK_TORQUE_RELEASE_RUN_KEY } from "../../../shared/query/keys";
import { useSelectedRobot } from "../../../shared/stores/selectedRobot";
import { SECOND_TAP_TEXT, armActionAllowed, useArmedConfirmation } from "../../../shared/tapGuard";
import { CalibrationPanel } from "./CalibrationPanel";
import { useRobotCalibration } from "./calibration";
import { ManualDriveCard } from "./ManualDriveCard";
import { RobotLogs } from "./RobotLogs";
import { kioskBlockedText, kioskHolds, kioskStartRefusal, settleArmsRead, useKioskArmsActivity, type KioskHolds } from "./kioskOperation";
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

function hostButtonLabel(host: HostController, running: boolean) {
  if (host.isStopping) return (<><Spinner /> Stopping...</>);
  if (running || host.isStarting) return (<><Square className="h-5 w-5" /> {host.secondTapTold ? SECOND_TAP_TEXT : "Stop Robot"}</>);
  return (<><Play className="h-5 w-5" /> Start Robot</>);
}

/** The host's stop where the page holds a calibration for it. */
function StopRobotButton({ host }: { host: HostController }) {
  return (
    <button
      type="button"
      onClick={host.stop}
      className="flex w-full items-center justify-center gap-2 rounded-xl bg-red-600 py-4 text-lg font-semibold text-white hover:bg-red-500"
    >
      <Square className="h-5 w-5" /> Stop Robot
    </button>
  );
}

function RobotControlCard({
  nickname,
  host,
  running,
  releasing,
  holds,
}: {
  nickname: string;
  host: HostController;
  running: boolean;
  releasing: boolean;
  holds: KioskHolds;
}) {
  const held = holds.hostButtonHeld;
  const offersStop = running || host.isStarting;
  return (
    <Card title="Robot Control" badge={host.isStarting ? "Starting..." : running ? "Running" : "Stopped"}>
      <p className="text-slate-300">Start or stop the robot host process. Logs will stream below.</p>
      <button
        type="button"
        disabled={held}
        onClick={offersStop ? host.stop : host.start}
        className={`flex w-full items-center justify-center gap-2 rounded-xl py-5 text-lg font-semibold text-white ${
          held ? "bg-slate-600" : offersStop ? "bg-red-600 hover:bg-red-500" : "bg-green-600 hover:bg-green-500"
        }`}
      >
        {hostButtonLabel(host, running)}
      </button>
      <BlockedText shown={holds.hostNote} testId="start-blocked">{kioskBlockedText("the robot host")}</BlockedText>
      <RobotLogs nickname={nickname} isActive={running || host.isStarting || host.isStopping || releasing} />
    </Card>
  );
}

async function releaseTorque(nickname: string) {
  notify("info", "Stopping host if needed, then untorquing both arms...", toastInfoDefaults);
  return invokeCommand("untorque_kiosk_robot_arms", { nickname });
}

function ArmTorqueCard({
  nickname,
  host,
  releasing,
  holds,
}: {
  nickname: string;
  host: HostController;
  releasing: boolean;
  holds: KioskHolds;
}) {
  const [confirming, setConfirming] = useState(false);
  const confirmAllowed = useArmedConfirmation(confirming);
  // The release lives in the mutation cache: a trip to another page and back finds it there.
  const release = useMutation({
    mutationKey: KIOSK_TORQUE_RELEASE_RUN_KEY,
    mutationFn: releaseTorque,
    onSuccess: () => notify("success", "Untorque completed.", toastSuccessDefaults),
    onError: (error) =>
      notify("error", kioskStartRefusal("a torque release", error) ?? "Untorque was not complete. Check the logs for details.", toastErrorDefaults),
    onSettled: () => {
      host.setIsRobotStarted(false);
      void settleArmsRead(KIOSK_TORQUE_RELEASE_RUNNING_KEY);
    },
  });
  const blocked = !nickname || holds.untorqueHeld;

  const untorque = () => {
    setConfirming(false);
    if (blocked) return;
    host.setIsRobotStarted(false);
    release.mutate(nickname);
  };

  return (
    <Card title="Arm Torque" badge={releasing ? "Untorquing..." : "Ready"}>
      <p className="text-slate-300">
        Untorque both arms for manual repositioning. If the host is running, it will be stopped first so the arm serial ports can be reopened safely.
      </p>
      <button
        type="button"
        disabled={blocked}
        onClick={(event) => {
          if (armActionAllowed(event)) setConfirming(true);
        }}
        className={`flex w-full items-center justify-center gap-2 rounded-xl py-5 text-lg font-semibold text-white ${
          blocked ? "bg-slate-600" : "bg-amber-600 hover:bg-amber-500"
        }`}
      >
        {releasing ? (<><Spinner /> Untorquing...</>) : (<><Power className="h-5 w-5" /> Untorque Arms</>)}
      </button>
      <BlockedText shown={holds.untorqueNote} testId="untorque-blocked">{kioskBlockedText("a torque release")}</BlockedText>
      {/* The arms go limp and drop: the operator confirms first. */}
      <GeneralModal isOpen={confirming} onClose={() => setConfirming(false)} title="Untorque both arms?" size="sm">
        <p className="text-slate-300">Both arms will lose power and drop. Support them before you continue.</p>
        <div className="flex justify-end gap-3">
          <button type="button" onClick={() => setConfirming(false)} className="rounded-lg border border-slate-600 px-6 py-4 text-slate-200">
            Cancel
          </button>
          <button
            type="button"
            onClick={(event) => {
              if (confirmAllowed(event)) untorque();
            }}
            className="rounded-lg bg-amber-600 px-6 py-4 font-semibold text-white"
          >
            Untorque Now
          </button>
        </div>
      </GeneralModal>
    </Card>
  );
}

export function KioskRobotPage() {
  const { nickname, robotType } = useRobotIdentity();
  const arms = useKioskArmsActivity();
  const host = useHostController(nickname, arms.releasing);
  const { calibration, hasCalibration } = useRobotCalibration(robotType, nickname);
  const [view, setView] = useState<"control" | "calibration">(hasCalibration ? "control" : "calibration");
  // The release's own state wins over the host's: the host is going while it runs.
  const running = host.isRobotStarted && !arms.releasing;
  const holds = kioskHolds({
    hostRunning: running,
    hostStarting: host.isStarting,
    hostStopping: host.isStopping,
    calibrating: arms.calibrating,
    releasing: arms.releasing,
    known: arms.known,
  });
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
              <RobotControlCard nickname={nickname} host={host} running={running} releasing={arms.releasing} holds={holds} />
              <ArmTorqueCard nickname={nickname} host={host} releasing={arms.releasing} holds={holds} />
            </>
          ) : (
            <CalibrationPanel
              nickname={nickname}
              robotType={robotType}
              calibration={calibration}
              onCalibrationSuccess={() => setView("control")}
              held={holds.calibrationHeld}
              blockedNote={holds.calibrationNote}
              foreignRun={arms.foreignCalibration}
              stopAction={holds.offerHostStop ? <StopRobotButton host={host} /> : null}
            />
          )}
        </>
      )}
      {nickname && running && <ManualDriveCard nickname={nickname} robotStarted={running} />}
    </div>
  );
}

export default KioskRobotPage;
