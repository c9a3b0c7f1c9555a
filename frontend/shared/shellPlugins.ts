// The shell's plugin commands the desktop pages use besides events and the opener: native
// dialogs, process restart, the application's version, the self-updater and child windows.
// Like bridge.ts, these are thin wrappers over `invoke`, so a fake core can stand behind them.
import { invoke, listen, type UnlistenFn } from "./bridge";

export type MessageKind = "info" | "warning" | "error";

export function showMessage(message: string, options: { title?: string; kind?: MessageKind } = {}): Promise<void> {
  return invoke<void>("plugin:dialog|message", { message, title: options.title, kind: options.kind ?? "info" });
}

export async function askConfirm(message: string, options: { title?: string } = {}): Promise<boolean> {
  return (await invoke<boolean>("plugin:dialog|confirm", { message, title: options.title })) === true;
}

export function restartApp(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

export function getAppVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

// ---- self-updater ----

export interface UpdaterRelease {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown> | null;
}

export type UpdaterDownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: Record<string, never> };

export async function checkForUpdate(): Promise<UpdaterRelease | null> {
  const release = await invoke<UpdaterRelease | null>("plugin:updater|check");
  return release ?? null;
}

let nextChannel = 1;

/** Downloads, verifies and installs the release the last check found, reporting progress. */
export async function downloadAndInstallUpdate(
  release: UpdaterRelease,
  onEvent: (event: UpdaterDownloadEvent) => void,
): Promise<void> {
  const channel = `updater://download-progress/${Date.now()}-${nextChannel++}`;
  const unlisten = await listen<UpdaterDownloadEvent>(channel, (e) => onEvent(e.payload));
  try {
    await invoke<void>("plugin:updater|download_and_install", { version: release.version, channel });
  } finally {
    unlisten();
  }
}

// ---- windows ----

export const WINDOW_DESTROYED_EVENT = "studio://window-destroyed";

export interface WebviewWindowOptions {
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth?: number;
  minHeight?: number;
  center?: boolean;
  focus?: boolean;
  resizable?: boolean;
  maximizable?: boolean;
  minimizable?: boolean;
  parent?: string;
}

export async function getAllWindowLabels(): Promise<string[]> {
  const labels = await invoke<unknown>("plugin:window|get_all_windows");
  return Array.isArray(labels) ? labels.filter((l): l is string => typeof l === "string") : [];
}

export function closeWindow(label?: string): Promise<void> {
  return invoke<void>("plugin:window|close", label === undefined ? {} : { label });
}

export function hideWindow(label?: string): Promise<void> {
  return invoke<void>("plugin:window|hide", label === undefined ? {} : { label });
}

export function createWebviewWindow(label: string, options: WebviewWindowOptions): Promise<void> {
  return invoke<void>("plugin:webview|create_webview_window", { options: { label, ...options } });
}

/** The label of the window this page runs in ("main" when the shell does not say). */
export function currentWindowLabel(): string {
  if (typeof window === "undefined") return "main";
  const label = (window.__STUDIO__ as { windowLabel?: unknown } | undefined)?.windowLabel;
  return typeof label === "string" ? label : "main";
}

/** Calls `handler` once the window with that label is gone. */
export function onWindowDestroyed(label: string, handler: () => void): Promise<UnlistenFn> {
  return listen<{ label?: string }>(WINDOW_DESTROYED_EVENT, (e) => {
    if (e.payload?.label === label) handler();
  });
}

/** Resolves once the window with that label is gone (or `timeoutMs` passed). */
export async function closeWindowAndWait(label: string, timeoutMs = 2000): Promise<void> {
  let markGone: () => void = () => {};
  const gone = new Promise<void>((resolve) => {
    markGone = resolve;
  });
  const unlisten = await onWindowDestroyed(label, () => markGone());
  try {
    await closeWindow(label);
    await Promise.race([gone, new Promise<void>((resolve) => setTimeout(resolve, timeoutMs))]);
  } finally {
    unlisten();
  }
}
