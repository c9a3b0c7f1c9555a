// One subscription per kiosk event for the life of the application; pages add and remove
// handlers instead of subscribing themselves, so a quick page change never misses an event.
import { isInShell, listen, type UnlistenFn } from "../../../shared/bridge";

export interface HostStartPayload {
  nickname?: string;
  message?: string;
  pid?: number;
}
export interface HostStopPayload {
  nickname?: string;
  message?: string;
  exit_code?: number | null;
  pid?: number;
}
export interface HostStopErrorPayload {
  nickname?: string;
  error?: string;
}
export interface ManualDriveShutdownPayload {
  nickname?: string;
  message?: string;
  exit_code?: number | null;
}

/** The core's word on a run of the arms ("robot-operation"), as the kiosk reads it. */
export interface KioskOperationPayload {
  robot?: string;
  kind?: string;
  phase?: string;
  end?: { how?: string; exitCode?: number | null; message?: string | null } | null;
}

type Handler<T> = (payload: T) => void;

class KioskEventHub {
  readonly startSuccess = new Set<Handler<HostStartPayload>>();
  readonly stopSuccess = new Set<Handler<HostStopPayload>>();
  readonly stopError = new Set<Handler<HostStopErrorPayload>>();
  readonly manualDriveShutdown = new Set<Handler<ManualDriveShutdownPayload>>();
  readonly hostLog = new Set<Handler<string>>();
  readonly operation = new Set<Handler<KioskOperationPayload>>();
  unlisteners: UnlistenFn[] = [];
  private subscribed = false;

  /** Drops the subscriptions, so the next handler subscribes again (a new shell in tests). */
  reset(): void {
    for (const off of this.unlisteners) off();
    this.unlisteners = [];
    this.subscribed = false;
  }

  subscribe(): void {
    if (this.subscribed || !isInShell()) return;
    this.subscribed = true;
    const fan = <T,>(set: Set<Handler<T>>) => (payload: T) => {
      for (const handler of [...set]) handler(payload);
    };
    Promise.all([
      listen<HostStartPayload>("kiosk-host-start-success", (e) => fan(this.startSuccess)(e.payload ?? {})),
      listen<HostStopPayload>("kiosk-host-stop-success", (e) => fan(this.stopSuccess)(e.payload ?? {})),
      listen<HostStopErrorPayload>("kiosk-host-stop-error", (e) => fan(this.stopError)(e.payload ?? {})),
      listen<ManualDriveShutdownPayload>("kiosk-manual-drive-shutdown", (e) => fan(this.manualDriveShutdown)(e.payload ?? {})),
      listen<unknown>("kiosk-host-log", (e) =>
        fan(this.hostLog)(typeof e.payload === "string" ? e.payload : JSON.stringify(e.payload))),
      listen<KioskOperationPayload>("robot-operation", (e) => fan(this.operation)(e.payload ?? {})),
    ])
      .then((fns) => {
        this.unlisteners = fns;
      })
      .catch((error) => console.error("Failed to setup kiosk event listeners:", error));
  }
}

export const kioskEventHub = new KioskEventHub();

function add<T>(set: Set<Handler<T>>, handler: Handler<T>): () => void {
  kioskEventHub.subscribe();
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}

export const listenStartRobot = (h: Handler<HostStartPayload>) => add(kioskEventHub.startSuccess, h);
export const listenStopRobot = (h: Handler<HostStopPayload>) => add(kioskEventHub.stopSuccess, h);
export const listenStopRobotError = (h: Handler<HostStopErrorPayload>) => add(kioskEventHub.stopError, h);
export const listenManualDriveShutdown = (h: Handler<ManualDriveShutdownPayload>) => add(kioskEventHub.manualDriveShutdown, h);
export const listenHostLog = (h: Handler<string>) => add(kioskEventHub.hostLog, h);
export const listenOperation = (h: Handler<KioskOperationPayload>) => add(kioskEventHub.operation, h);

// Subscribed when the page's code first loads.
kioskEventHub.subscribe();
