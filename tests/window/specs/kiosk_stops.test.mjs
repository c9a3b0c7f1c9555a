// Every Stop on the kiosk robot page takes its tap: Stop Robot tapped 300 ms after the host's
// ready line, seconds after the start, stops it; so does Stop Manual Control tapped soon after it
// shows; the host offers its Stop while it starts; a double tap on Start Robot still starts once;
// and a calibration stopped from the screen leaves nothing running and the old calibration file
// as it was. On the robot's three screens, each state leaving a screenshot among the artefacts.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, fakeKioskRobot, isRunning, kioskUv, screen, sleep, withTimeout } from '../lib/studio.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls, tapStopSoonAfterItShows } from './page_controls.mjs';

const screens = ['1280x800', '1024x600', '800x480'].map(screen);
// How long after the start tap a tap is still taken for its second, and how long after a stop
// no start takes a tap (shared/tapGuard.ts).
const SECOND_TAP_MS = 450;
const STOP_COOLDOWN_MS = 800;

// The host counts its starts and says it is ready only once "$FAKE_DIR/host-ready" exists.
const HOST = `#!/bin/sh
echo $$ >> "$FAKE_DIR/host-starts"
while [ ! -f "$FAKE_DIR/host-ready" ]; do sleep 0.05; done
echo "waiting for commands"
while :; do sleep 0.2; done
`;
// The calibration: deaf to TERM, a helper in a session of its own, the arm's file cut short,
// then on until stopped.
const CALIBRATE = `  *tandrell-calibrate*)
    trap '' TERM
    echo $$ > "$FAKE_DIR/calibrate-pid"
    setsid sleep 1000 </dev/null >/dev/null 2>&1 &
    echo $! > "$FAKE_DIR/calibrate-helper"
    printf '{"shoul' > "$HOME/.cache/huggingface/lerobot/calibration/robots/tandrell_follower/tandrell_left.json"
    touch "$FAKE_DIR/calibrate-cut"
    while :; do sleep 0.1; done ;;
`;
const UV = kioskUv({ manualDrive: true }).replace('case "$*" in\n', `case "$*" in\n${CALIBRATE}`);

describe('every Stop on the kiosk robot page takes its tap', { skip: skipWithoutFrontend || (!screens.every((s) => s.display) && 'no 1280x800, 1024x600 and 800x480 displays (run through scripts/test-window.sh)') }, () => {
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
      const shot = async (name) => {
        await sleep(300);
        return studio.screenshot(`kiosk-stops-${s.size}-${name}`);
      };
      const file = (name) => path.join(fake, name);
      const read = (name) => (existsSync(file(name)) ? readFileSync(file(name), 'utf8') : '');
      const hostStarts = () => read('host-starts').split('\n').filter(Boolean).map(Number);
      const { badge, button, waitForText, toastsGone } = pageControls(() => studio, { enabledOnly: true, names: ['text'] });
      // A real tap, on the button scrolled onto the screen; one a notification lies over waits it out.
      const tap = async (label) => {
        const once = async () => {
          const b = await button(label);
          await studio.run('arguments[0].scrollIntoView({ block: "center" }); return true;', b);
          await withTimeout(b.click(), 10000, `tap ${label}`);
        };
        try {
          await once();
        } catch (error) {
          if (!['ElementClickInterceptedError', 'ElementNotInteractableError'].includes(error?.name)) throw error;
          await toastsGone();
          await once();
        }
      };
      const waitForBadge = (text) => studio.waitFor(async () => (await badge('Robot Control')) === text, 30000, `robot control shown ${text}`);
      const hostGone = () => studio.waitFor(async () => hostStarts().every((pid) => !isRunning(pid))
        && (await studio.invoke('is_kiosk_host_active', { nickname: 'tandrell' })).ok === false, 30000, 'the host gone');
      const tapStopAfter = async (start, stop, { badge: shown = null, ...timing } = {}) => {
        const tapped = await tapStopSoonAfterItShows(studio, start, stop, { ...timing, shownWith: shown && { selector: '[data-testid="Robot Control-badge"]', text: shown } });
        assert.ok(tapped.ok, `${s.size}: ${stop} tapped: ${JSON.stringify(tapped)}`);
        return tapped.ok;
      };

      await studio.navigate(`${ORIGIN}/kiosk/robot/`);
      await studio.waitFor(async () => {
        const v = await studio.run('return [innerWidth, innerHeight]');
        return v[0] === s.width && v[1] === s.height;
      }, 30000, `viewport ${s.size}`);
      await waitForBadge('Stopped');

      // A double tap on Start Robot: its second tap lands on the Stop that shows at once.
      const double = await tapStopAfter('Start Robot', 'Stop Robot', { delay: 0 });
      await studio.waitFor(() => hostStarts().length === 1, 30000, 'the host started');
      if (double.sinceStart < SECOND_TAP_MS) {
        await sleep(500);
        assert.equal(await badge('Robot Control'), 'Starting...', `${s.size}: the double tap's second tap left the start going`);
        await shot('double-tap-starting');
      }
      // The host offers its Stop while it starts, and takes it.
      await sleep(SECOND_TAP_MS);
      await tap('Stop Robot');
      await waitForBadge('Stopped');
      await hostGone();
      assert.equal(hostStarts().length, 1, `${s.size}: one host for the double tap`);

      // The ready line seconds after the start, the Stop tapped 300 ms after it.
      await sleep(STOP_COOLDOWN_MS + 200);
      await tap('Start Robot');
      await studio.waitFor(() => hostStarts().length === 2, 30000, 'the second host started');
      await sleep(1500);
      writeFileSync(file('host-ready'), '');
      const afterReady = await tapStopAfter(null, 'Stop Robot', { badge: 'Running' });
      assert.equal(afterReady.label, 'Stopping...', `${s.size}: the Stop shows at once that it was taken ${JSON.stringify(afterReady)}`);
      await shot('host-stopping');
      await waitForBadge('Stopped');
      await hostGone();

      // Stop Manual Control tapped soon after it shows, past the start tap's double-tap span.
      await sleep(STOP_COOLDOWN_MS + 200);
      await tap('Start Robot');
      await waitForBadge('Running');
      await sleep(SECOND_TAP_MS + 200);
      const drive = await tapStopAfter('Start Manual Control', 'Stop Manual Control', { notBefore: SECOND_TAP_MS + 100 });
      assert.equal(drive.label, 'Stopping...', `${s.size}: Stop Manual Control took its tap ${JSON.stringify(drive)}`);
      await studio.waitFor(async () => (await badge('manual-control')) === 'Offline', 30000, 'manual control offline');
      await studio.waitFor(async () => (await studio.invoke('is_kiosk_manual_drive_active', { nickname: 'tandrell' })).ok === false, 30000, 'the bridge gone');
      await shot('manual-control-stopped');
      await sleep(SECOND_TAP_MS + 200);
      await tap('Stop Robot');
      await waitForBadge('Stopped');
      await hostGone();

      // A calibration stopped from the screen: its tree goes, the old file stays as it was.
      const calibrationFile = path.join(home, '.cache/huggingface/lerobot/calibration/robots/tandrell_follower/tandrell_left.json');
      const before = readFileSync(calibrationFile, 'utf8');
      await tap('Calibration');
      await sleep(STOP_COOLDOWN_MS + 200);
      await tap('Full Calibrate');
      await studio.waitFor(() => existsSync(file('calibrate-cut')), 30000, 'the calibration cutting its file short');
      await button('Stop Calibration');
      await shot('calibrating-with-stop');
      await tap('Stop Calibration');
      await waitForText('Calibration stopped.');
      const program = Number(read('calibrate-pid'));
      const helper = Number(read('calibrate-helper'));
      await studio.waitFor(() => !isRunning(program) && !isRunning(helper), 30000, 'the calibration\'s program and helper gone');
      assert.equal(readFileSync(calibrationFile, 'utf8'), before, `${s.size}: the old calibration file as it was`);
      assert.deepEqual(await studio.invoke('is_kiosk_calibration_running'), { ok: false });
      await button('Full Calibrate');
      await studio.run('document.querySelector(\'[data-testid="calibration-stopped"]\')?.scrollIntoView({ block: "center" }); return true;');
      await shot('calibration-stopped');
      const logs = await studio.invoke('get_command_logs_paginated', { filters: { status: 'stopped' }, pagination: {} });
      const rows = JSON.stringify(logs);
      assert.ok(rows.includes('tandrell-calibrate'), `${s.size}: the command log says the calibration stopped: ${rows.slice(0, 400)}`);
    }));
  }
});
