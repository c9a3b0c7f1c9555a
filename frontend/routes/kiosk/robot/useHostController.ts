// Whether the robot host runs, settled from three racing sources: the host's output lines,
// the host start and stop events, and a poll of the host's state every 3 seconds.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../../shared/commands";
import { notify, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import { useRobotStatus } from "../../../shared/RobotStatusProvider";
import { useTapGuard } from "../../../shared/tapGuard";
import { classifyStartOutput, motorWiringHint } from "./hostOutput";
import { listenHostLog, listenOperation, listenStartRobot, listenStopRobot, listenStopRobotError } from "./kioskEvents";
import { kioskStartRefusal } from "./kioskOperation";

export const HOST_POLL_MS = 3000;
export const START_GRACE_MS = 5000;
export const HINT_DELAY_MS = 150;
export const STOPPED_MESSAGE = "Robot stopped successfully";
export const HOST_ENDED_MESSAGE = "The robot host stopped unexpectedly.";

// The host's stop is told once, whichever of its events says it first.
const stopToastId = (nickname: string) => `kiosk-host-stopped-${nickname}`;

/** A host output line without the "[[nickname] HOST] " or "[[nickname] HOST-ERR] " in front. */
export function stripHostPrefix(line: string): string {
  return line.replace(/^\[\[[^\]]*\] HOST(?:-ERR)?\] /, "");
}

export interface HostController {
  isStarting: boolean;
  isStopping: boolean;
  isRobotStarted: boolean;
  setIsRobotStarted: (started: boolean) => void;
  /** A tap on Stop Robot was taken for the second tap of its start. */
  secondTapTold: boolean;
  start: (event?: { timeStamp: number }) => void;
  stop: (event?: { timeStamp: number }) => void;
}

/**
 * `releasing`: a torque release holds the arms. It stops the host itself, and the host answers
 * as active until it has gone, so the poll leaves the host shown stopped until the release ends.
 */
export function useHostController(nickname: string, releasing = false): HostController {
  const { isRobotStarted, setIsRobotStarted } = useRobotStatus();
  const releasingNow = useRef(releasing);
  releasingNow.current = releasing;
  const [isStarting, setStartingState] = useState(false);
  const [isStopping, setStoppingState] = useState(false);
  const tap = useTapGuard();
  const { stopEnded } = tap;

  // Mirrors of the shown flags for handlers that outlive a render.
  const shown = useRef({ starting: false, stopping: false, started: isRobotStarted });
  shown.current.started = isRobotStarted;
  const marks = useRef({
    stopInFlight: false,
    startRequestedAt: 0,
    startCall: null as Promise<boolean> | null,
    lastToast: null as string | null,
    startFailed: false,
    startConfirmed: false,
    motorBuffer: "",
    hintTimer: null as ReturnType<typeof setTimeout> | null,
  });

  const setStarting = useCallback((v: boolean) => {
    shown.current.starting = v;
    setStartingState(v);
  }, []);
  const setStopping = useCallback((v: boolean) => {
    shown.current.stopping = v;
    setStoppingState(v);
  }, []);
  const setStarted = useCallback(
    (v: boolean) => {
      shown.current.started = v;
      setIsRobotStarted(v);
    },
    [setIsRobotStarted],
  );

  const onStopped = useCallback(() => {
    const m = marks.current;
    // One stop is told by its answer, its event and the core's end, in any order and late on a
    // loaded machine: only the first, which takes the Stop away, starts the cooldown.
    const wasShown = m.stopInFlight || shown.current.stopping || shown.current.starting || shown.current.started;
    m.stopInFlight = false;
    setStopping(false);
    setStarting(false);
    setStarted(false);
    m.startConfirmed = false;
    m.startRequestedAt = 0;
    // Start Robot shows again under a finger that may still be tapping the Stop.
    if (wasShown) stopEnded();
  }, [setStarted, setStarting, setStopping, stopEnded]);

  const onStopFailed = useCallback(() => {
    marks.current.stopInFlight = false;
    setStopping(false);
  }, [setStopping]);

  const start = useCallback((event?: { timeStamp: number }) => {
    const m = marks.current;
    if (!nickname) return;
    if (shown.current.starting || shown.current.stopping || m.stopInFlight || !tap.startTap(event)) return;
    setStarting(true);
    setStopping(false);
    setStarted(false);
    m.startFailed = false;
    m.startConfirmed = false;
    m.startRequestedAt = Date.now();
    m.lastToast = "Robot is starting...";
    notify("info", "Robot is starting...", toastInfoDefaults);
    const call = invokeCommand("start_kiosk_host", { nickname }).then(
      () => true,
      (error) => {
        if (m.startCall === call) m.startCall = null;
        if (m.stopInFlight) return false;
        setStarted(false);
        setStarting(false);
        m.startRequestedAt = 0;
        const text = kioskStartRefusal("the robot host", error) ?? motorWiringHint(String(error));
        notify("error", text ?? "Failed to start robot. Check connection and try again.", toastErrorDefaults);
        return false;
      },
    );
    m.startCall = call;
    void call.then(() => {
      if (m.startCall === call) m.startCall = null;
    });
  }, [nickname, setStarted, setStarting, setStopping, tap]);

  // Offered from the start tap on: the host holds the arms while it starts too.
  const stop = useCallback((event?: { timeStamp: number }) => {
    const m = marks.current;
    if (!nickname) return;
    const stops = tap.stopTap(event);
    if (shown.current.stopping || m.stopInFlight || !stops) return;
    m.stopInFlight = true;
    setStopping(true);
    setStarting(false);
    // A host whose start is still being answered is not registered yet: its stop follows the answer.
    const started = m.startCall ?? Promise.resolve(true);
    void started
      .then((up) => (up ? invokeCommand("stop_kiosk_host", { nickname }) : null))
      .then(() => onStopped())
      .catch(() => {
        onStopFailed();
        notify("error", "Failed to stop robot.", toastErrorDefaults);
      });
  }, [nickname, onStopFailed, onStopped, setStarting, setStopping, tap]);

  // Start and stop events of this robot.
  useEffect(() => {
    if (!nickname) return;
    const offStart = listenStartRobot((p) => {
      if (p.nickname !== nickname) return;
      const m = marks.current;
      // The answer of a start whose stop was already tapped: the stop goes on.
      if (m.stopInFlight) return;
      m.startFailed = false;
      setStarting(true);
      setStopping(false);
      setStarted(false);
      m.startConfirmed = false;
      m.startRequestedAt = Date.now();
    });
    const offStop = listenStopRobot((p) => {
      if (p.nickname !== nickname) return;
      // A stop nobody here asked for, carrying another message, is the host dying on its own.
      const requested = marks.current.stopInFlight || shown.current.stopping;
      const message = typeof p.message === "string" ? p.message.trim() : "";
      const unexpected = !requested && message !== "" && message !== STOPPED_MESSAGE && !message.startsWith("Stopped external");
      onStopped();
      if (unexpected) notify("error", message, { ...toastErrorDefaults, id: stopToastId(nickname) });
      else notify("success", STOPPED_MESSAGE, { ...toastSuccessDefaults, id: stopToastId(nickname) });
    });
    // The core says at once when the host's tree has gone, by a stop or by itself.
    const offOperation = listenOperation((p) => {
      if (p.robot !== nickname || p.kind !== "kiosk-host" || p.phase !== "ended") return;
      const requested = marks.current.stopInFlight || shown.current.stopping;
      const wasUp = shown.current.started || shown.current.starting || marks.current.startRequestedAt > 0;
      onStopped();
      if (requested || !wasUp || p.end?.how === "stopped") return;
      const message = typeof p.end?.message === "string" && p.end.message.trim() ? p.end.message.trim() : HOST_ENDED_MESSAGE;
      if (p.end?.how === "completed") notify("success", STOPPED_MESSAGE, { ...toastSuccessDefaults, id: stopToastId(nickname) });
      else notify("error", message, { ...toastErrorDefaults, id: stopToastId(nickname) });
    });
    const offError = listenStopRobotError((p) => {
      if (p.nickname !== nickname) return;
      onStopFailed();
      notify("error", p.error && p.error.trim() ? p.error : "Failed to stop robot.", toastErrorDefaults);
    });
    return () => {
      offStart();
      offStop();
      offError();
      offOperation();
    };
  }, [nickname, onStopFailed, onStopped, setStarted, setStarting, setStopping]);

  // The host's output while a start is under way.
  useEffect(() => {
    if (!nickname) return;
    const m = marks.current;
    const tag = `[${nickname}]`;
    const off = listenHostLog((line) => {
      if (!(shown.current.starting || m.startRequestedAt > 0) || m.stopInFlight) return;
      if (!line.includes(tag)) return;
      // The report is read without the host prefix, so its "- <id> (expected model:" lines
      // still start their line.
      const text = stripHostPrefix(line);
      if (/motor check failed/i.test(text)) m.motorBuffer = text;
      else if (m.motorBuffer) m.motorBuffer += `\n${text}`;
      if (m.motorBuffer) {
        const hint = motorWiringHint(m.motorBuffer);
        if (hint) {
          if (m.hintTimer) clearTimeout(m.hintTimer);
          m.hintTimer = setTimeout(() => {
            m.hintTimer = null;
            const latest = motorWiringHint(m.motorBuffer) ?? hint;
            if (latest !== m.lastToast) {
              m.lastToast = latest;
              notify("error", latest, toastErrorDefaults);
            }
            m.motorBuffer = "";
          }, HINT_DELAY_MS);
          return;
        }
        if (!/full found motor list[\s\S]*\}/i.test(m.motorBuffer)) return;
        m.motorBuffer = "";
      }
      const outcome = classifyStartOutput(line);
      if (!outcome || outcome.message === m.lastToast) return;
      if (outcome.kind === "success") {
        m.lastToast = outcome.message;
        m.startConfirmed = true;
        setStarted(true);
        setStarting(false);
        setStopping(false);
        m.startRequestedAt = 0;
        notify("success", outcome.message, toastSuccessDefaults);
        return;
      }
      if (m.startConfirmed) return;
      m.lastToast = outcome.message;
      m.startFailed = true;
      setStarted(false);
      setStarting(false);
      m.startRequestedAt = 0;
      notify("error", outcome.message, toastErrorDefaults);
      m.stopInFlight = true;
      setStopping(true);
      invokeCommand("stop_kiosk_host", { nickname })
        .catch((error) => console.error("Failed to auto-stop robot after start error:", error))
        .finally(() => {
          m.stopInFlight = false;
          setStopping(false);
        });
    });
    return () => {
      off();
      if (m.hintTimer) clearTimeout(m.hintTimer);
      m.hintTimer = null;
    };
  }, [nickname, setStarted, setStarting, setStopping]);

  // The poll, restarted with an immediate look whenever the shown state changes.
  useEffect(() => {
    if (!nickname) return;
    let active = true;
    const m = marks.current;
    const check = async () => {
      let running: boolean;
      try {
        running = Boolean(await invokeCommand("is_kiosk_host_active", { nickname }));
      } catch {
        if (!active) return;
        if (!m.stopInFlight) {
          setStarting(false);
          setStopping(false);
          setStarted(false);
          m.startRequestedAt = 0;
        }
        return;
      }
      if (!active) return;
      if (releasingNow.current) {
        m.startConfirmed = false;
        m.startRequestedAt = 0;
        setStarting(false);
        if (shown.current.started) setStarted(false);
        return;
      }
      if (!running) {
        m.startFailed = false;
        m.startConfirmed = false;
        m.startRequestedAt = 0;
        if (shown.current.started) {
          setStarting(false);
          setStarted(false);
        }
        if (shown.current.stopping) onStopped();
        else if (!m.stopInFlight) setStopping(false);
        return;
      }
      if (!shown.current.started && !shown.current.stopping && !m.startFailed) {
        if (m.startRequestedAt === 0 || Date.now() - m.startRequestedAt >= START_GRACE_MS) {
          m.startConfirmed = true;
          m.startRequestedAt = 0;
          setStarting(false);
          setStarted(true);
        } else {
          setStarting(true);
        }
      }
    };
    void check();
    const timer = setInterval(() => void check(), HOST_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [nickname, isRobotStarted, isStopping, releasing, onStopped, setStarted, setStarting, setStopping]);

  return { isStarting, isStopping, isRobotStarted, setIsRobotStarted: setStarted, start, stop, secondTapTold: tap.secondTapTold };
}
