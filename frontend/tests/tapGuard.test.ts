// The page's rule for taps, on a clock the test moves: a tap is judged by when it was made.
import { describe, expect, it, vi } from "vitest";
import { STOP_COOLDOWN_MS, StopCooldown, tapMayStop, tapTime, type TapMarks } from "../shared/tapGuard";

type Step = ["stop" | "stop-ended", number] | ["act", number, boolean];

describe("the cooldown after a stop", () => {
  const CASES: { name: string; steps: Step[] }[] = [
    { name: "no stop yet: a start goes on", steps: [["act", 5, true]] },
    {
      name: "taps 100-400 ms after a stop tap take nothing, the cooldown's end does",
      steps: [["stop", 1000], ["act", 1100, false], ["stop", 1300], ["act", 1700, false], ["act", 2600, true]],
    },
    {
      name: "a refused tap renews it: three taps 400 ms apart start nothing",
      steps: [["stop", 1000], ["act", 1400, false], ["act", 1800, false], ["act", 2200, false], ["act", 3000, true]],
    },
    {
      name: "a stop that ended late counts from its end",
      steps: [["stop", 1000], ["stop-ended", 1900], ["act", 2600, false], ["act", 3400, true]],
    },
    {
      name: "a tap made before the stop ended but seen after it is judged by when it was made",
      steps: [["stop", 1000], ["stop-ended", 1500], ["act", 1400, false]],
    },
    { name: "a deliberate start a second after the stop goes on", steps: [["stop", 1000], ["act", 2000, true]] },
    { name: "the cooldown's last moment still refuses", steps: [["stop", 1000], ["act", 1000 + STOP_COOLDOWN_MS - 1, false]] },
  ];
  it.each(CASES)("$name", ({ steps }) => {
    const cooldown = new StopCooldown();
    const seen = steps.map((step) => {
      if (step[0] !== "act") {
        cooldown.stopped(step[1]);
        return step;
      }
      return ["act", step[1], cooldown.mayAct(step[1])];
    });
    expect(seen).toEqual(steps);
  });
});

describe("the second tap of a start", () => {
  // Taps on the stop after a start tapped at 1000 (0: a run this page did not start).
  const CASES: { name: string; startTapAt: number; taps: [number, boolean][] }[] = [
    { name: "a double tap's second is swallowed once, the next tap stops", startTapAt: 1000, taps: [[1250, false], [1300, true]] },
    { name: "a tap past the double tap's span stops", startTapAt: 1000, taps: [[1450, true]] },
    { name: "taps 500-790 ms after the start are the operator's stops", startTapAt: 1000, taps: [[1500, true], [1790, true]] },
    { name: "a run found after a reload: every tap stops", startTapAt: 0, taps: [[10, true], [20, true]] },
  ];
  it.each(CASES)("$name", ({ startTapAt, taps }) => {
    const marks: TapMarks = { startTapAt, secondTaken: false };
    expect(taps.map(([at]) => [at, tapMayStop(at, marks)])).toEqual(taps);
  });
});

describe("when a tap was made", () => {
  // The guard's clock reads 1_700_000_100_000; the page's high-resolution clock 6000.
  it.each([
    { name: "an engine's high-resolution time: a tap that waited 700 ms in the queue", stamp: 5300, made: 1_700_000_099_300 },
    { name: "a test DOM's wall-clock time", stamp: 1_700_000_099_500, made: 1_700_000_099_500 },
    { name: "no time on the event: now", stamp: 0, made: 1_700_000_100_000 },
  ])("$name", ({ stamp, made }) => {
    vi.spyOn(Date, "now").mockReturnValue(1_700_000_100_000);
    vi.spyOn(performance, "now").mockReturnValue(6000);
    expect(tapTime({ timeStamp: stamp })).toBe(made);
  });
});
