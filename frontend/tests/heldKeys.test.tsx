// The desktop's held keys as the core sees them: renewed at a steady pace while held, let go
// when the page or the studio stood still, and a press that waited out a hang drives nothing.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KEY_RENEW_MS, useKeyForwarding } from "../shared/remoteControl/useKeyForwarding";
import { installFakeCore, type FakeCore } from "./support/fakeCore";

// A key event whose own time lies `ageMs` before its handling.
function key(type: "keydown" | "keyup", name: string, ageMs = 0) {
  const event = new KeyboardEvent(type, { key: name, bubbles: true, cancelable: true });
  Object.defineProperty(event, "timeStamp", { value: performance.now() - ageMs });
  act(() => {
    window.dispatchEvent(event);
  });
}

describe("held keys on the desktop", () => {
  let core: FakeCore;
  let answerAfterMs = 0;
  const sets = () => core.callsOf("set_remote_teleop_keys").map((a) => a?.keys);
  const stamps = () => core.callsOf("set_remote_teleop_keys").map((a) => a?.sentAtMs as number);
  const settle = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  beforeEach(() => {
    vi.useFakeTimers();
    answerAfterMs = 0;
    core = installFakeCore({
      // A studio that stood still answers this long after the set was made.
      set_remote_teleop_keys: () => {
        if (answerAfterMs > 0) vi.setSystemTime(Date.now() + answerAfterMs);
        return null;
      },
    });
    renderHook(() => useKeyForwarding(true, "arm"));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("renews the held set at a steady pace, each renewal stamped anew, and stops once nothing is held", async () => {
    const start = Date.now();
    key("keydown", "w");
    await settle(4 * KEY_RENEW_MS);
    key("keydown", "a");
    await settle(KEY_RENEW_MS);
    expect(sets()).toEqual([["w"], ["w"], ["w"], ["w"], ["w"], ["w", "a"], ["w", "a"]]);
    expect(stamps().map((t) => t - start)).toEqual([0, 250, 500, 750, 1000, 1000, 1250]);
    key("keyup", "w");
    key("keyup", "a");
    await settle(5 * KEY_RENEW_MS);
    expect(sets().slice(7)).toEqual([["a"], []]);
  });

  it.each([
    ["the page's timers stood still", async () => {
      vi.setSystemTime(Date.now() + 5000);
      await settle(KEY_RENEW_MS);
    }],
    ["the studio answered a renewal late", async () => {
      answerAfterMs = 5000;
      await settle(KEY_RENEW_MS);
    }],
  ])("lets go when %s, and a key drives again only once pressed again", async (_name, standStill) => {
    key("keydown", "w");
    await settle(0);
    await standStill();
    answerAfterMs = 0;
    await settle(0);
    expect(sets().at(-1)).toEqual([]);
    const letGo = sets().length;
    // A press the page was handed late is no new press; nothing is renewed meanwhile.
    key("keydown", "w", 1500);
    await settle(4 * KEY_RENEW_MS);
    expect(sets().length).toBe(letGo);
    key("keydown", "w");
    await settle(0);
    expect(sets().slice(letGo)).toEqual([["w"]]);
  });

  it.each([
    ["a press taken while the page stood still drives nothing", [["keydown", "w", 1500]], []],
    ["a press of the moment drives", [["keydown", "w", 200]], [["w"]]],
    ["a release applies however late it is handled", [["keydown", "w", 0], ["keyup", "w", 5000]], [["w"], []]],
    ["a press after the hang's one still adds", [["keydown", "w", 0], ["keydown", "a", 3000], ["keydown", "d", 0]],
      [["w"], ["w", "d"]]],
  ] as const)("%s", async (_name, events, expected) => {
    for (const [type, name, age] of events) key(type, name, age);
    await settle(0);
    expect(sets()).toEqual(expected);
  });
});
