import { afterEach, describe, expect, it, vi } from "vitest";
import { formatLogMessage, initFrontendLogger, stopFrontendLoggerForTesting } from "../shared/logger";
import { installFakeCore, type FakeCore } from "./support/fakeCore";

afterEach(() => {
  stopFrontendLoggerForTesting();
});

/** Starts forwarding into a fake core, with the console's own output silenced. */
function forwarding(): FakeCore {
  for (const level of ["log", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  const core = installFakeCore({ write_frontend_log: () => null });
  initFrontendLogger();
  return core;
}

const sent = (core: FakeCore) => core.callsOf("write_frontend_log");

describe("forwarded console output", () => {
  it("sends each console call once at its level, even when started twice", () => {
    const core = forwarding();
    initFrontendLogger();
    console.log("robot", 3, { ok: true });
    console.info("hello");
    console.warn("careful");
    console.error("broken");
    expect(sent(core)).toEqual([
      { level: "log", message: 'robot 3 {"ok":true}' },
      { level: "info", message: "hello" },
      { level: "warn", message: "careful" },
      { level: "error", message: "broken" },
    ]);
  });

  it("keeps every entry on one line of the log", () => {
    const failure = new TypeError("bad value");
    failure.stack = "TypeError: bad value\n    at load (page.js:1:2)\r\n    at run (page.js:3:4)";
    const message = formatLogMessage(["first\nsecond\rthird", failure])!;
    expect(message).not.toMatch(/[\r\n\u2028\u2029]/);
    expect(message).toBe(
      "first\\nsecond\\rthird TypeError: bad value\\nTypeError: bad value\\n    at load (page.js:1:2)\\r\\n    at run (page.js:3:4)",
    );
    expect(formatLogMessage(["a\u2028b"])).toBe("a\\nb");
  });

  it.each<[string, unknown[], string | null]>([
    ["no arguments", [], null],
    ["only an empty text", [""], null],
    ["a long text", ["x".repeat(5000)], `${"x".repeat(4000)}...`],
    ["a value JSON cannot write", [10n], "10"],
  ])("%s", (_case, args, expected) => {
    expect(formatLogMessage(args)).toBe(expected);
  });

  it("forwards uncaught errors and unhandled rejections", () => {
    const core = forwarding();
    const failure = new Error("boom");
    failure.stack = "Error: boom";
    window.dispatchEvent(new ErrorEvent("error", { message: "Uncaught Error: boom", filename: "/static/index.js", lineno: 3, colno: 9, error: failure }));
    const rejection = new Event("unhandledrejection") as PromiseRejectionEvent;
    Object.assign(rejection, { reason: "Failed to read log dir: gone" });
    window.dispatchEvent(rejection);
    expect(sent(core)).toEqual([
      { level: "error", message: "window.error Uncaught Error: boom /static/index.js:3:9 Error: boom\\nError: boom" },
      { level: "error", message: "unhandledrejection Failed to read log dir: gone" },
    ]);
  });

  it("ignores a failing log command without writing to the console about it", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const core = installFakeCore({
      write_frontend_log: () => {
        throw "Failed to create log dir: read-only";
      },
    });
    initFrontendLogger();
    console.error("once");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent(core)).toHaveLength(1);
    expect(error).toHaveBeenCalledTimes(1);
  });

  it("stays off outside the shell", () => {
    const original = console.log;
    initFrontendLogger();
    expect(console.log).toBe(original);
  });
});
