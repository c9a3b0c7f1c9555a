import { useEffect, useState, type CSSProperties, type MouseEvent, type ReactNode } from "react";
import { toast, Toaster, type ExternalToast } from "sonner";
import { X } from "lucide-react";

export type NotificationKind = "info" | "success" | "error" | "warning";

export const TOAST_KIND_COLOURS: Record<NotificationKind, string> = {
  info: "oklch(70% 0.15 240)",
  success: "oklch(70% 0.14 150)",
  error: "oklch(60% 0.20 25)",
  warning: "oklch(82% 0.19 86)",
};

export const SHARED_TOAST_DURATION_MS = 3000;
export const DEFAULT_TOAST_DURATION_MS = 5000;

function sharedStyle(kind: NotificationKind): ExternalToast {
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

export const toastInfoDefaults: ExternalToast = sharedStyle("info");
export const toastSuccessDefaults: ExternalToast = sharedStyle("success");
export const toastErrorDefaults: ExternalToast = sharedStyle("error");
export const toastWarningDefaults: ExternalToast = sharedStyle("warning");

/** Added to a notification's class names: a click on it does not close it. */
export const STICKY_TOAST_CLASS = "studio-toast-sticky";

let nextToastId = 1;

/**
 * Raises a notification. Each one gets its own id, written to the element as its test id, so
 * that a click anywhere on it can close it; the bar along its foot shows the time left.
 */
export function notify(kind: NotificationKind, content: ReactNode, options: ExternalToast = {}): string {
  const id = options.id !== undefined ? String(options.id) : `studio-toast-${nextToastId++}`;
  const duration = options.duration ?? DEFAULT_TOAST_DURATION_MS;
  const body = (
    <>
      {content}
      <span
        aria-hidden="true"
        className="studio-toast-progress"
        style={{ animationDuration: `${duration}ms` }}
      />
    </>
  );
  toast[kind](body, { ...options, id, testId: id, duration });
  return id;
}

function closeOnClick(event: MouseEvent<HTMLDivElement>) {
  const target = event.target as HTMLElement | null;
  if (!target || target.closest("button")) return;
  const item = target.closest<HTMLElement>("[data-sonner-toast]");
  // A notification that carries its own action stays until its time is up.
  if (item?.classList.contains(STICKY_TOAST_CLASS)) return;
  const id = item?.dataset.testid;
  if (id) toast.dismiss(id);
}

/** The page's one notification area (top right), with the shared close button. */
export function NotificationArea() {
  // The area reads the document when it renders, so it appears once the page runs.
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  if (!mounted) return null;
  return (
    <div onClick={closeOnClick}>
      <Toaster
        position="top-right"
        theme="light"
        closeButton
        duration={DEFAULT_TOAST_DURATION_MS}
        customAriaLabel="Notifications Alt+T"
        hotkey={["altKey", "KeyT"]}
        swipeDirections={["left", "right"]}
        icons={{ close: <X className="h-4 w-4 text-white hover:text-slate-300" aria-hidden="true" /> }}
        toastOptions={{ classNames: { closeButton: "studio-toast-close" } }}
      />
    </div>
  );
}
