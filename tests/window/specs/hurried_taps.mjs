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
    s.textContent = '[data-notification], .studio-toast-area { pointer-events: none !important; }';
    document.head.appendChild(s); return true;`);
  const origin = await viewportOrigin(studio, display);
  const burst = async (label, gaps = []) => {
    const b = await button(label);
    // Scrolled at once, and read once drawn there: a tap meant for it lands on it.
    const placed = await studio.page(`const b = args[0];
      b.scrollIntoView({ block: 'center', behavior: 'instant' });
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const r = b.getBoundingClientRect();
      const [x, y] = [r.left + r.width / 3, r.top + r.height / 2];
      return [x, y, b.contains(document.elementFromPoint(x, y))];`, b);
    assert.ok(placed.ok, `${label} placed for the tap: ${JSON.stringify(placed)}`);
    const [x, y, hit] = placed.ok;
    assert.ok(hit, `${label} is what lies at the point to tap`);
    const made = tapDisplay(display, Math.round(origin.x + x), Math.round(origin.y + y), gaps);
    // A stalled machine makes a slower finger than the case is about: say so, not a wrong result.
    assert.ok(made.every((gap) => gap < STOP_COOLDOWN_MS), `the taps on ${label} came ${made.join(', ')} ms apart, not the ${gaps.join(', ')} ms asked`);
    return made;
  };
  return { burst, origin };
}

// Two and three taps, 100-400 ms apart: the bursts every Stop is tapped with.
export const STOP_BURSTS = [[300], [100, 400], [200, 200]];
