// The page's web process frozen with SIGSTOP while a key is held (a page that hangs), the
// studio itself running on: the core lets go of the key the page no longer renews, the
// bridge and the key-state file read no key, and what the page was handed meanwhile (a real
// tap on the latched drive button, a real key) drives nothing once it runs again. Each state leaves a
// screenshot of the whole display among the artefacts.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { APP, Studio, capturing, fakeKioskRobot, kioskHost, kioskUv, sleep, smallDisplays, withTimeout } from '../lib/studio.mjs';
import { fakeDesktopRuntime } from '../lib/fake_uv.mjs';
import { displayScreenshot, keyDisplay, stopUntilResumed, tapDisplay, webProcessPids } from '../lib/web_process.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { bridgePackets, pageControls, startDesktopTeleopHoldingW, startKioskManualDrive } from './page_controls.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');

// Stops the window's web processes until the returned function resumes them; resumed however
// the test ends.
async function freezePage(studio) {
  const pids = await studio.waitFor(() => {
    const found = webProcessPids(studio.appPid());
    return found.length > 0 ? found : null;
  }, 60000, 'the window\'s web process');
  return stopUntilResumed(pids);
}

// The centre of the element on the display, for a real pointer tap.
const centreOnDisplay = (studio, script) => studio.run(`
  const e = ${script};
  if (!e) return null;
  const r = e.getBoundingClientRect();
  return { x: Math.round(window.screenX + r.left + r.width / 2), y: Math.round(window.screenY + r.top + r.height / 2) };`);

describe('a frozen page drives nothing', { skip: skipWithoutFrontend }, () => {
  let studio;
  let resume = () => {};
  const dirs = [];
  after(async () => {
    resume();
    await studio?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  for (const size of ['1024x600', '800x480']) {
    const display = smallDisplays[size];
    test(`kiosk at ${size}: the bridge lets go of a latched key while the page is frozen, and a tap made meanwhile drives nothing`,
      { skip: !display && 'no such display (run through scripts/test-window.sh)' },
      capturing(() => studio, async () => {
        resume();
        await studio?.close();
        const { root, home, fake, env } = fakeKioskRobot({ host: kioskHost({ announce: true }), uv: kioskUv({ manualDrive: true }) });
        dirs.push(root, home);
        studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: display, ...env } });
        const shot = (name) => displayScreenshot(display, `frozen-page-kiosk-${size}-${name}`);
        const packets = bridgePackets(fake);
        const seen = (from) => JSON.stringify(packets().slice(from).map((p) => p.pressed_keys));
        const { badge, click } = pageControls(studio, { enabledOnly: true, names: ['text'] });
        const north = `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'N')`;
        const pressed = () => studio.run(`return ${north}?.getAttribute('aria-pressed') ?? null`);

        await startKioskManualDrive(studio, { badge, click }, { packets });
        const target = await centreOnDisplay(studio, north);
        assert.ok(target, 'the N button on the screen');
        shot('w-latched');

        const held = packets().length;
        resume = await freezePage(studio);
        await studio.waitFor(() => {
          const since = packets().slice(held);
          return since.length > 0 && since.at(-1).pressed_keys.length === 0;
        }, 30000, `the empty key set at the bridge while the page is frozen (seen ${seen(held)})`);
        const letGo = packets().length;
        shot('frozen-let-go');
        // The operator taps the latched button to let go; the frozen page takes the tap later.
        tapDisplay(display, target.x, target.y);
        await sleep(1500);
        resume();

        await studio.waitFor(async () => (await pressed()) === 'false', 60000, 'the latched button let go once the page ran again');
        const thawed = packets().length;
        await sleep(2000);
        assert.deepEqual(packets().slice(letGo).filter((p) => p.pressed_keys.length > 0), [],
          `a key drove after the let-go (seen ${seen(letGo)}, ${thawed - letGo} by the thaw)`);
        assert.equal(await pressed(), 'false', 'the tap made during the freeze latched the button again');
        shot('thawed');

        // A tap of the moment drives again.
        await click('N');
        await studio.waitFor(() => packets().slice(thawed).some((p) => p.pressed_keys.join() === 'w'), 30000, '"w" at the bridge after a new tap');
        await click('Stop Robot');
        await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 30000, 'stopped badge');
      }));
  }

  test('desktop at 1280x800: a held key leaves the key-state file while the page is frozen and does not come back after', capturing(() => studio, async () => {
    resume();
    await studio?.close();
    const { root, home, fake } = fakeDesktopRuntime();
    dirs.push(root, home);
    fake.setProgramFor('lerobot-teleoperate', { stdout: ['Teleop loop time: 3.1ms'], tick: 'Teleop loop time: 3.0ms', tickEvery: 20 });
    studio = await Studio.launch({ binary: APP, home });
    const shot = (name) => displayScreenshot(process.env.DISPLAY, `frozen-page-desktop-${name}`);
    const { keyFile, click } = await startDesktopTeleopHoldingW(studio, fake);
    // A real key reaches the page: pressed and let go, as the one during the freeze below.
    const page = await centreOnDisplay(studio, 'document.body');
    keyDisplay(process.env.DISPLAY, 'a', page.x, page.y, 'down');
    await studio.waitFor(() => read(keyFile) === '["w","a"]', 30000, `"a" beside "w" in the key-state file (reads ${read(keyFile)})`);
    keyDisplay(process.env.DISPLAY, 'a', page.x, page.y, 'up');
    await studio.waitFor(() => read(keyFile) === '["w"]', 30000, `"a" let go in the key-state file (reads ${read(keyFile)})`);
    shot('w-held');

    resume = await freezePage(studio);
    await studio.waitFor(() => read(keyFile) === '[]', 30000, `the key-state file emptied while the page is frozen (reads ${read(keyFile)})`);
    shot('frozen-let-go');
    // A key typed while the page cannot run, handed to it once it runs again.
    keyDisplay(process.env.DISPLAY, 'a', page.x, page.y);
    await sleep(1500);
    resume();
    await studio.waitFor(() => studio.run('return document.readyState === "complete"'), 60000, 'the page answering again');
    await sleep(2000);
    assert.equal(read(keyFile), '[]', 'the key drove again once the page ran again');
    shot('thawed');

    // Let go and pressed again: it drives again.
    await withTimeout(studio.wd.actions({ async: true }).keyUp('w').perform(), 10000, 'key w up');
    await withTimeout(studio.wd.actions({ async: true }).keyDown('w').perform(), 10000, 'key w down again');
    await studio.waitFor(() => read(keyFile) === '["w"]', 30000, `"w" in the key-state file after a new press (reads ${read(keyFile)})`);
    await withTimeout(studio.wd.actions({ async: true }).keyUp('w').perform(), 10000, 'key w up');
    await click('Stop Control');
  }));
});
