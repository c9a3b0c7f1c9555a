// Real pointer taps (XTest) at one point of the screen, as a hurried finger makes them: what the
// hurried-taps specs share.
import assert from 'node:assert/strict';
import { tapDisplay, viewportOrigin } from '../lib/web_process.mjs';

// The page's own rule (shared/tapGuard.ts): the double tap's span, the cooldown after a stop.
export const SECOND_TAP_MS = 450;
export const STOP_COOLDOWN_MS = 800;
export const SECOND_TAP_TEXT = 'Second tap of the start: tap Stop again to stop';

// Taps on the screen: `burst(label, gaps)` taps the enabled button `label` once, then once more
// after each gap (ms) at the same point, whatever shows there by then. A notification never
// takes a tap here: the taps are about what lies under it.
export async function screenTaps(studio, display, button) {
  await studio.run(`const s = document.createElement('style');
    s.textContent = ['[data-notification]', '.studio-toast-area', '.studio-toast-dock'].map((t) => t + ', ' + t + ' *').join(', ')
      + ' { pointer-events: none !important; }';
    document.head.appendChild(s); return true;`);
  const origin = await viewportOrigin(studio, display);
  const burst = async (label, gaps = []) => {
    const b = await button(label);
    // Scrolled at once, and read once drawn there: a tap meant for it lands on it.
    const placed = await studio.page(`const b = args[0];
      const point = () => {
        const r = b.getBoundingClientRect();
        return [r.left + r.width / 3, r.top + r.height / 2];
      };
      // Until it stands still (a scroll may glide, the page may still be settling), and drawn.
      const settled = async () => {
        const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        for (let last = '', still = 0, deadline = Date.now() + 5000; still < 3 && Date.now() < deadline; ) {
          await frame();
          await new Promise((resolve) => setTimeout(resolve, 60));
          const at = JSON.stringify(b.getBoundingClientRect());
          still = at === last ? still + 1 : 0;
          last = at;
        }
      };
      await settled();
      // Not on the screen, or under the header: brought to the screen's middle.
      if (!b.contains(document.elementFromPoint(...point()))) {
        b.scrollIntoView({ block: 'center' });
        await settled();
      }
      const [x, y] = point();
      const there = document.elementFromPoint(x, y);
      return [x, y, b.contains(there), there?.outerHTML.slice(0, 160) ?? null];`, b);
    assert.ok(placed.ok, `${label} placed for the tap: ${JSON.stringify(placed)}`);
    const [x, y, hit, there] = placed.ok;
    assert.ok(hit, `${label} is what lies at (${Math.round(x)}, ${Math.round(y)}) to tap, not ${there}`);
    const made = tapDisplay(display, Math.round(origin.x + x), Math.round(origin.y + y), gaps);
    // A stalled machine makes a slower finger than the case is about: say so, not a wrong result.
    assert.ok(made.every((gap) => gap < STOP_COOLDOWN_MS), `the taps on ${label} came ${made.join(', ')} ms apart, not the ${gaps.join(', ')} ms asked`);
    return made;
  };
  return { burst, origin };
}

// Two and three taps, 100-400 ms apart: the bursts every Stop is tapped with.
export const STOP_BURSTS = [[300], [100, 400], [200, 200]];
