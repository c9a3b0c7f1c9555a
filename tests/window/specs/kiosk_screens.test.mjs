// The kiosk window on the robot's own screens, which may be small and have no window manager:
// at each size the window covers the screen, the top bar's Wi-Fi and battery buttons and the
// Settings link are on the screen and can be hit, a page taller than the screen scrolls to its
// end, and nothing on a page spills out of its box or off the screen once the robot's readings
// are in. Each page at each size leaves a screenshot among the test artefacts.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { APP_TEST, ORIGIN, SOURCE_DIR, Studio, capturing, screen, sleep, smallDisplays } from '../lib/studio.mjs';
import { spills } from '../lib/overflow.mjs';
import { routeTable, skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';

const small = Object.keys(smallDisplays).map(screen);
const screens = [{ size: '1920x1080', display: process.env.DISPLAY, width: 1920, height: 1080 }, ...small];

// Changes the monitor of a display as plugging in another screen does.
const setMonitorSize = (display, width, height) =>
  execFileSync('python3', [path.join(SOURCE_DIR, 'tests/window/lib/set_monitor_size.py'), display, String(width), String(height)], { stdio: 'pipe' });

// Where the window and the page's parts are, as the page sees them.
const LAYOUT = `
  const box = (e) => { if (!e) return null; const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
  // The control a tap on its middle reaches, as a finger would.
  const hit = (e) => {
    if (!e) return false;
    const r = e.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!at && (at === e || e.contains(at));
  };
  const settings = [...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === 'Settings') || null;
  const battery = document.querySelector('[data-testid="kiosk-battery-button"]');
  const wifi = document.querySelector('button[title="WiFi Settings"]');
  const main = document.querySelector('.kiosk-mode main');
  main.scrollTop = main.scrollHeight;
  return {
    screen: [screen.width, screen.height],
    window: [window.outerWidth, window.outerHeight],
    viewport: [window.innerWidth, window.innerHeight],
    frame: box(document.querySelector('.kiosk-mode')),
    main: box(main),
    scrolledToEnd: main.scrollTop + main.clientHeight >= main.scrollHeight - 1,
    controls: { battery: box(battery), wifi: box(wifi), settings: box(settings) },
    hits: { battery: hit(battery), wifi: hit(wifi), settings: hit(settings) },
  };`;

const inside = (b, [width, height]) => b && b.left >= 0 && b.top >= 0 && b.right <= width + 0.5 && b.bottom <= height + 0.5;

describe('the kiosk window on small screens', { skip: skipWithoutFrontend || (small.length === 0 && 'no small displays (run through scripts/test-window.sh)') }, () => {
  let studio;
  after(async () => { await studio?.close(); });
  const pages = routeTable().filter((r) => r.frame === 'kiosk' && !r.redirectTo).map((r) => r.path);

  for (const s of screens) {
    test(`covers a ${s.size} screen and keeps every kiosk page usable there`, capturing(() => studio, async () => {
      await studio?.close();
      studio = await Studio.launch({ binary: APP_TEST, kiosk: true, env: { DISPLAY: s.display } });
      for (const page of pages) {
        await studio.navigate(`${ORIGIN}${page}`);
        await waitForPage(studio, page);
        const expected = [s.width, s.height];
        // The window is sized by the shell once the page is up; wait for it rather than a time.
        const layout = await studio.waitFor(async () => {
          const l = await studio.run(LAYOUT);
          return l.viewport[0] === s.width && l.viewport[1] === s.height ? l : null;
        }, 30000, `${page}: viewport ${s.size}`).catch(async (error) => {
          await studio.screenshot(`kiosk-screen-${s.size}-${page}`);
          throw new Error(`${error.message}; layout ${JSON.stringify(await studio.run(LAYOUT))}`);
        });
        const where = `${s.size} ${page}`;
        assert.deepEqual(layout.screen, expected, `${where}: the display's size`);
        assert.deepEqual(layout.window, expected, `${where}: the window covers the screen`);
        assert.ok(inside(layout.frame, expected), `${where}: the frame fits the screen ${JSON.stringify(layout.frame)}`);
        assert.ok(inside(layout.main, expected), `${where}: the scrolling area fits the screen ${JSON.stringify(layout.main)}`);
        assert.ok(layout.scrolledToEnd, `${where}: the page scrolls to its end`);
        const controls = page.startsWith('/kiosk/setup') ? ['battery', 'wifi'] : ['battery', 'wifi', 'settings'];
        for (const name of controls) {
          assert.ok(inside(layout.controls[name], expected), `${where}: ${name} on the screen ${JSON.stringify(layout.controls[name])}`);
          assert.ok(layout.hits[name], `${where}: ${name} can be tapped`);
        }
        // The readings replace the placeholders in the top bar and on the home tiles at once;
        // their texts ("Unknown", "Disconnected") are what needs the room.
        await studio.waitFor(() => studio.run('return document.querySelector(".kiosk-mode .animate-pulse.rounded") === null'), 30000, `${where}: the robot's readings shown`);
        // The picture shows the page's top, once the window has painted what changed.
        await studio.run('document.querySelector(".kiosk-mode main").scrollTop = 0');
        await sleep(400);
        await studio.screenshot(`kiosk-screen-${s.size}-${page}`);
        assert.deepEqual(await spills(studio, '.kiosk-mode'), [], `${where}: what spills out of its box or off the screen`);
      }
    }));
  }

  test('follows its monitor when the screen changes', capturing(() => studio, async () => {
    const large = small.find((s) => s.size === '1024x600');
    assert.ok(large, 'a 1024x600 display');
    await studio?.close();
    studio = await Studio.launch({ binary: APP_TEST, kiosk: true, env: { DISPLAY: large.display } });
    await waitForPage(studio, '/kiosk/');
    const viewport = (width, height) => studio.waitFor(async () => {
      const v = await studio.run('return [window.innerWidth, window.innerHeight]');
      return v[0] === width && v[1] === height ? v : null;
    }, 30000, `viewport ${width}x${height}`);
    await viewport(1024, 600);
    try {
      setMonitorSize(large.display, 800, 480);
      await viewport(800, 480);
      await studio.screenshot('kiosk-screen-monitor-changed-800x480');
      setMonitorSize(large.display, 1024, 600);
      await viewport(1024, 600);
    } finally {
      setMonitorSize(large.display, 1024, 600);
    }
  }));
});
