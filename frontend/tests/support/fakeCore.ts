import type { StudioShell } from "../../shared/bridge";

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeCore {
  /** Every command call in order, with its argument object as sent. */
  calls: { cmd: string; args: Record<string, unknown> | undefined }[];
  commands: Map<string, Handler>;
  listeners: Map<string, Set<(payload: unknown) => void>>;
  /** Events whose subscription the fake shell refuses. */
  refuseListen: Set<string>;
  emitted: { event: string; payload: unknown }[];
  on(cmd: string, handler: Handler): FakeCore;
  deliver(event: string, payload: unknown): void;
  callsOf(cmd: string): (Record<string, unknown> | undefined)[];
}

/**
 * A command that is not (yet) registered answers as the real shell does, with the name as
 * sent: "command get_app_mode not found", "command plugin:updater|check not found".
 */
export const notFoundError = (cmd: string) => `command ${cmd} not found`;

/**
 * Puts a fake core behind the same global the shell installs, so the real bridge runs.
 * Handlers return a value, or throw a string to make the call fail with that core error.
 */
export function installFakeCore(handlers: Record<string, Handler> = {}): FakeCore {
  const core: FakeCore = {
    calls: [],
    commands: new Map(Object.entries(handlers)),
    listeners: new Map(),
    refuseListen: new Set(),
    emitted: [],
    on(cmd, handler) {
      core.commands.set(cmd, handler);
      return core;
    },
    deliver(event, payload) {
      for (const listener of [...(core.listeners.get(event) ?? [])]) listener(payload);
    },
    callsOf(cmd) {
      return core.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
    },
  };
  const shell: StudioShell = {
    async invoke(cmd, args) {
      core.calls.push({ cmd, args });
      const handler = core.commands.get(cmd);
      if (!handler) throw notFoundError(cmd);
      return await handler(args);
    },
    async listen(event, handler) {
      if (core.refuseListen.has(event)) throw `event.listen not allowed for ${event}`;
      let set = core.listeners.get(event);
      if (!set) core.listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    emit(event, payload) {
      core.emitted.push({ event, payload });
      core.deliver(event, payload);
    },
  };
  window.__STUDIO__ = shell;
  return core;
}

export function removeFakeCore(): void {
  delete window.__STUDIO__;
}

export function listenerCount(core: FakeCore, event: string): number {
  return core.listeners.get(event)?.size ?? 0;
}
