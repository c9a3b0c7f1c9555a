// The kiosk robot page on the robot's 800x480 screen against the real core: a host that dies by
// itself shows stopped within seconds, a double tap on Start Robot leaves the host running, and
// Untorque Arms can be seen and tapped while notifications show. Each state leaves a screenshot.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, fakeKioskRobot, kioskHost, kioskUv, screen, sleep, withTimeout } from '../lib/studio.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const s = screen('800x480');
// How long after the start tap a tap still counts as its second, and how long after a stop no
// start takes a tap (shared/tapGuard.ts).
const SECOND_TAP_MS = 450;
const STOP_COOLDOWN_MS = 800;

describe('the kiosk robot page at 800x480', { skip: skipWithoutFrontend || (!s.display && 'no 800x480 display (run through scripts/test-window.sh)') }, () => {
  let studio;
  let robot;
  before(async () => {
    robot = fakeKioskRobot({ host: kioskHost({ crashMarker: true }), uv: kioskUv({ untorque: 'at once' }) });
    studio = await Studio.launch({ binary: APP, kiosk: true, home: robot.home, env: { DISPLAY: s.display, ...robot.env } });
    await studio.navigate(`${ORIGIN}/kiosk/robot/`);
    await studio.waitFor(async () => {
      const v = await studio.run('return [innerWidth, innerHeight]');
      return v[0] === s.width && v[1] === s.height;
    }, 30000, `viewport ${s.size}`);
  });
  after(async () => {
    await studio?.close();
    for (const dir of [robot?.root, robot?.home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  const shot = async (name) => {
    await sleep(400);
    return studio.screenshot(`kiosk-runs-${name}`);
  };
  const badge = () => studio.run('return document.querySelector(\'[data-testid="Robot Control-badge"]\')?.textContent ?? null');
  const waitForBadge = (text, ms = 30000) => studio.waitFor(async () => (await badge()) === text, ms, `robot control shown ${text}`);
  const { waitForText, button: shownButton } = pageControls(() => studio, { enabledOnly: true, names: ['text'] });
  // Tapped at once, never after waiting out a notification: the page keeps them off its controls.
  const tap = async (label) => withTimeout((await shownButton(label)).click(), 10000, `tap ${label}`);
  const hostActive = async () => (await studio.invoke('is_kiosk_host_active', { nickname: 'tandrell' })).ok === true;
  // Start Robot does nothing for a moment after a stop: it is tapped until the start shows.
  // A start tapped in the moments after a stop is not taken (shared/tapGuard.ts), and each such
  // tap waits them out again: the first tap comes once they are over.
  const startHost = () => sleep(STOP_COOLDOWN_MS + 200).then(() => studio.waitFor(async () => {
    if ((await badge()) !== 'Stopped') return true;
    const start = await studio.run(`return [...document.querySelectorAll('button')].find((b) => !b.disabled && b.textContent.trim() === 'Start Robot') || null`);
    if (start) await withTimeout(start.click(), 10000, 'tap Start Robot');
    await sleep(STOP_COOLDOWN_MS + 200);
    return false;
  }, 20000, 'the start under way'));
  const stopHost = async () => {
    await sleep(SECOND_TAP_MS + 200);
    await tap('Stop Robot');
    await waitForBadge('Stopped');
    await studio.waitFor(async () => !(await hostActive()), 20000, 'the host gone');
  };

  it('a double tap on Start Robot starts the host and leaves it running', async () => {
    await waitForBadge('Stopped');
    // The second tap lands the moment the first one's Start has turned into Stop Robot, as the
    // second tap of a quick double tap does when the host comes up at once.
    const second = await studio.page(`
      const find = () => [...document.querySelectorAll('button')].find((b) => !b.disabled && b.textContent.trim() === 'Stop Robot');
      const start = [...document.querySelectorAll('button')].find((b) => !b.disabled && b.textContent.trim() === 'Start Robot');
      if (!start) throw new Error('no Start Robot');
      return await new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          const stop = find();
          if (!stop) return;
          observer.disconnect();
          stop.click();
          resolve(document.querySelector('[data-testid="Robot Control-badge"]')?.textContent ?? null);
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        start.click();
      });`);
    // Stop Robot shows from the start tap on, while the host starts.
    assert.ok(['Starting...', 'Running'].includes(second.ok), `the second tap landed on Stop Robot: ${JSON.stringify(second)}`);
    // A stop shows at once as "Stopping..."; the host goes on instead.
    await waitForBadge('Running');
    await shownButton('Stop Robot');
    assert.ok(await hostActive(), 'the host runs after the double tap');
    await shot('double-tap-running');
    await stopHost();
  });

  it('Untorque Arms is on the screen and takes its tap while two notifications show', async () => {
    await waitForBadge('Stopped');
    // The start's two notifications, kept while the window is without focus so that none goes
    // before it is looked at.
    await studio.run('window.dispatchEvent(new Event("blur")); return true;');
    await startHost();
    await waitForBadge('Running');
    await studio.waitFor(() => studio.run('return document.querySelectorAll("[data-notification]").length >= 2'), 20000, 'two notifications');
    // Wherever the page is scrolled, the button at the screen's top or at its foot: no
    // notification lies over it, and a tap on its middle reaches it. The frame makes room for
    // the notifications as they come (a frame later than they show).
    let at = null;
    for (const block of ['start', 'end']) {
      await studio.waitFor(async () => {
        at = await studio.run(`
          const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Untorque Arms' && !x.disabled);
          if (!b) return null;
          b.scrollIntoView({ block: arguments[0] });
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          const toasts = [...document.querySelectorAll('[data-notification]')].map((n) => n.getBoundingClientRect())
            .filter((t) => t.left < r.right && t.right > r.left && t.top < r.bottom && t.bottom > r.top);
          return { block: arguments[0], box: [r.left, r.top, r.right, r.bottom], reached: !!hit && (hit === b || b.contains(hit)), covered: toasts.length };`, block);
        return at && at.reached && at.covered === 0;
      }, 20000, `Untorque Arms scrolled to the screen's ${block}, uncovered and reached by a tap`).catch((error) => {
        throw new Error(`${error.message}: ${JSON.stringify(at)}`);
      });
      await shot(`untorque-with-notifications-${block}`);
      assert.ok(at.box[3] <= s.height + 0.5 && at.box[1] >= 0, `Untorque Arms on the screen ${JSON.stringify(at)}`);
    }
    // A real tap: the driver refuses one that a notification would take.
    await tap('Untorque Arms');
    // Untorque Now takes no tap in its first moments on the screen.
    await sleep(600);
    await tap('Untorque Now');
    const runs = path.join(robot.fake, 'uv-runs');
    await studio.waitFor(() => existsSync(runs) && readFileSync(runs, 'utf8').includes('untorque'), 20000, 'the torque release run');
    await studio.run('window.dispatchEvent(new Event("focus")); return true;');
    await studio.waitFor(() => studio.run('return document.querySelectorAll("[data-notification]").length === 0'), 30000, 'notifications gone');
  });

  it('shows a host that died by itself stopped within seconds, not while the core still looks', async () => {
    await waitForBadge('Stopped');
    writeFileSync(path.join(robot.fake, 'crash'), '');
    await startHost();
    await waitForBadge('Running');
    // The host dies once it is seen up; the page says so within a few seconds of that.
    writeFileSync(path.join(robot.fake, 'crash-now'), '');
    await waitForBadge('Stopped', 10000);
    await waitForText('Start Robot');
    await shot('host-died');
    assert.equal(await hostActive(), false, 'the core reports the host gone');
    rmSync(path.join(robot.fake, 'crash'));
    rmSync(path.join(robot.fake, 'crash-now'));
  });
});
