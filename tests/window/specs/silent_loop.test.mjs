// The studio's main loop falls silent while a key is held (SIGSTOP of its process stands in
// for a hang): the watcher lets go of the key at once, the bridge and the key-state file read
// no key, and once the studio runs again nothing drives until a key is pressed again; ten
// seconds of it do not end a kiosk studio. Each state leaves a screenshot among the artefacts.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { APP, Studio, capturing, childPids, fakeKioskRobot, isRunning, kioskHost, kioskUv, sleep, smallDisplays, withTimeout } from '../lib/studio.mjs';
import { fakeDesktopRuntime } from '../lib/fake_uv.mjs';
import { displayScreenshot } from '../lib/web_process.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { bridgePackets, pageControls, startDesktopTeleopHoldingW, startKioskManualDrive } from './page_controls.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');

const cmdline = (pid) => read(`/proc/${pid}/cmdline`).split('\0');
// The studio itself: in the kiosk the driver's child is its supervisor, the studio the
// supervisor's child that is not a watcher.
const studioOf = (studio, kiosk) => (kiosk
  ? childPids(studio.appPid()).find((p) => isRunning(p) && cmdline(p)[0] === APP && cmdline(p)[1] !== '--halvex-orphan-watch')
  : studio.appPid());

// Stops the studio until the returned function resumes it; resumed however the test ends.
function freeze(studio, kiosk) {
  const pid = studioOf(studio, kiosk);
  assert.ok(pid, 'the studio process');
  process.kill(pid, 'SIGSTOP');
  let resumed = false;
  const resume = () => {
    if (resumed) return;
    resumed = true;
    try {
      process.kill(pid, 'SIGCONT');
    } catch (error) {
      // Ended while stopped (by its watchdog): nothing to resume, and the test says why.
      if (error.code !== 'ESRCH') throw error;
    }
  };
  return resume;
}

describe('a silent main loop drives nothing', { skip: skipWithoutFrontend }, () => {
  let studio;
  let resume = () => {};
  const dirs = [];
  after(async () => {
    resume();
    await studio?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  // The first freeze lasts ten seconds: a kiosk studio silent that long is not ended yet (its
  // watchdog waits a minute, for the stops that run on the loop).
  for (const { size, frozenMs } of [{ size: '1024x600', frozenMs: 10000 }, { size: '800x480', frozenMs: 2000 }]) {
    const display = smallDisplays[size];
    test(`kiosk at ${size}: the bridge lets go of a latched key while the studio is stopped, and it stays let go after`,
      { skip: !display && 'no such display (run through scripts/test-window.sh)' },
      capturing(() => studio, async () => {
        resume();
        await studio?.close();
        const { root, home, fake, env } = fakeKioskRobot({ host: kioskHost({ announce: true }), uv: kioskUv({ manualDrive: true }) });
        dirs.push(root, home);
        studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: display, ...env } });
        const shot = (name) => studio.screenshot(`silent-loop-kiosk-${size}-${name}`);
        const packets = bridgePackets(fake);
        const { badge, click } = pageControls(studio, { enabledOnly: true, names: ['text'] });
        const pressed = (name) => studio.run(`return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(name)})?.getAttribute('aria-pressed') ?? null`);

        await startKioskManualDrive(studio, { badge, click }, { packets });
        await shot('w-latched');

        const held = packets().length;
        const frozen = studioOf(studio, true);
        const frozenAt = Date.now();
        resume = freeze(studio, true);
        await studio.waitFor(() => {
          const since = packets().slice(held);
          return since.length > 0 && since.at(-1).pressed_keys.length === 0;
        }, 30000, `the empty key set at the bridge while the studio is stopped (seen ${JSON.stringify(packets().slice(held).map((p) => p.pressed_keys))})`);
        displayScreenshot(display, `silent-loop-kiosk-${size}-stopped`);
        // The page kept repeating "w" while the studio was stopped; none of it may drive.
        await sleep(Math.max(2000, frozenAt + frozenMs - Date.now()));
        assert.ok(isRunning(frozen), `the studio silent for ${frozenMs / 1000} s was ended by its watchdog`);
        resume();

        await studio.waitFor(async () => (await pressed('N')) === 'false', 60000, 'the latched button let go once the studio answered late');
        const thawed = packets().length;
        await sleep(2000);
        const released = packets().slice(held);
        const firstEmpty = released.findIndex((p) => p.pressed_keys.length === 0);
        assert.deepEqual(released.slice(firstEmpty).filter((p) => p.pressed_keys.length > 0), [],
          `a key drove after the release (seen ${JSON.stringify(released.map((p) => p.pressed_keys))}, ${thawed - held} before the thaw)`);
        await shot('thawed');

        // A key pressed again drives again.
        await click('N');
        await studio.waitFor(() => packets().slice(thawed).some((p) => p.pressed_keys.join() === 'w'), 30000, '"w" at the bridge after a new tap');
        await click('Stop Robot');
        await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 30000, 'stopped badge');
        await shot('host-stopped');
      }));
  }

  test('desktop at 1280x800: a held key leaves the key-state file while the studio is stopped and is not sent again after', capturing(() => studio, async () => {
    resume();
    await studio?.close();
    const { root, home, fake } = fakeDesktopRuntime();
    dirs.push(root, home);
    fake.setProgramFor('lerobot-teleoperate', { stdout: ['Teleop loop time: 3.1ms'], tick: 'Teleop loop time: 3.0ms', tickEvery: 20 });
    studio = await Studio.launch({ binary: APP, home });
    const shot = (name) => studio.screenshot(`silent-loop-desktop-${name}`);
    const { keyFile, click } = await startDesktopTeleopHoldingW(studio, fake);
    await shot('w-held');

    resume = freeze(studio, false);
    await studio.waitFor(() => read(keyFile) === '[]', 30000, `the key-state file emptied while the studio is stopped (reads ${read(keyFile)})`);
    displayScreenshot(process.env.DISPLAY, 'silent-loop-desktop-stopped');
    await sleep(2000);
    resume();
    await studio.waitFor(() => studio.run('return document.readyState === "complete"'), 60000, 'the page answering again');
    await sleep(2000);
    assert.equal(read(keyFile), '[]', 'a key drove again after the studio answered');
    await shot('thawed');

    // Let go and pressed again: it drives again.
    await withTimeout(studio.wd.actions({ async: true }).keyUp('w').perform(), 10000, 'key w up');
    await withTimeout(studio.wd.actions({ async: true }).keyDown('w').perform(), 10000, 'key w down again');
    await studio.waitFor(() => read(keyFile) === '["w"]', 30000, `"w" in the key-state file after a new press (reads ${read(keyFile)})`);
    await withTimeout(studio.wd.actions({ async: true }).keyUp('w').perform(), 10000, 'key w up');
    await click('Stop Control');
  }));
});
