import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent, type PointerEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import {
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  ArrowLeftRight,
  ArrowUp,
  Play,
  Square,
  type LucideIcon,
} from "lucide-react";
import { invokeCommand } from "../../../shared/commands";
import { Spinner } from "../../../shared/components/Spinner";
import { notify, toastErrorDefaults } from "../../../shared/notifications";
import { queryClient } from "../../../shared/query/queryClient";
import { kioskManualDriveActiveKey } from "../../../shared/query/keys";
import { listenManualDriveShutdown, listenOperation } from "./kioskEvents";
import { SECOND_TAP_TEXT, useTapGuard } from "../../../shared/tapGuard";
import { isStaleInput } from "../../../shared/staleInput";
import { ARMS_STATUS_POLL_MS, kioskStartRefusal } from "./kioskOperation";
import {
  DriveController,
  MOTION_BUTTONS,
  SPEED_BUTTONS,
  STALE_KEY_INPUT_MS,
  isLatched,
  shortErrorText,
  type DriveKey,
  type MotionButton,
} from "./manualDrive";

const ICONS: Record<string, LucideIcon | undefined> = {
  n: ArrowUp,
  w: ArrowLeft,
  e: ArrowRight,
  s: ArrowDown,
  "turn-left": ArrowLeftRight,
  "turn-right": ArrowLeftRight,
  "z-up": ArrowUp,
  "z-down": ArrowDown,
};

const byId = (id: string) => MOTION_BUTTONS.find((b) => b.id === id)!;

interface BridgeRead {
  active: boolean;
  /** The card's starts and stops counted when the read was asked. */
  epoch: number;
}

// Counts this page's starts and stops of a bridge, over every mount of the card: a read asked
// before one of them answered tells of the state before it and is not taken.
const bridgeEpoch = { value: 0 };

/** What the core says of the nickname's bridge, for a bridge started before a reload. */
function useBridgeRead(nickname: string) {
  return useQuery<BridgeRead>({
    queryKey: kioskManualDriveActiveKey(nickname),
    queryFn: async () => {
      const epoch = bridgeEpoch.value;
      return { active: Boolean(await invokeCommand("is_kiosk_manual_drive_active", { nickname })), epoch };
    },
    refetchInterval: ARMS_STATUS_POLL_MS,
    refetchIntervalInBackground: true,
    staleTime: 0,
    retry: false,
  });
}

/** A start or stop of this page answered: what it did is the read until the core is asked again. */
function settleBridgeRead(nickname: string, active: boolean) {
  bridgeEpoch.value += 1;
  queryClient.setQueryData<BridgeRead>(kioskManualDriveActiveKey(nickname), { active, epoch: bridgeEpoch.value });
}

/** Drives the base and lift from the touch screen while the robot host runs. */
export function ManualDriveCard({ nickname, robotStarted }: { nickname: string; robotStarted: boolean }) {
  const [running, setRunning] = useState(false);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const lastError = useRef<string | null>(null);
  const flags = useRef({ running: false, starting: false, stopping: false });
  flags.current = { running, starting, stopping };
  const bridge = useBridgeRead(nickname);
  // A failed read (a core without it) counts as no bridge: a start the core refuses says why.
  const known = !bridge.isPending;

  const controller = useMemo(() => {
    // When each set still unanswered was made, and when the last set holding keys went out.
    const unanswered = new Map<number, number>();
    let nextSet = 0;
    let lastHeldAt: number | null = null;
    // The studio or this page stood still (a hang): the core let go of the keys meanwhile, and
    // a latched button must not drive again by itself once they run on.
    const letGoAfterHang = () => {
      unanswered.clear();
      lastHeldAt = null;
      made.releaseLatched();
    };
    const made = new DriveController((keys: DriveKey[]) => {
        // Stamped when made: a set the core reads only after a hang drives nothing.
        const sentAtMs = Date.now();
        if (keys.length > 0) {
          const oldest = unanswered.size > 0 ? Math.min(...unanswered.values()) : null;
          const stood = (oldest !== null && sentAtMs - oldest > STALE_KEY_INPUT_MS)
            || (lastHeldAt !== null && sentAtMs - lastHeldAt > STALE_KEY_INPUT_MS);
          if (stood) {
            letGoAfterHang();
            return;
          }
        }
        lastHeldAt = keys.length > 0 ? sentAtMs : null;
        const set = nextSet++;
        unanswered.set(set, sentAtMs);
        invokeCommand("set_kiosk_manual_drive_keys", { nickname, keys, sentAtMs })
          .then(() => {
            lastError.current = null;
            const late = unanswered.has(set) && Date.now() - sentAtMs > STALE_KEY_INPUT_MS;
            unanswered.delete(set);
            if (late) letGoAfterHang();
          })
          .catch((error) => {
            unanswered.delete(set);
            const text = shortErrorText(error);
            if (text === lastError.current) return;
            lastError.current = text;
            notify("error", `Manual drive update failed: ${text}`, {
              ...toastErrorDefaults,
              style: { ...toastErrorDefaults.style, maxWidth: "420px", whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" },
            });
          });
    });
    return made;
  }, [nickname]);
  const state = useSyncExternalStore(
    (cb) => controller.subscribe(cb),
    () => controller.snapshot,
    () => controller.snapshot,
  );

  useEffect(() => controller.setRunning(running), [controller, running]);

  const reset = () => {
    controller.reset();
    setRunning(false);
    setStarting(false);
    setStopping(false);
  };

  // Removal of the card stops the bridge.
  useEffect(
    () => () => {
      controller.reset();
      settleBridgeRead(nickname, false);
      invokeCommand("stop_kiosk_manual_drive", { nickname }).catch(() => {});
    },
    [controller, nickname],
  );

  // The core's record of the bridge: one left running by a reloaded page is taken up with
  // nothing held (the keys held went with the old page), and one that ended returns the card
  // to idle, also when its end was not heard.
  useEffect(() => {
    const read = bridge.data;
    if (!read || read.epoch !== bridgeEpoch.value) return;
    const f = flags.current;
    if (f.starting || f.stopping) return;
    if (read.active && !f.running) {
      controller.reset();
      setRunning(true);
    } else if (!read.active && f.running) {
      reset();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bridge.data, controller]);

  useEffect(
    () =>
      listenManualDriveShutdown((p) => {
        if (p.nickname !== nickname) return;
        settleBridgeRead(nickname, false);
        reset();
        notify("error", `Manual drive process stopped: ${shortErrorText(p.message ?? "Unknown failure")}`, toastErrorDefaults);
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [nickname, controller],
  );
  // A bridge the core ended (its own stop, the host's end) is offline at once; its death is
  // told by its shutdown event.
  useEffect(
    () =>
      listenOperation((p) => {
        if (p.robot !== nickname || p.kind !== "kiosk-manual-drive" || p.phase !== "ended" || flags.current.stopping) return;
        settleBridgeRead(nickname, false);
        reset();
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [nickname, controller],
  );

  // A latched motion must not outlive the operator's attention: hiding the page or leaving
  // the window lets go of it at once.
  useEffect(() => {
    const release = () => controller.releaseLatched();
    const onVisibility = () => {
      if (document.visibilityState === "hidden") release();
    };
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("blur", release);
    window.addEventListener("pagehide", release);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("blur", release);
      window.removeEventListener("pagehide", release);
    };
  }, [controller]);

  const start = async (event: { timeStamp: number }) => {
    const f = flags.current;
    if (!robotStarted || !known || f.running || f.starting || f.stopping || !tap.startTap(event)) return;
    setStarting(true);
    bridgeEpoch.value += 1;
    try {
      await invokeCommand("start_kiosk_manual_drive", { nickname });
      lastError.current = null;
      settleBridgeRead(nickname, true);
      setRunning(true);
    } catch (error) {
      settleBridgeRead(nickname, false);
      notify("error", kioskStartRefusal("the robot host", error) ?? `Failed to start manual drive: ${shortErrorText(error)}`, toastErrorDefaults);
    } finally {
      setStarting(false);
    }
  };

  const stop = async (event: { timeStamp: number }) => {
    const f = flags.current;
    const stops = tap.stopTap(event);
    if (!(f.running || f.starting) || f.stopping || !stops) return;
    setStopping(true);
    bridgeEpoch.value += 1;
    try {
      await invokeCommand("stop_kiosk_manual_drive", { nickname });
    } catch (error) {
      notify("error", `Failed to stop manual drive: ${shortErrorText(error)}`, toastErrorDefaults);
    } finally {
      settleBridgeRead(nickname, false);
      reset();
      tap.stopEnded();
    }
  };

  // A bridge the core reports shows as running from the render its read arrives in, before the
  // effect above has taken it up: a loaded page never flashes "Offline" or offers Start for it.
  const reported = bridge.data?.active === true && bridge.data.epoch === bridgeEpoch.value && !starting && !stopping;
  const shownRunning = running || reported;
  // Nothing is said before the core has answered whether a bridge runs.
  const badge = starting ? "Starting..." : stopping ? "Stopping..." : shownRunning ? "Ready" : known ? "Offline" : "";
  const showStop = shownRunning || starting;
  const tap = useTapGuard();

  // A tap the page took while it could not run (its press or its click older than a second
  // when handled) drives nothing; it only lets go, as a release is never refused.
  const staleDown = useRef(false);
  const driveTap = (event: MouseEvent, drive: () => void) => {
    const stale = staleDown.current || isStaleInput(event.nativeEvent);
    staleDown.current = false;
    if (stale) controller.releaseLatched();
    else drive();
  };
  const noteDown = (event: PointerEvent) => {
    staleDown.current = isStaleInput(event.nativeEvent);
  };

  const motion = (button: MotionButton, extra = "") => {
    const Icon = ICONS[button.id];
    const latched = isLatched(state.holders, button);
    return (
      <button
        key={button.id}
        type="button"
        data-drive={button.id}
        aria-pressed={latched}
        onPointerDown={noteDown}
        onClick={(e) => driveTap(e, () => controller.tap(button))}
        onContextMenu={(e) => e.preventDefault()}
        onDragStart={(e) => e.preventDefault()}
        draggable={false}
        className={`flex h-16 select-none items-center justify-center gap-2 rounded-xl border-2 text-lg font-semibold text-white [-webkit-touch-callout:none] ${
          latched ? "border-yellow-400 bg-yellow-500/25" : "border-slate-600 bg-slate-700/70 active:bg-slate-600"
        } ${extra}`}
      >
        {Icon && <Icon className="h-5 w-5" />}
        {button.label}
      </button>
    );
  };

  return (
    <section className="flex flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-800/70 p-6" data-testid="manual-control">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h2 className="text-xl font-bold text-white">Manual Control</h2>
          <p className="text-slate-300">Start manual control to enable the drive bridge. Stop it before connecting a teleoperator.</p>
        </div>
        {badge && (
          <span className="rounded-full border border-slate-600 px-3 py-1 text-sm text-slate-200" data-testid="manual-control-badge">{badge}</span>
        )}
      </div>
      <button
        type="button"
        disabled={!robotStarted || starting || stopping || (!known && !shownRunning)}
        onClick={showStop ? stop : start}
        className={`flex w-full items-center justify-center gap-2 rounded-xl py-5 text-lg font-semibold text-white disabled:bg-slate-600 ${
          showStop ? "bg-red-600 hover:bg-red-500" : "bg-green-600 hover:bg-green-500"
        }`}
      >
        {starting ? (<><Spinner /> Starting...</>) : stopping ? (<><Spinner /> Stopping...</>) : showStop ? (
          <><Square className="h-5 w-5" /> {tap.secondTapTold ? SECOND_TAP_TEXT : "Stop Manual Control"}</>
        ) : (
          <><Play className="h-5 w-5" /> Start Manual Control</>
        )}
      </button>
      {shownRunning ? (
        <div className="flex flex-col gap-3">
          <div className="grid grid-cols-3 gap-3">
            {motion(byId("nw"))}
            {motion(byId("n"))}
            {motion(byId("ne"))}
            {motion(byId("w"))}
            <div className="flex h-16 items-center justify-center rounded-xl border border-dashed border-slate-600 text-sm uppercase tracking-wide text-slate-400">
              Tap to Latch
            </div>
            {motion(byId("e"))}
            {motion(byId("sw"))}
            {motion(byId("s"))}
            {motion(byId("se"))}
          </div>
          <div className="grid grid-cols-2 gap-3">
            {motion(byId("turn-left"))}
            {motion(byId("turn-right"))}
          </div>
          <div className="grid grid-cols-2 gap-3">
            {motion(byId("z-up"))}
            {motion(byId("z-down"))}
          </div>
          <div className="mt-4 grid grid-cols-3 gap-3 border-t border-slate-700 pt-4">
            {SPEED_BUTTONS.map((speed) => (
              <button
                key={speed.level}
                type="button"
                aria-pressed={state.level === speed.level}
                onPointerDown={noteDown}
                onClick={(e) => driveTap(e, () => controller.changeSpeed(speed.level))}
                className={`h-14 rounded-xl border-2 text-lg font-semibold text-white ${
                  state.level === speed.level ? "border-cyan-400 bg-cyan-500/20" : "border-slate-600 bg-slate-700/70"
                }`}
              >
                {speed.label}
              </button>
            ))}
          </div>
        </div>
      ) : (
        <p className="text-slate-400">Manual driving controls are hidden until you start manual control.</p>
      )}
    </section>
  );
}
