// The one module that touches the shell's script interface. Everything else calls these
// wrappers, so tests can put a fake core behind `window.__STUDIO__` and exercise the same code.

export type UnlistenFn = () => void;

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: ShellEvent<T>) => void;

/** What the native shell installs on the window before any page script runs. */
export interface StudioShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn | number | string>;
  unlisten?(event: string, id: number | string): unknown;
  emit(event: string, payload?: unknown): unknown;
}

declare global {
  interface Window {
    __STUDIO__?: StudioShell;
  }
}

export const SHELL_MISSING_ERROR = "The application shell is not available.";

function currentShell(): StudioShell | undefined {
  if (typeof window === "undefined") return undefined;
  return window.__STUDIO__;
}

/** True when the page runs inside the application window. */
export function isInShell(): boolean {
  return currentShell() !== undefined;
}

/**
 * Invokes a core command. The promise rejects with the core's error text as a plain string;
 * outside the shell it rejects with an Error, like any fault of the frontend's own.
 */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const shell = currentShell();
  if (!shell) throw new Error(SHELL_MISSING_ERROR);
  try {
    return (await (args === undefined ? shell.invoke(cmd) : shell.invoke(cmd, args))) as T;
  } catch (error) {
    throw normaliseShellError(error);
  }
}

// The shell hands back the core's message as text; a transport that wraps it in an Error or
// an object with a message is unwrapped so every page sees the same plain string.
function normaliseShellError(error: unknown): unknown {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return error;
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const shell = currentShell();
  if (!shell) throw new Error(SHELL_MISSING_ERROR);
  const handle = await shell.listen(event, (payload) => handler({ event, payload: payload as T }));
  if (typeof handle === "function") return handle as UnlistenFn;
  let done = false;
  return () => {
    if (done) return;
    done = true;
    shell.unlisten?.(event, handle);
  };
}

/** Like `listen`, but the subscription ends itself after the first delivery. */
export async function once<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | null = null;
  let fired = false;
  const stop = () => {
    fired = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
  unlisten = await listen<T>(event, (e) => {
    if (fired) return;
    stop();
    handler(e);
  });
  if (fired) stop();
  return stop;
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  const shell = currentShell();
  if (!shell) throw new Error(SHELL_MISSING_ERROR);
  await shell.emit(event, payload);
}

/** Opens an address with the system's default handler (browser, mail program). */
export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

export function openPath(path: string): Promise<void> {
  return invoke<void>("plugin:opener|open_path", { path });
}
