import { describe, expect, it, vi } from "vitest";
import { emit, invoke, isInShell, listen, once, SHELL_MISSING_ERROR, type StudioShell } from "../shared/bridge";
import { filterLogs, formatSetupInvokeError, messageOrFixed, messageOrText, UNKNOWN_SETUP_ERROR } from "../shared/errors";
import { installFakeCore, listenerCount } from "./support/fakeCore";

describe("invoke", () => {
  it("sends the command name with its camelCase argument object, and no object when there is none", async () => {
    const core = installFakeCore({ save_thing: () => ({ ok: true }), get_app_mode: () => true });
    await expect(invoke("save_thing", { repoId: "a/b", config: { remote_ip: "127.0.0.1" } })).resolves.toEqual({ ok: true });
    await invoke("get_app_mode");
    expect(core.calls).toEqual([
      { cmd: "save_thing", args: { repoId: "a/b", config: { remote_ip: "127.0.0.1" } } },
      { cmd: "get_app_mode", args: undefined },
    ]);
  });

  // However the shell's transport wraps a failure, pages receive the core's text itself.
  it.each([
    ["a plain text", "Failed to read log dir: gone"],
    ["an Error", new Error("Failed to read log dir: gone")],
    ["an object with a message", { message: "Failed to read log dir: gone" }],
  ])("rejects with the plain error text when the shell rejects with %s", async (_kind, rejection) => {
    const shell: StudioShell = { invoke: () => Promise.reject(rejection), listen: async () => () => {}, emit() {} };
    window.__STUDIO__ = shell;
    await expect(invoke("get_log_tail_all")).rejects.toBe("Failed to read log dir: gone");
  });

  it("answers a command the core does not know with the core's error, not a crash", async () => {
    installFakeCore();
    await expect(invoke("kiosk_update_check")).rejects.toBe("command kiosk_update_check not found");
  });

  it("fails with an error object outside the shell", async () => {
    expect(isInShell()).toBe(false);
    await expect(invoke("get_app_mode")).rejects.toThrow(SHELL_MISSING_ERROR);
    await expect(listen("x", () => {})).rejects.toThrow(SHELL_MISSING_ERROR);
  });
});

describe("events", () => {
  it("hands each delivery to the handler as a record carrying the payload, until unsubscribed", async () => {
    const core = installFakeCore();
    const seen: unknown[] = [];
    const unlisten = await listen<string>("teleop-log", (event) => seen.push(event));
    core.deliver("teleop-log", "[arm] Teleop ready: control loop is running.");
    unlisten();
    core.deliver("teleop-log", "[arm] later");
    expect(seen).toEqual([{ event: "teleop-log", payload: "[arm] Teleop ready: control loop is running." }]);
    expect(listenerCount(core, "teleop-log")).toBe(0);
  });

  it("ends a once-subscription after its first delivery", async () => {
    const core = installFakeCore();
    const handler = vi.fn();
    await once("desktop-oauth-result", handler);
    core.deliver("desktop-oauth-result", { ok: 1 });
    core.deliver("desktop-oauth-result", { ok: 2 });
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0][0].payload).toEqual({ ok: 1 });
    expect(listenerCount(core, "desktop-oauth-result")).toBe(0);
  });

  it("unsubscribes through the shell when it answers a subscription with an id", async () => {
    const unlisten = vi.fn();
    window.__STUDIO__ = { invoke: async () => null, listen: async () => 41, unlisten, emit() {} };
    const stop = await listen("record-log", () => {});
    stop();
    stop();
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(unlisten).toHaveBeenCalledWith("record-log", 41);
  });

  it("emits to every subscriber", async () => {
    const core = installFakeCore();
    const handler = vi.fn();
    await listen("desktop-oauth-result", handler);
    await emit("desktop-oauth-result", { provider: "github" });
    expect(core.emitted).toEqual([{ event: "desktop-oauth-result", payload: { provider: "github" } }]);
    expect(handler).toHaveBeenCalledWith({ event: "desktop-oauth-result", payload: { provider: "github" } });
  });
});

describe("error texts", () => {
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;

  it.each<[string, unknown, string]>([
    ["a core text", "Setup task failed: boom", "Setup task failed: boom"],
    ["an Error", new Error("uv missing"), "uv missing"],
    ["an object with a text message", { message: "from message", error: "from error" }, "from message"],
    ["an object with only a text error", { error: "from error", message: 3 }, "from error"],
    ["any other object", { code: 7 }, '{\n  "code": 7\n}'],
    ["an object that cannot be written", cyclic, UNKNOWN_SETUP_ERROR],
    ["a number", 42, UNKNOWN_SETUP_ERROR],
    ["null", null, UNKNOWN_SETUP_ERROR],
  ])("formatSetupInvokeError of %s", (_case, error, expected) => {
    expect(formatSetupInvokeError(error)).toBe(expected);
  });

  it("message-or-text shows the core's own text, message-or-fixed the page's text", () => {
    expect(messageOrText("Failed to add robot: duplicate")).toBe("Failed to add robot: duplicate");
    expect(messageOrText(new Error("local fault"))).toBe("local fault");
    expect(messageOrFixed("Failed to add robot: duplicate", "Failed to add LAN robot.")).toBe("Failed to add LAN robot.");
    expect(messageOrFixed(new Error("local fault"), "Failed to add LAN robot.")).toBe("local fault");
  });

  it("filterLogs keeps the non-blank lines in order", () => {
    expect(filterLogs(["one", "", "  ", "\t", "two"])).toEqual(["one", "two"]);
  });
});
