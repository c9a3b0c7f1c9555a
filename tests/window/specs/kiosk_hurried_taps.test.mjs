// A tap on the kiosk robot page does what the operator saw, with real pointer taps at one point:
// two and three taps 100-400 ms apart on every Stop stop it once and start, open or confirm
// nothing (not the Start that takes the Stop's place, nor Untorque Arms sliding up under the
// finger); a deliberate start a second after the stop starts; a double tap on a start starts
// once and its second tap is told on the button. On the robot's three screens.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, fakeKioskRobot, isRunning, kioskUv, screen, sleep } from '../lib/studio.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';
import { SECOND_TAP_TEXT, STOP_BURSTS, STOP_COOLDOWN_MS, screenTaps } from './hurried_taps.mjs';

const screens = ['1280x800', '1024x600', '800x480'].map(screen);

// The host counts its starts; it is ready once "$FAKE_DIR/host-ready" exists.
const HOST = `#!/bin/sh
echo $$ >> "$FAKE_DIR/host-starts"
while [ ! -f "$FAKE_DIR/host-ready" ]; do sleep 0.05; done
echo "waiting for commands"
while :; do sleep 0.2; done
`;
const UV = kioskUv({ manualDrive: true, calibrate: true, untorque: 'at once' });

describe('hurried taps on the kiosk robot page', { skip: skipWithoutFrontend || (!screens.every((s) => s.display) && 'no 1280x800, 1024x600 and 800x480 displays (run through scripts/test-window.sh)') }, () => {
  let studio;
  const dirs = [];
  after(async () => {
    await studio?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  for (const s of screens) {
    test(`at ${s.size}`, capturing(() => studio, async () => {
      await studio?.close();
      const { root, home, fake, env } = fakeKioskRobot({ host: HOST, uv: UV });
      dirs.push(root, home);
      studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: s.display, ...env } });
      const shot = (name) => studio.screenshot(`kiosk-hurried-${s.size}-${name}`);
      const read = (name) => (existsSync(path.join(fake, name)) ? readFileSync(path.join(fake, name), 'utf8') : '');
      const hostStarts = () => read('host-starts').split('\n').filter(Boolean).map(Number);
      const uvRuns = (what) => read('uv-runs').split('\n').filter((l) => l.includes(what)).length;
      const { badge, button } = pageControls(() => studio, { enabledOnly: true, names: ['text'] });
      const waitForBadge = (card, text) => studio.waitFor(async () => (await badge(card)) === text, 30000, `${card} shown ${text}`);
      const hostGone = () => studio.waitFor(async () => hostStarts().every((pid) => !isRunning(pid))
        && (await studio.invoke('is_kiosk_host_active', { nickname: 'tandrell' })).ok === false, 30000, 'the host gone');
      const bridgeGone = () => studio.waitFor(async () => (await studio.invoke('is_kiosk_manual_drive_active', { nickname: 'tandrell' })).ok === false,
        30000, 'the bridge gone');
      // What a late tap would have started or opened, looked at once it would show.
      const nothingMore = async (what, counts) => {
        await sleep(STOP_COOLDOWN_MS + 400);
        assert.deepEqual(counts(), what, `${s.size}: nothing started by the taps after the stop`);
        const opened = await studio.run(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Untorque Now')`);
        assert.equal(opened, false, `${s.size}: no torque release offered by the taps after the stop`);
        assert.equal(uvRuns('untorque'), 0, `${s.size}: no torque release`);
      };

      await studio.navigate(`${ORIGIN}/kiosk/robot/`);
      await studio.waitFor(async () => {
        const v = await studio.run('return [innerWidth, innerHeight]');
        return v[0] === s.width && v[1] === s.height;
      }, 30000, `viewport ${s.size}`);
      await waitForBadge('Robot Control', 'Stopped');
      const { burst } = await screenTaps(studio, s.display, button);

      // A double tap on Start Robot: its Stop shows from the first tap, and takes the second as
      // the double tap's, saying so.
      await burst('Start Robot', [150]);
      await button(SECOND_TAP_TEXT);
      await shot('second-tap-told');
      await studio.waitFor(() => hostStarts().length === 1, 30000, 'the host started');
      assert.equal(await badge('Robot Control'), 'Starting...', `${s.size}: the double tap left the start going`);
      writeFileSync(path.join(fake, 'host-ready'), '');
      await waitForBadge('Robot Control', 'Running');

      // Stop Robot, each burst: one stop, no host again; a start a second after goes on.
      for (const gaps of STOP_BURSTS) {
        const before = hostStarts().length;
        await burst('Stop Robot', gaps);
        await waitForBadge('Robot Control', 'Stopped');
        await hostGone();
        await nothingMore([before], () => [hostStarts().length]);
        await burst('Start Robot');
        await studio.waitFor(() => hostStarts().length === before + 1, 30000, 'the host started by a deliberate tap');
        await waitForBadge('Robot Control', 'Running');
      }

      // Manual control: a double tap on its start starts one bridge; every burst on its Stop stops
      // it once, and Untorque Arms sliding up under the finger opens nothing.
      await sleep(STOP_COOLDOWN_MS);
      await burst('Start Manual Control', [150]);
      await waitForBadge('manual-control', 'Ready');
      assert.equal(uvRuns('manual-drive'), 1, `${s.size}: one bridge for the double tap`);
      for (const gaps of STOP_BURSTS) {
        const bridges = uvRuns('manual-drive');
        await burst('Stop Manual Control', gaps);
        await bridgeGone();
        await nothingMore([bridges, 1 + STOP_BURSTS.length], () => [uvRuns('manual-drive'), hostStarts().length]);
        await shot(`manual-control-stopped-${gaps.join('-')}`);
        await burst('Start Manual Control');
        await waitForBadge('manual-control', 'Ready');
      }
      await sleep(STOP_COOLDOWN_MS);
      await burst('Stop Robot', [200, 200]);
      await waitForBadge('Robot Control', 'Stopped');
      await hostGone();
      await nothingMore([1 + STOP_BURSTS.length], () => [hostStarts().length]);

      // A calibration's Stop shows beside its starts: each burst stops it once and starts nothing.
      await burst('Calibration');
      for (const gaps of STOP_BURSTS.slice(0, 2)) {
        const runs = uvRuns('tandrell-calibrate');
        // The start is set-up here (a calibration's Stop is beside it, so a double tap's second is
        // not the case): a deliberate tap past every cooldown.
        await sleep(STOP_COOLDOWN_MS + 400);
        await burst('Full Calibrate');
        await studio.waitFor(() => uvRuns('tandrell-calibrate') === runs + 1, 30000, 'the calibration started');
        await burst('Stop Calibration', gaps);
        await studio.waitFor(async () => (await studio.invoke('is_kiosk_calibration_running')).ok === false, 30000, 'the calibration stopped');
        await nothingMore([runs + 1], () => [uvRuns('tandrell-calibrate')]);
      }
      await shot('calibration-stopped');
    }));
  }
});
