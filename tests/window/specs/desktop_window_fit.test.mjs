// The desktop window opens fitted to the screen it opens on: on a 1280x720 screen the window
// is no taller than the screen and the side bar's Settings is on it and can be clicked.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { APP_TEST, SOURCE_DIR, Studio, capturing, screen, sleep, withInstalledRuntime, freshHome } from '../lib/studio.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';

const display = screen('1280x800');
const setMonitorSize = (width, height) =>
  execFileSync('python3', [path.join(SOURCE_DIR, 'tests/window/lib/set_monitor_size.py'), display.display, String(width), String(height)], { stdio: 'pipe' });

describe('the desktop window on a small screen', { skip: skipWithoutFrontend || (!display.display && 'no 1280x800 display (run through scripts/test-window.sh)') }, () => {
  let studio;
  after(async () => {
    await studio?.close();
    setMonitorSize(1280, 800);
  });

  test('opens no larger than a 1280x720 screen, with Settings on it', capturing(() => studio, async () => {
    setMonitorSize(1280, 720);
    studio = await Studio.launch({ binary: APP_TEST, home: withInstalledRuntime(freshHome()), env: { DISPLAY: display.display } });
    await waitForPage(studio, '/desktop/', { ms: 60000 });
    const layout = await studio.waitFor(() => studio.run(`
      const settings = [...document.querySelectorAll('nav a, nav button')].find((b) => b.textContent.trim() === 'Settings');
      if (!settings) return null;
      const r = settings.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { screen: [screen.width, screen.height], window: [outerWidth, outerHeight], viewport: [innerWidth, innerHeight],
        settings: [r.left, r.top, r.right, r.bottom], reached: !!hit && (hit === settings || settings.contains(hit)) };`), 30000, 'the side bar');
    await sleep(400);
    await studio.screenshot('desktop-window-1280x720');
    assert.deepEqual(layout.screen, [1280, 720], JSON.stringify(layout));
    assert.ok(layout.window[1] <= 720 && layout.viewport[1] <= 720, `the window fits the screen ${JSON.stringify(layout)}`);
    assert.ok(layout.settings[3] <= layout.viewport[1] + 0.5, `Settings on the screen ${JSON.stringify(layout)}`);
    assert.ok(layout.reached, `Settings can be clicked ${JSON.stringify(layout)}`);
  }));
});
