// One program on the kiosk's arms at a time, as the robot page offers it on the robot's own
// screens: while the host runs, a calibration is not offered and the page says why; while a
// calibration runs, neither the host nor the torque release is; and the calibration keeps its
// run when the view changes. Each state at each size leaves a screenshot among the artefacts.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, fakeKioskRobot, kioskHost, kioskUv, screen, sleep } from '../lib/studio.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const screens = ['1280x800', '800x480'].map(screen);

// The calibration runs until the test lets it finish; every start is counted.
const HOST = kioskHost();
const UV = kioskUv({ calibrate: true, untorque: 'at once' });

const CALIBRATION_BLOCKED = 'Stop the active robot operation before starting a calibration.';
const HOST_BLOCKED = 'Stop the active robot operation before starting the robot host.';
const TORQUE_BLOCKED = 'Stop the active robot operation before starting a torque release.';

// The visible buttons and notes of the page, where they are, and whether anything sticks out
// of the screen or out of its card.
const PAGE_STATE = `
  const main = document.querySelector('.kiosk-mode main');
  const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
  const shown = (e) => e.getClientRects().length > 0;
  const buttons = {};
  for (const b of document.querySelectorAll('button')) {
    if (!shown(b)) continue;
    buttons[b.textContent.trim()] = { disabled: b.disabled, box: box(b) };
  }
  const notes = {};
  for (const id of ['calibration-blocked', 'start-blocked', 'untorque-blocked']) {
    const e = document.querySelector('[data-testid="' + id + '"]');
    if (e && shown(e)) notes[id] = { text: e.textContent.trim(), box: box(e) };
  }
  const wide = [...main.querySelectorAll('*')].filter((e) => shown(e) && e.getBoundingClientRect().right > main.getBoundingClientRect().right + 0.5)
    .map((e) => e.tagName + ' ' + e.textContent.trim().slice(0, 40));
  return { buttons, notes, wide, mainOverflow: main.scrollWidth - main.clientWidth, viewport: [innerWidth, innerHeight] };`;

describe('one program on the kiosk robot\'s arms', { skip: skipWithoutFrontend || (!screens.every((s) => s.display) && 'no 1280x800 and 800x480 displays (run through scripts/test-window.sh)') }, () => {
  let studio;
  const dirs = [];
  after(async () => {
    await studio?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  for (const s of screens) {
    test(`offers only what the core accepts and keeps the calibration's run at ${s.size}`, capturing(() => studio, async () => {
      await studio?.close();
      const { root, home, fake, env } = fakeKioskRobot({ host: HOST, uv: UV });
      dirs.push(root, home);
      studio = await Studio.launch({
        binary: APP,
        kiosk: true,
        home,
        env: { DISPLAY: s.display, ...env },
      });

      const shot = (name) => studio.screenshot(`kiosk-arms-${s.size}-${name}`);
      const state = () => studio.run(PAGE_STATE);
      const page = pageControls(studio, { enabledOnly: true, names: ['text'] });
      const { waitForText, badge, toastsGone } = page;
      const calibrations = () => (existsSync(path.join(fake, 'uv-runs')) ? readFileSync(path.join(fake, 'uv-runs'), 'utf8') : '').split('\n').filter((l) => l.includes('tandrell-calibrate')).length;
      // A button by its label once it shows as `enabled` says; tapped when asked.
      const button = (label, enabled) => studio.waitFor(async () => {
        const b = (await state()).buttons[label];
        return b && b.disabled === !enabled ? b : null;
      }, 20000, `button "${label}" ${enabled ? 'enabled' : 'disabled'}`);
      // Tapped once the page shows it enabled; a notification over it is waited out.
      const tap = (label) => page.clickOn(async () => {
        await button(label, true);
        return page.button(label);
      }, label);
      // A note stands right by the controls it explains: scrolled to, both are on the screen
      // together, and it is inside the page's width.
      const assertNote = async (id, text, near) => {
        await studio.run('document.querySelector(\'[data-testid="\' + arguments[0] + \'"]\')?.scrollIntoView({ block: "center" })', id);
        const st = await state();
        const note = st.notes[id];
        assert.ok(note, `${s.size}: the note "${text}" is shown`);
        assert.equal(note.text, text);
        const onScreen = (b) => b.left >= 0 && b.right <= s.width + 0.5 && b.top >= 64 && b.bottom <= s.height + 0.5;
        assert.ok(onScreen(note.box), `${s.size}: "${text}" on the screen ${JSON.stringify(note.box)}`);
        for (const label of near) assert.ok(onScreen(st.buttons[label].box), `${s.size}: "${label}" on the screen beside its note ${JSON.stringify(st.buttons[label].box)}`);
        const distance = Math.min(...near.map((label) => Math.abs(note.box.top - st.buttons[label].box.bottom)));
        assert.ok(distance < 48, `${s.size}: "${text}" right by its buttons (${distance} px away)`);
        return st;
      };
      const assertFits = (st, where) => {
        assert.deepEqual(st.viewport, [s.width, s.height], `${s.size} ${where}: the window covers the screen`);
        assert.ok(st.mainOverflow <= 0, `${s.size} ${where}: nothing runs out sideways (${st.mainOverflow} px)`);
        assert.deepEqual(st.wide, [], `${s.size} ${where}: nothing sticks out of the page`);
      };

      await studio.navigate(`${ORIGIN}/kiosk/robot/`);
      // The window is sized by the shell once the page is up.
      await studio.waitFor(async () => {
        const v = await studio.run('return [innerWidth, innerHeight]');
        return v[0] === s.width && v[1] === s.height;
      }, 30000, `viewport ${s.size}`);
      await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 30000, 'robot control shown stopped');
      await tap('Start Robot');
      await studio.waitFor(async () => (await badge('Robot Control')) === 'Running', 20000, 'running badge');

      // The host holds the arms: the calibration is shown, not offered.
      await tap('Calibration');
      for (const label of ['Auto calibrate', 'Full Calibrate']) await button(label, false);
      await toastsGone();
      let st = await assertNote('calibration-blocked', CALIBRATION_BLOCKED, ['Auto calibrate', 'Full Calibrate']);
      assertFits(st, 'calibration while the host runs');
      await shot('calibration-while-host-runs');
      await sleep(300);
      assert.equal(calibrations(), 0, 'no calibration beside the host');

      await tap('Back to Control');
      await toastsGone();
      await tap('Stop Robot');
      await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 20000, 'stopped badge');
      await tap('Calibration');
      // No start takes a tap in the moments after a stop (shared/tapGuard.ts).
      await sleep(1000);
      await tap('Full Calibrate');
      await studio.waitFor(async () => calibrations() === 1, 20000, 'the calibration program running');
      await button('Calibrating...', false);

      // The calibration holds the arms: neither the host nor the torque release is offered.
      await tap('Back to Control');
      await button('Start Robot', false);
      await button('Untorque Arms', false);
      await toastsGone();
      st = await assertNote('start-blocked', HOST_BLOCKED, ['Start Robot']);
      assertFits(st, 'control while a calibration runs');
      await shot('control-while-calibrating');
      st = await assertNote('untorque-blocked', TORQUE_BLOCKED, ['Untorque Arms']);
      await shot('torque-release-while-calibrating');

      // Back again: the run is still the one under way, and no second one is offered.
      await tap('Calibration');
      await button('Calibrating...', false);
      await button('Auto calibrate', false);
      st = await studio.waitFor(async () => {
        await studio.run('[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Calibrating...")?.scrollIntoView({ block: "center" })');
        const now = await state();
        const running = now.buttons['Calibrating...'];
        return running && running.box.top >= 64 && running.box.bottom <= s.height ? now : null;
      }, 10000, '"Calibrating..." scrolled onto the screen');
      assert.equal(st.buttons['Full Calibrate'], undefined, `${s.size}: the running mode shows "Calibrating..."`);
      assertFits(st, 'calibration again');
      await shot('calibration-kept-its-run');
      assert.equal(calibrations(), 1, 'one calibration program');

      writeFileSync(path.join(fake, 'calibrate-done'), '');
      await waitForText('Full Calibrate completed successfully!', 30000);
      await button('Start Robot', true);
      assert.equal(calibrations(), 1, 'one calibration program');
    }));
  }
});
