// While the kiosk's page is away (its web process killed, the window's own message in its
// place), the window names what runs and offers its own Stop: a real tap on it ends the host
// and its bridge through their own stops, and the page that comes back shows nothing running.
// Each state leaves a screenshot of the whole display.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, dataDirOf, fakeKioskRobot, isRunning, kioskUv, sleep, smallDisplays } from '../lib/studio.mjs';
import { displayScreenshot, findColour, reattachDriver, readDisplay, tapDisplay, webProcessPids } from '../lib/web_process.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls, startKioskManualDrive } from './page_controls.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');
const windowLog = (home) => read(path.join(dataDirOf(home), 'logs/window.log'));
// The window's Stop is drawn in the theme's red-600.
const STOP_RED = [220, 38, 38];
// Long enough that the message is still up when the test has tapped, short enough to see the
// page come back (a hook the program honours only when its starter sets it).
const PAUSE_MS = 45000;

// A host that says its pid, so the test sees it gone.
const HOST = `#!/bin/sh
echo $$ > "$FAKE_DIR/host.pid"
echo "waiting for commands"
while :; do sleep 0.2; done
`;

describe('the window\'s own Stop while its page is away', { skip: skipWithoutFrontend }, () => {
  let studio;
  const dirs = [];
  after(async () => {
    await studio?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  for (const size of ['800x480', '1024x600']) {
    const display = smallDisplays[size];
    test(`kiosk at ${size}: a tap on the window's Stop ends the host and its bridge`,
      { skip: !display && `no ${size} display (run through scripts/test-window.sh)` },
      capturing(() => studio, async () => {
        await studio?.close();
        const { root, home, fake, env } = fakeKioskRobot({ host: HOST, uv: kioskUv({ manualDrive: true }) });
        dirs.push(root, home);
        studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: display, TANDRELL_TEST_PAGE_LOSS_PAUSE_MS: String(PAUSE_MS), ...env } });
        const { badge, button, click } = pageControls(studio, { enabledOnly: true, names: ['text'] });

        await startKioskManualDrive(studio, { badge, click });
        const host = Number(read(path.join(fake, 'host.pid')).trim());
        assert.ok(isRunning(host), 'the host runs');

        const killed = new Set();
        const dead = await studio.waitFor(() => webProcessPids(studio.appPid())[0], 60000, 'the window\'s web process');
        process.kill(dead, 'SIGKILL');
        killed.add(dead);
        const before = studio.output.length;

        // The message names both runs, and its Stop is on the screen.
        await studio.waitFor(() => /The window main shows: Running now: robot host \([^)]*\), manual control \([^)]*\)\. with its Stop/.test(studio.output.slice(before)),
          30000, `the message naming the host and the bridge (the program said: ${studio.output.slice(before).split('\n').filter((l) => l.includes('shows')).join(' | ')})`);
        const stop = await studio.waitFor(() => findColour(readDisplay(display), STOP_RED), 30000, 'the window\'s Stop drawn');
        displayScreenshot(display, `page-away-${size}-stop-shown`);
        assert.ok(stop.bottom < Number(size.split('x')[1]) && stop.right < Number(size.split('x')[0]), 'the Stop fits the screen');

        tapDisplay(display, stop.x, stop.y);
        await studio.waitFor(() => !isRunning(host), 30000, 'the host ended by the window\'s Stop');
        await studio.waitFor(() => /shows nothing running/.test(studio.output.slice(before)), 30000, 'the message saying nothing runs any more');
        await studio.waitFor(() => !findColour(readDisplay(display), STOP_RED), 30000, 'the Stop gone once nothing runs');
        displayScreenshot(display, `page-away-${size}-stopped`);
        assert.match(windowLog(home), /The Stop of window main was pressed while its page was away; stopping: robot host \([^)]*\), manual control \([^)]*\)/);

        // The page comes back after its pause and shows the host stopped, nothing driving.
        await studio.waitFor(() => webProcessPids(studio.appPid()).some((p) => !killed.has(p)), PAUSE_MS + 60000, 'a new web process');
        await reattachDriver(studio);
        await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped' && (await button('Start Robot')), 60000, 'the page back showing the host stopped');
        assert.deepEqual((await studio.invoke('get_robot_operations')).ok, []);
        await studio.screenshot(`page-away-${size}-page-back`);
      }));
  }

  // A torque release has no stop: the window names it as running to its end, and its Stop,
  // tapped, says so instead of "Stopping...".
  const display = smallDisplays['800x480'];
  test('kiosk at 800x480: during a torque release the window\'s Stop says the release runs to its end',
    { skip: !display && 'no 800x480 display (run through scripts/test-window.sh)' },
    capturing(() => studio, async () => {
      await studio?.close();
      const { root, home, fake, env } = fakeKioskRobot({ host: HOST, uv: kioskUv({ untorque: 'waits' }) });
      dirs.push(root, home);
      studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: display, TANDRELL_TEST_PAGE_LOSS_PAUSE_MS: String(PAUSE_MS), ...env } });
      const { badge, click } = pageControls(studio, { enabledOnly: true, names: ['text'] });
      await studio.navigate(`${ORIGIN}/kiosk/robot/`);
      await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 30000, 'robot control shown stopped');
      await click('Untorque Arms');
      // Untorque Now takes no tap in its first moments on the screen.
      await sleep(700);
      await click('Untorque Now');
      await studio.waitFor(async () => (await badge('Arm Torque')) === 'Untorquing...', 30000, 'the torque release running');

      const dead = await studio.waitFor(() => webProcessPids(studio.appPid())[0], 60000, 'the window\'s web process');
      process.kill(dead, 'SIGKILL');
      const before = studio.output.length;
      const since = () => studio.output.slice(before);
      await studio.waitFor(() => /The window main shows: Running now: torque release \(tandrell\) \(runs to its end; it has no stop\)\. with its Stop/.test(since()),
        30000, `the message naming the release as running to its end (the program said: ${since().split('\n').filter((l) => l.includes('shows')).join(' | ')})`);
      const stop = await studio.waitFor(() => findColour(readDisplay(display), STOP_RED), 30000, 'the window\'s Stop drawn');
      tapDisplay(display, stop.x, stop.y);
      await studio.waitFor(() => /The window main's Stop was pressed; it says: /.test(since()), 30000, 'the Stop pressed');
      assert.match(since(), /it says: Runs to its end: it has no stop/);
      assert.doesNotMatch(since(), /it says: Stopping\.\.\./);
      displayScreenshot(display, 'page-away-torque-release-runs-to-its-end');
      assert.ok(!/shows nothing running/.test(since()), 'the release still runs after the Stop');

      // It ends by itself; the message then says nothing runs.
      writeFileSync(path.join(fake, 'untorque-done'), '');
      await studio.waitFor(() => /shows nothing running/.test(since()), 30000, 'the message saying nothing runs once the release ended');
    }));
});
