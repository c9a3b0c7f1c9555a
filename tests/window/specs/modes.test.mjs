// Window steps of the two modes: kiosk full screen without decorations, page moved to
// "/kiosk/", close refused; desktop mode closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ORIGIN, Studio, capturing, isRunning, sleep } from '../lib/studio.mjs';

async function withStudio(options, body) {
  const studio = await Studio.launch(options);
  try {
    await capturing(() => studio, body.bind(null, studio))({ name: options.name });
  } finally {
    await studio.close();
  }
}

const windowState = async (studio) => ({
  fullscreen: (await studio.invoke('plugin:window|is_fullscreen')).ok,
  decorated: (await studio.invoke('plugin:window|is_decorated')).ok,
  resizable: (await studio.invoke('plugin:window|is_resizable')).ok,
});

for (const [how, options] of [
  ['--kiosk', { kiosk: true, startPath: '/desktop/home/' }],
  ['TANDRELL_APP_MODE', { env: { TANDRELL_APP_MODE: ' Kiosk ' }, startPath: '/kiosk/home/' }],
]) {
  test(`kiosk mode (${how}): full screen, no decorations, moved to /kiosk/, close refused`, () =>
    withStudio({ name: `kiosk ${how}`, ...options }, async (studio) => {
      await studio.waitFor(() => studio.run('return location.pathname === "/kiosk/" && document.readyState === "complete"'), 10000, 'redirect to /kiosk/');
      assert.equal(await studio.run('return document.getElementById("page").dataset.page'), 'kiosk');
      assert.match(studio.output, /^kiosk_detected=true$/m);
      assert.deepEqual(await windowState(studio), { fullscreen: true, decorated: false, resizable: false });
      const size = await studio.waitFor(async () => {
        const s = await studio.run('return [innerWidth, innerHeight, screen.width, screen.height]');
        return s[0] === s[2] && s[1] === s[3] ? s : null;
      }, 5000, 'window fills the screen');
      assert.deepEqual(size, [1920, 1080, 1920, 1080]);
      assert.equal(await studio.run('return getComputedStyle(document.body).cursor'), 'none');

      const pid = studio.appPid();
      assert.deepEqual(await studio.invoke('plugin:window|close'), { ok: null });
      await sleep(500);
      assert.ok(isRunning(pid), 'the program exited');
      assert.deepEqual(await studio.invoke('plugin:window|get_all_windows'), { ok: ['main'] });
      assert.equal(await studio.run('return location.pathname'), '/kiosk/');
    }));
}

test('desktop mode: decorated, resizable, not full screen, and a close request closes', () =>
  withStudio({ name: 'desktop close' }, async (studio) => {
    assert.match(studio.output, /^kiosk_detected=false$/m);
    assert.deepEqual(await windowState(studio), { fullscreen: false, decorated: true, resizable: true });
    assert.equal(await studio.run('return location.href'), `${ORIGIN}/index.html`);
    assert.notEqual(await studio.run('return getComputedStyle(document.body).cursor'), 'none');
    const pid = studio.appPid();
    assert.ok(isRunning(pid));
    studio.invoke('plugin:window|close').catch(() => {});
    await studio.waitFor(() => !isRunning(pid), 10000, 'program exit after close');
  }));
