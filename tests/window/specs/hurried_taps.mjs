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
// takes a tap here: the taps are about what lies under it. The first tap is checked to have
// landed on the button.
export async function screenTaps(studio, display, button) {
  await studio.run(`const s = document.createElement('style');
    s.textContent = ['[data-notification]', '.studio-toast-area', '.studio-toast-dock'].map((t) => t + ', ' + t + ' *').join(', ')
      + ' { pointer-events: none !important; }';
    document.head.appendChild(s);
    // Where the first press after each placing landed.
    document.addEventListener('pointerdown', (event) => {
      const tap = window.__screenTap;
      if (!tap || tap.press) return;
      const on = tap.button.contains(event.target) || event.target.closest?.('button')?.textContent.trim() === tap.label;
      tap.press = { on, there: event.target.outerHTML.slice(0, 160) };
    }, true);
    return true;`);
  const origin = await viewportOrigin(studio, display);
  const burst = async (label, gaps = []) => {
    // The kiosk's notifications lie in a strip the frame leaves free: when the last one goes, the
    // frame grows back and content scrolled to its end slides down under the finger.
    await studio.waitFor(() => studio.run(`return !document.querySelector('.studio-toast-dock')`), 30000,
      `the notifications along the bottom gone before tapping ${label}`);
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
      window.__screenTap = { button: b, label: args[1], press: null };
      return [x, y, b.contains(there), there?.outerHTML.slice(0, 160) ?? null];`, b, label);
    assert.ok(placed.ok, `${label} placed for the tap: ${JSON.stringify(placed)}`);
    const [x, y, hit, there] = placed.ok;
    assert.ok(hit, `${label} is what lies at (${Math.round(x)}, ${Math.round(y)}) to tap, not ${there}`);
    const made = tapDisplay(display, Math.round(origin.x + x), Math.round(origin.y + y), gaps);
    const press = await studio.waitFor(() => studio.run('return window.__screenTap?.press ?? null'), 30000, `the press of the tap on ${label}`);
    assert.ok(press.on, `the tap on ${label} landed on ${press.there}: the page moved it between placing and tapping`);
    // A stalled machine makes a slower finger than the case is about: say so, not a wrong result.
    assert.ok(made.every((gap) => gap < STOP_COOLDOWN_MS), `the taps on ${label} came ${made.join(', ')} ms apart, not the ${gaps.join(', ')} ms asked`);
    return made;
  };
  return { burst, origin };
}

// Two and three taps, 100-400 ms apart: the bursts every Stop is tapped with.
export const STOP_BURSTS = [[300], [100, 400], [200, 200]];
