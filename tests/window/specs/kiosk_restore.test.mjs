// The kiosk robot page shows what runs on the arms whatever the page was doing when it was left
// or loaded again: a torque release after a trip Home and back (and while it stops a host that
// drives by hand), a calibration after a reload. It offers nothing the core would refuse, and a
// start the core refuses anyway says why. The fake programs wait on files the test writes, so
// the test decides when each run ends. Manual control left running by a reloaded page is shown
// running, with nothing held, and stops from there. Each state at each size leaves a screenshot.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, fakeKioskRobot, isRunning, kioskHost, kioskUv, screen, sleep, withTimeout } from '../lib/studio.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const flowScreens = ['1280x800', '800x480'].map(screen);
const headerScreens = ['800x480', '1024x600'].map(screen);

// The calibration and the torque release run until the test writes their file; every run is
// counted. The manual-drive bridge is a loopback UDP listener on the port the core chose.
const HOST = kioskHost();
const UV = kioskUv({ manualDrive: true, calibrate: true, untorque: 'waits' });

const HOST_BLOCKED = 'Stop the active robot operation before starting the robot host.';
const TORQUE_BLOCKED = 'Stop the active robot operation before starting a torque release.';
const CALIBRATION_BLOCKED = 'Stop the active robot operation before starting a calibration.';
// Two host polls (3 s apart) and many reads of the arms fall in this window.
const SAMPLE_MS = 7000;

// The visible buttons, notes and badges of the page.
const PAGE_STATE = `
  const shown = (e) => e.getClientRects().length > 0;
  const buttons = {};
  for (const b of document.querySelectorAll('button')) {
    if (!shown(b)) continue;
    const label = b.textContent.trim();
    (buttons[label] ??= []).push({ disabled: b.disabled });
  }
  const notes = {};
  for (const id of ['calibration-blocked', 'start-blocked', 'untorque-blocked']) {
    const e = document.querySelector('[data-testid="' + id + '"]');
    if (e && shown(e)) notes[id] = e.textContent.trim();
  }
  const badge = (id) => document.querySelector('[data-testid="' + id + '"]')?.textContent ?? null;
  return { buttons, notes, host: badge('Robot Control-badge'), torque: badge('Arm Torque-badge'), path: location.pathname };`;

// Whether each header label stands on one line with its icon at its size, and where the header
// buttons and the notifications are.
const LAYOUT_STATE = `
  // The text's own line boxes (an icon beside it sits at another height).
  const lines = (e) => {
    const tops = new Set();
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    return tops.size;
  };
  const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
  const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.getClientRects().length > 0 && e.textContent.trim() === text);
  const labels = {};
  for (const [name, selector] of [['Robot Logs', 'span'], ['Calibration Debug Logs', 'p'], ['Clear Logs', 'button']]) {
    const e = byText(selector, name);
    if (!e) continue;
    const icon = e.querySelector('svg');
    labels[name] = { lines: lines(e), height: box(e).height, icon: icon ? box(icon) : null };
  }
  const robotLogsIcon = byText('span', 'Robot Logs')?.parentElement.querySelector('svg');
  if (robotLogsIcon && labels['Robot Logs']) labels['Robot Logs'].icon = box(robotLogsIcon);
  const controls = {};
  const battery = document.querySelector('[data-testid="kiosk-battery-button"]');
  if (battery) controls.battery = box(battery);
  const wifi = document.querySelector('button[title="WiFi Settings"]');
  if (wifi) controls.wifi = box(wifi);
  const toggle = byText('button', 'Calibration') ?? byText('button', 'Back to Control');
  if (toggle) controls.toggle = box(toggle);
  const toasts = [...document.querySelectorAll('[data-notification]')].map(box);
  return { labels, controls, toasts };`;

const fakeRobot = () => fakeKioskRobot({ host: HOST, uv: UV });

// The page's helpers for one window.
function pageOf(studio, s) {
  const state = () => studio.run(PAGE_STATE);
  const controls = pageControls(studio, { enabledOnly: true, names: ['text'] });
  const button = (label, enabled) => studio.waitFor(async () => {
    const b = (await state()).buttons[label]?.[0];
    return b && b.disabled === !enabled ? b : null;
  }, 20000, `button "${label}" ${enabled ? 'enabled' : 'disabled'}`);
  // Tapped once the page shows it enabled, brought to the middle of the screen first; a
  // notification over it is waited out.
  const tap = (label) => controls.clickOn(async () => {
    await button(label, true);
    const element = await controls.button(label);
    await studio.run('arguments[0].scrollIntoView({ block: "center" })', element);
    return element;
  }, label);
  const shot = (name) => studio.screenshot(`kiosk-restore-${s.size}-${name}`);
  const viewport = () => studio.waitFor(async () => {
    const v = await studio.run('return [innerWidth, innerHeight]');
    return v[0] === s.width && v[1] === s.height;
  }, 30000, `viewport ${s.size}`);
  return { state, button, tap, toastsGone: controls.toastsGone, waitForText: controls.waitForText, shot, viewport };
}

describe('the kiosk robot page after a return or a reload', { skip: skipWithoutFrontend || (![...flowScreens, ...headerScreens].every((s) => s.display) && 'no 1280x800, 1024x600 and 800x480 displays (run through scripts/test-window.sh)') }, () => {
  let studio;
  const dirs = [];
  after(async () => {
    await studio?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  for (const s of flowScreens) {
    test(`shows what runs on the arms after Home and back and after a reload at ${s.size}`, capturing(() => studio, async () => {
      await studio?.close();
      const robot = fakeRobot();
      dirs.push(robot.root, robot.home);
      studio = await Studio.launch({ binary: APP, kiosk: true, home: robot.home, env: { DISPLAY: s.display, ...robot.env } });
      const page = pageOf(studio, s);
      const runs = (word) => (existsSync(path.join(robot.fake, 'uv-runs')) ? readFileSync(path.join(robot.fake, 'uv-runs'), 'utf8') : '')
        .split('\n').filter((l) => l.includes(word)).length;

      await studio.navigate(`${ORIGIN}/kiosk/robot/`);
      await page.viewport();
      await studio.waitFor(async () => (await page.state()).host === 'Stopped', 30000, 'robot control shown stopped');

      // A host that drives by hand, then the release that stops both.
      await page.tap('Start Robot');
      await studio.waitFor(async () => (await page.state()).host === 'Running', 20000, 'running badge');
      await page.tap('Start Manual Control');
      await studio.waitFor(async () => (await studio.run('return document.querySelector("[data-testid=manual-control-badge]")?.textContent')) === 'Ready', 20000, 'manual control ready');
      await page.tap('Untorque Arms');
      // Untorque Now takes no tap in its first moments on the screen.
      await sleep(600);
      await page.tap('Untorque Now');

      // Sampled for a while: the release shows, the host never runs again on the screen and
      // nothing is offered; `where` names the moment in a failure.
      const assertReleaseShown = async (where, until) => {
        let samples = 0;
        const started = Date.now();
        while (Date.now() - started < SAMPLE_MS || !(await until())) {
          const st = await page.state();
          assert.notEqual(st.host, 'Running', `${s.size} ${where}: the host shown running during the release`);
          if (st.torque !== null) {
            assert.equal(st.torque, 'Untorquing...', `${s.size} ${where}: the release shown`);
            assert.equal(st.buttons['Untorquing...']?.[0]?.disabled, true, `${s.size} ${where}: Untorque held`);
            assert.equal(st.buttons['Start Robot']?.[0]?.disabled, true, `${s.size} ${where}: Start Robot held`);
            assert.equal(st.buttons['Stop Robot'], undefined, `${s.size} ${where}: no Stop Robot`);
            assert.equal(st.buttons['Start Manual Control'], undefined, `${s.size} ${where}: no manual control`);
          }
          samples++;
          assert.ok(Date.now() - started < 60000, `${s.size} ${where}: the release's program did not show up`);
        }
        assert.ok(samples > 10, `${s.size} ${where}: sampled ${samples} times`);
      };
      await assertReleaseShown('while the release stops the driving host', async () => runs('untorque') === 1);
      await page.shot('release-stopping-the-host');

      await page.tap('Home');
      await studio.waitFor(async () => (await page.state()).path === '/kiosk/', 20000, 'home page');
      await page.tap('Robot');
      await studio.waitFor(async () => (await page.state()).torque !== null, 20000, 'robot page again');
      await assertReleaseShown('after Home and back', async () => true);
      let st = await page.state();
      assert.equal(st.notes['start-blocked'], HOST_BLOCKED);
      await page.shot('release-after-home-and-back');
      await page.tap('Calibration');
      for (const label of ['Auto calibrate', 'Full Calibrate']) await page.button(label, false);
      st = await page.state();
      assert.equal(st.notes['calibration-blocked'], CALIBRATION_BLOCKED);
      assert.equal(st.buttons['Stop Robot'], undefined, `${s.size}: no Stop Robot for a host the release stops`);
      await page.shot('calibration-during-release');
      await page.tap('Back to Control');

      writeFileSync(path.join(robot.fake, 'untorque-done'), '');
      await page.waitForText('Untorque completed.', 30000);
      await page.button('Start Robot', true);
      assert.equal((await page.state()).host, 'Stopped');
      assert.equal(runs('untorque'), 1, 'one torque release');

      // A calibration, then a reload while it runs.
      await page.toastsGone();
      await page.tap('Calibration');
      await page.tap('Full Calibrate');
      await studio.waitFor(async () => runs('tandrell-calibrate') === 1, 20000, 'the calibration program running');
      await withTimeout(studio.wd.navigate().refresh(), 15000, 'reload');
      await studio.waitFor(async () => (await page.state()).host !== null, 30000, 'robot page after the reload');
      st = await page.state();
      assert.equal(st.buttons['Start Robot']?.[0]?.disabled, true, `${s.size}: Start Robot held after the reload`);
      await page.button('Untorque Arms', false);
      st = await studio.waitFor(async () => {
        const now = await page.state();
        return now.notes['start-blocked'] && now.notes['untorque-blocked'] ? now : null;
      }, 20000, 'the notes of a running calibration');
      assert.equal(st.notes['start-blocked'], HOST_BLOCKED);
      assert.equal(st.notes['untorque-blocked'], TORQUE_BLOCKED);
      await page.shot('control-after-reload-during-calibration');

      await page.tap('Calibration');
      st = await studio.waitFor(async () => {
        const now = await page.state();
        return now.buttons['Calibrating...']?.length === 2 ? now : null;
      }, 20000, '"Calibrating..." on both calibrations');
      assert.ok(st.buttons['Calibrating...'].every((b) => b.disabled), `${s.size}: the calibrations held`);
      await studio.run(`for (const b of document.querySelectorAll('button')) if (b.textContent.trim() === 'Calibrating...') b.click();`);
      await page.waitForText('Logs captured for the current calibration run.');
      await page.shot('calibration-after-reload');
      assert.equal(runs('tandrell-calibrate'), 1, 'no second calibration for the taps');

      writeFileSync(path.join(robot.fake, 'calibrate-done'), '');
      await page.button('Full Calibrate', true);
      await page.button('Auto calibrate', true);
      assert.equal(runs('tandrell-calibrate'), 1, 'one calibration program');

      // A host of another nickname holds the arms: the page cannot see it, the core refuses,
      // and the toast says why.
      const other = await studio.invoke('start_kiosk_host', { nickname: 'other' });
      assert.ok(other.ok, `host of another nickname started: ${JSON.stringify(other)}`);
      await page.toastsGone();
      await page.tap('Auto calibrate');
      await page.waitForText('Failed to start a calibration: other is running the robot host. Stop the active robot operation before starting a calibration.');
      await page.shot('refused-calibration');
      await page.toastsGone();
      await page.tap('Back to Control');
      await page.tap('Start Robot');
      await page.waitForText('Failed to start the robot host: other is running the robot host. Stop the active robot operation before starting the robot host.');
      await page.shot('refused-host-start');
      await studio.invoke('stop_kiosk_host', { nickname: 'other' });
    }));
  }

  for (const s of flowScreens) {
    test(`shows manual control left running by a reloaded page, with nothing held, and stops it at ${s.size}`, capturing(() => studio, async () => {
      await studio?.close();
      const robot = fakeRobot();
      dirs.push(robot.root, robot.home);
      studio = await Studio.launch({ binary: APP, kiosk: true, home: robot.home, env: { DISPLAY: s.display, ...robot.env } });
      const page = pageOf(studio, s);
      const read = (name) => (existsSync(path.join(robot.fake, name)) ? readFileSync(path.join(robot.fake, name), 'utf8') : '');
      const packets = () => read('packets').split('\n').filter(Boolean).map((l) => JSON.parse(l));
      const manual = () => studio.run('return document.querySelector("[data-testid=manual-control-badge]")?.textContent ?? null');
      const latched = (label) => studio.run(`return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0])?.getAttribute('aria-pressed') ?? null`, label);
      const active = async () => {
        const reply = await studio.invoke('is_kiosk_manual_drive_active', { nickname: 'tandrell' });
        assert.ok('ok' in reply, `the bridge read answered: ${JSON.stringify(reply)}`);
        return reply.ok;
      };

      await studio.navigate(`${ORIGIN}/kiosk/robot/`);
      await page.viewport();
      await page.tap('Start Robot');
      await studio.waitFor(async () => (await page.state()).host === 'Running', 20000, 'running badge');
      await page.tap('Start Manual Control');
      await studio.waitFor(async () => (await manual()) === 'Ready', 20000, 'manual control ready');
      await page.tap('N');
      await studio.waitFor(() => packets().some((p) => p.pressed_keys.join() === 'w'), 20000, '"w" held at the bridge');
      const bridge = Number(read('bridge-pid'));
      assert.ok(bridge > 0 && isRunning(bridge), 'the bridge runs');

      await withTimeout(studio.wd.navigate().refresh(), 15000, 'reload');
      // From the reload until the card shows the bridge: never "Offline", Start never offered.
      const seen = [];
      let startOffered = false;
      await studio.waitFor(async () => {
        const now = await manual();
        const st = await page.state();
        if (now !== null) seen.push(now);
        if (st.buttons['Start Manual Control']?.some((b) => !b.disabled)) startOffered = true;
        return now === 'Ready' && st.buttons['Stop Manual Control']?.[0]?.disabled === false;
      }, 30000, 'manual control shown running with its stop after the reload');
      assert.deepEqual(seen.filter((b) => b !== 'Ready'), [], `${s.size}: the card after the reload showed ${seen}`);
      assert.equal(startOffered, false, `${s.size}: Start Manual Control offered after the reload`);
      assert.equal(await latched('N'), 'false', 'nothing latched after the reload');
      await studio.waitFor(() => packets().at(-1)?.pressed_keys.length === 0, 20000, 'the empty key set at the bridge after the reload');
      assert.equal(await active(), true);
      assert.ok(isRunning(bridge), 'the same bridge runs on');
      const showCard = () => studio.run('document.querySelector("[data-testid=manual-control]").scrollIntoView({ block: "start" })');
      await showCard();
      await page.shot('manual-control-after-reload');

      await page.tap('Stop Manual Control');
      await page.button('Start Manual Control', true);
      assert.equal(await manual(), 'Offline');
      await studio.waitFor(() => !isRunning(bridge), 20000, 'the bridge gone after Stop Manual Control');
      assert.equal(await active(), false);
      assert.equal(read('uv-runs').split('\n').filter((l) => l.includes('tandrell-manual-drive')).length, 1, 'one bridge started');
      await showCard();
      await page.shot('manual-control-stopped-after-reload');
    }));
  }

  for (const s of headerScreens) {
    test(`keeps the log headers on one line and the notifications off the header buttons at ${s.size}`, capturing(() => studio, async () => {
      await studio?.close();
      const robot = fakeRobot();
      dirs.push(robot.root, robot.home);
      studio = await Studio.launch({ binary: APP, kiosk: true, home: robot.home, env: { DISPLAY: s.display, ...robot.env } });
      const page = pageOf(studio, s);
      await studio.navigate(`${ORIGIN}/kiosk/robot/`);
      await page.viewport();
      await page.button('Start Robot', true);

      const assertLabels = (layout, names, where) => {
        for (const name of names) {
          const label = layout.labels[name];
          assert.ok(label, `${s.size} ${where}: "${name}" shown`);
          assert.equal(label.lines, 1, `${s.size} ${where}: "${name}" on one line (${JSON.stringify(label)})`);
          assert.ok(label.icon && label.icon.width >= 15.5 && label.icon.height >= 15.5, `${s.size} ${where}: the icon of "${name}" at its size (${JSON.stringify(label.icon)})`);
        }
      };
      const intersects = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const assertToastsClear = (layout, where) => {
        assert.ok(layout.toasts.length > 0, `${s.size} ${where}: a notification shown`);
        // Within the screen, or it is not shown at all.
        for (const toast of layout.toasts)
          assert.ok(toast.top >= 0 && toast.bottom <= s.height + 0.5 && toast.right <= s.width + 0.5, `${s.size} ${where}: a notification on the screen (${JSON.stringify(toast)})`);
        for (const [name, control] of Object.entries(layout.controls))
          for (const toast of layout.toasts)
            assert.ok(!intersects(toast, control), `${s.size} ${where}: a notification covers the ${name} button (${JSON.stringify({ toast, control })})`);
        assert.deepEqual(Object.keys(layout.controls).sort(), ['battery', 'toggle', 'wifi'], `${s.size} ${where}: the header buttons found`);
      };

      await studio.run('document.querySelector(\'[data-testid="robot-logs"]\').scrollIntoView({ block: "center" })');
      assertLabels(await studio.run(LAYOUT_STATE), ['Robot Logs'], 'robot logs');
      await page.tap('Start Robot');
      const started = await studio.waitFor(async () => {
        const layout = await studio.run(LAYOUT_STATE);
        return layout.toasts.length > 0 ? layout : null;
      }, 20000, 'the start notification');
      await studio.run('document.querySelector(".kiosk-mode main").scrollTo(0, 0)');
      assertToastsClear(await studio.run(LAYOUT_STATE), 'control view');
      await page.shot('control-notification');
      assert.ok(started.toasts.length > 0);
      await studio.waitFor(async () => (await page.state()).host === 'Running', 20000, 'running badge');
      await page.toastsGone();
      await page.tap('Stop Robot');
      await studio.waitFor(async () => (await page.state()).host === 'Stopped', 20000, 'stopped badge');
      await page.toastsGone();

      await page.tap('Calibration');
      await page.button('Auto calibrate', true);
      await studio.waitFor(() => studio.run('return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Clear Logs")'), 20000, 'the calibration logs header');
      await studio.run('[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Clear Logs").scrollIntoView({ block: "center" })');
      assertLabels(await studio.run(LAYOUT_STATE), ['Calibration Debug Logs', 'Clear Logs'], 'calibration logs');
      await page.shot('calibration-logs-header');
      // A notification of the calibration view, with the header and the toggle in view.
      await page.tap('Clear Logs');
      await page.tap('Delete Logs');
      await studio.run('document.querySelector(".kiosk-mode main").scrollTo(0, 0)');
      const layout = await studio.waitFor(async () => {
        const now = await studio.run(LAYOUT_STATE);
        return now.toasts.length > 0 ? now : null;
      }, 20000, 'a notification in the calibration view');
      assertToastsClear(layout, 'calibration view');
      await page.shot('calibration-notification');
    }));
  }
});
