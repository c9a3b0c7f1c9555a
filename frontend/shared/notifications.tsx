import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type CSSProperties,
  type PointerEvent,
  type ReactNode,
} from "react";
import { X } from "lucide-react";

export type NotificationKind = "info" | "success" | "error" | "warning";

/** How one notification looks and how long it stays; pages may override the shared styles. */
export interface NotificationOptions {
  id?: string | number;
  duration?: number;
  className?: string;
  style?: CSSProperties;
  /** False for a notification that carries its own action: a click on it does not close it. */
  closeOnClick?: boolean;
}

export const TOAST_KIND_COLOURS: Record<NotificationKind, string> = {
  info: "oklch(70% 0.15 240)",
  success: "oklch(70% 0.14 150)",
  error: "oklch(60% 0.20 25)",
  warning: "oklch(82% 0.19 86)",
};

export const SHARED_TOAST_DURATION_MS = 3000;
export const DEFAULT_TOAST_DURATION_MS = 5000;
/** A sideways swipe over this share of a notification's width closes it. */
export const SWIPE_CLOSE_SHARE = 0.8;

function sharedStyle(kind: NotificationKind): NotificationOptions {
  const colour = TOAST_KIND_COLOURS[kind];
  return {
    duration: SHARED_TOAST_DURATION_MS,
    className: "studio-toast",
    style: {
      "--studio-toast-colour": colour,
      borderRadius: "8px",
      padding: "12px 14px",
      background: "#1a1c2d",
      color: "#ffffff",
      border: `3px solid ${colour}`,
      boxShadow: "0 8px 20px rgba(0, 0, 0, 0.35)",
      cursor: "pointer",
    } as CSSProperties,
  };
}

export const toastInfoDefaults: NotificationOptions = sharedStyle("info");
export const toastSuccessDefaults: NotificationOptions = sharedStyle("success");
export const toastErrorDefaults: NotificationOptions = sharedStyle("error");
export const toastWarningDefaults: NotificationOptions = sharedStyle("warning");

interface NotificationEntry {
  id: string;
  kind: NotificationKind;
  content: ReactNode;
  duration: number;
  className?: string;
  style?: CSSProperties;
  closeOnClick: boolean;
}

// The page's notifications, oldest first: the area lists them in this order, so the newest
// sits below the older ones.
let entries: NotificationEntry[] = [];
const subscribers = new Set<() => void>();
let nextToastId = 1;

function publish(next: NotificationEntry[]) {
  entries = next;
  for (const subscriber of [...subscribers]) subscriber();
}

function subscribe(subscriber: () => void) {
  subscribers.add(subscriber);
  return () => subscribers.delete(subscriber);
}

/** Raises a notification and returns its id; raising an id again replaces it in place. */
export function notify(kind: NotificationKind, content: ReactNode, options: NotificationOptions = {}): string {
  const id = options.id !== undefined ? String(options.id) : `studio-toast-${nextToastId++}`;
  const entry: NotificationEntry = {
    id,
    kind,
    content,
    duration: options.duration ?? DEFAULT_TOAST_DURATION_MS,
    className: options.className,
    style: options.style,
    closeOnClick: options.closeOnClick ?? true,
  };
  const at = entries.findIndex((e) => e.id === id);
  publish(at < 0 ? [...entries, entry] : entries.map((e, i) => (i === at ? entry : e)));
  return id;
}

export function dismissNotification(id: string): void {
  if (entries.some((e) => e.id === id)) publish(entries.filter((e) => e.id !== id));
}

export function clearNotificationsForTesting(): void {
  publish([]);
  nextToastId = 1;
}

// Timers stop while the window has no focus (an operator looking at another window) or is
// hidden; the window is taken as focused until it says otherwise.
function useWindowAttentive(): boolean {
  const [attentive, setAttentive] = useState(true);
  useEffect(() => {
    const focus = () => setAttentive(!document.hidden);
    const blur = () => setAttentive(false);
    const visibility = () => setAttentive(!document.hidden && document.hasFocus());
    window.addEventListener("focus", focus);
    window.addEventListener("blur", blur);
    document.addEventListener("visibilitychange", visibility);
    return () => {
      window.removeEventListener("focus", focus);
      window.removeEventListener("blur", blur);
      document.removeEventListener("visibilitychange", visibility);
    };
  }, []);
  return attentive;
}

function NotificationItem({ entry, paused }: { entry: NotificationEntry; paused: boolean }) {
  const [hovered, setHovered] = useState(false);
  const [swipeX, setSwipeX] = useState<number | null>(null);
  const remaining = useRef(entry.duration);
  const swipeStart = useRef<{ x: number; width: number; pointer: number } | null>(null);
  const stopped = paused || hovered || swipeX !== null;

  useEffect(() => {
    remaining.current = entry.duration;
  }, [entry]);

  useEffect(() => {
    if (stopped || !Number.isFinite(remaining.current)) return;
    const started = Date.now();
    const timer = setTimeout(() => dismissNotification(entry.id), Math.max(0, remaining.current));
    return () => {
      clearTimeout(timer);
      remaining.current -= Date.now() - started;
    };
  }, [stopped, entry]);

  const onPointerDown = (event: PointerEvent<HTMLLIElement>) => {
    const width = event.currentTarget.getBoundingClientRect().width;
    swipeStart.current = { x: event.clientX, width, pointer: event.pointerId };
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setSwipeX(0);
  };
  const onPointerMove = (event: PointerEvent<HTMLLIElement>) => {
    if (swipeStart.current?.pointer === event.pointerId) setSwipeX(event.clientX - swipeStart.current.x);
  };
  const endSwipe = (event: PointerEvent<HTMLLIElement>) => {
    const start = swipeStart.current;
    if (!start || start.pointer !== event.pointerId) return;
    swipeStart.current = null;
    setSwipeX(null);
    const moved = Math.abs(event.clientX - start.x);
    if (start.width > 0 && moved >= start.width * SWIPE_CLOSE_SHARE) dismissNotification(entry.id);
  };

  const shared = entry.className !== undefined || entry.style !== undefined;
  // A plain notification keeps the area's own timing but is drawn in the theme too.
  const look = shared ? "" : " rounded-lg border border-slate-600 bg-slate-800 px-4 py-3 text-white shadow-lg";
  return (
    <li
      role="status"
      data-notification=""
      data-type={entry.kind}
      data-testid={entry.id}
      data-paused={stopped ? "true" : "false"}
      className={`studio-notification relative flex items-center pr-10 text-sm${look} ${entry.className ?? ""}`}
      style={{
        ...entry.style,
        transform: swipeX ? `translateX(${swipeX}px)` : undefined,
        touchAction: "pan-y",
      }}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endSwipe}
      onPointerCancel={endSwipe}
      onClick={() => entry.closeOnClick && dismissNotification(entry.id)}
    >
      <div className="min-w-0 flex-1 break-words">{entry.content}</div>
      <button
        type="button"
        aria-label="Close notification"
        className="studio-toast-close absolute right-2 top-1/2 -translate-y-1/2 border-0 bg-transparent p-1 text-white hover:text-slate-300"
        onClick={(event) => {
          event.stopPropagation();
          dismissNotification(entry.id);
        }}
      >
        <X className="h-4 w-4" aria-hidden="true" />
      </button>
      <span
        aria-hidden="true"
        className="studio-toast-progress"
        style={{
          animationDuration: `${entry.duration}ms`,
          animationPlayState: stopped ? "paused" : "running",
        }}
      />
    </li>
  );
}

/** The height the docked area takes at the bottom of the window, for the frame to leave free. */
export const TOAST_DOCK_HEIGHT_VAR = "--studio-toast-dock";

// A docked area says how tall it is, so the frame above it ends where it begins.
function useDockHeight(area: React.RefObject<HTMLElement | null>, docked: boolean, shown: boolean) {
  useLayoutEffect(() => {
    const root = document.documentElement;
    const element = area.current;
    if (!docked || !shown || !element) {
      root.style.removeProperty(TOAST_DOCK_HEIGHT_VAR);
      return;
    }
    const publishHeight = () => root.style.setProperty(TOAST_DOCK_HEIGHT_VAR, `${element.getBoundingClientRect().height}px`);
    publishHeight();
    if (typeof ResizeObserver === "undefined") return () => root.style.removeProperty(TOAST_DOCK_HEIGHT_VAR);
    const observer = new ResizeObserver(publishHeight);
    observer.observe(element);
    return () => {
      observer.disconnect();
      root.style.removeProperty(TOAST_DOCK_HEIGHT_VAR);
    };
  }, [area, docked, shown]);
}

/**
 * The page's one notification area: top right over the page, or, `docked` (the kiosk's touch
 * screens), a strip along the bottom that the frame leaves free, so no notification ever lies
 * over a control the operator must reach or takes its tap.
 */
export function NotificationArea({ docked = false }: { docked?: boolean }) {
  const list = useSyncExternalStore(subscribe, () => entries, () => entries);
  const attentive = useWindowAttentive();
  const area = useRef<HTMLElement>(null);
  const strip = useRef<HTMLOListElement>(null);
  useDockHeight(strip, docked, list.length > 0);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.altKey && event.code === "KeyT") area.current?.focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const placement = docked
    ? "studio-toast-dock"
    : "studio-toast-area fixed right-4 top-4 z-[1000] m-0 flex max-h-[calc(100vh-2rem)] w-[356px] list-none flex-col gap-2 overflow-y-auto p-0";
  return (
    <section ref={area} aria-label="Notifications Alt+T" tabIndex={-1} className="outline-none">
      {list.length > 0 && (
        <ol ref={strip} className={placement} data-docked={docked ? "true" : undefined}>
          {list.map((entry) => (
            <NotificationItem key={entry.id} entry={entry} paused={!attentive} />
          ))}
        </ol>
      )}
    </section>
  );
}
