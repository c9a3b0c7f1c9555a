// The window's page stops answering while robots run (its web process stopped with SIGSTOP
// stands in for a page that hangs: a script in a loop, a starved machine): within a few seconds
// the window lets go of every held key, names what runs and offers its own Stop, a real tap on
// which ends it; past the bound the web process is ended and the page comes back as after a
// crash. A page that answers again before the bound is shown again, its keys still let go. The
// driver cannot reach a stopped page: what the window shows is read from the display and the
// program's output. Each state leaves a screenshot of the whole display.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { APP, Studio, capturing, dataDirOf, fakeKioskRobot, isRunning, kioskUv, sleep, smallDisplays } from '../lib/studio.mjs';
import { fakeDesktopRuntime } from '../lib/fake_uv.mjs';
import { displayScreenshot, findColour, readDisplay, reattachDriver, stopUntilResumed, tapDisplay, webProcessPids } from '../lib/web_process.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { bridgePackets, pageControls, startDesktopTeleopHoldingW, startKioskManualDrive } from './page_controls.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');
const windowLog = (home) => read(path.join(dataDirOf(home), 'logs/window.log'));
// The window's Stop is drawn in the theme's red-600.
const STOP_RED = [220, 38, 38];
// Time to see the Stop and tap it before the window ends the silent page (a hook the program
// honours only when its starter sets it; the real bound is shorter).
const GIVE_UP_MS = 30000;

// A host that says its pid, so the test sees it gone.
const HOST = `#!/bin/sh
echo $$ > "$FAKE_DIR/host.pid"
echo "waiting for commands"
while :; do sleep 0.2; done
`;

const after_ = (studio, mark) => studio.output.slice(mark);

// The window noticed the silence: its line, the core's release of the keys, and its Stop drawn.
async function waitForTheWindowsStop(studio, display, mark, runs) {
  await studio.waitFor(() => /The page of window main has not answered for \d+ ms; every held key is let go/.test(after_(studio, mark)),
    30000, 'the window noticing its page stopped answering');
  await studio.waitFor(() => /The page of window main stopped answering \(no answer for \d+ ms\); every held key was released/.test(after_(studio, mark)),
    30000, 'the core letting go of every held key');
  await studio.waitFor(() => runs.test(after_(studio, mark)), 30000,
    `the message naming what runs (the program said: ${after_(studio, mark).split('\n').filter((l) => l.includes('shows')).join(' | ')})`);
  return studio.waitFor(() => findColour(readDisplay(display), STOP_RED), 30000, 'the window\'s Stop drawn');
}

// A tap on the window's Stop ends what runs; then, past the bound, the silent page is ended and
// a new web process brings it back.
async function tapStopAndWaitForThePageBack(studio, display, size, mark, frozen, stop, ended) {
  const [width, height] = size.split('x').map(Number);
  assert.ok(stop.bottom < height && stop.right < width, 'the Stop fits the screen');
  tapDisplay(display, stop.x, stop.y);
  await studio.waitFor(ended, 30000, 'what ran ended by the window\'s Stop');
  await studio.waitFor(() => /shows nothing running/.test(after_(studio, mark)), 30000, 'the message saying nothing runs any more');
  await studio.waitFor(() => !findColour(readDisplay(display), STOP_RED), 30000, 'the Stop gone once nothing runs');
  await studio.waitFor(() => !isRunning(frozen), GIVE_UP_MS + 60000, 'the silent web process ended by the window');
  assert.match(after_(studio, mark), /The page of window main has not answered for \d+ ms; its web process is ended/);
  // Ended, it is a lost page: never shown again as one that answered.
  assert.doesNotMatch(after_(studio, mark), /answers again/);
  await studio.waitFor(() => webProcessPids(studio.appPid()).some((p) => p !== frozen), 120000, 'a new web process');
  await reattachDriver(studio);
}

describe('a page that stops answering', { skip: skipWithoutFrontend }, () => {
  let studio;
  let resume = () => {};
  const dirs = [];
  after(async () => {
    resume();
    await studio?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  // The kiosk robot page with the host and manual control running and N latched.
  async function kioskDriving(size, env) {
    resume();
    await studio?.close();
    const robot = fakeKioskRobot({ host: HOST, uv: kioskUv({ manualDrive: true }) });
    dirs.push(robot.root, robot.home);
    studio = await Studio.launch({ binary: APP, kiosk: true, home: robot.home, env: { DISPLAY: smallDisplays[size], ...env, ...robot.env } });
    const { badge, click } = pageControls(studio, { enabledOnly: true, names: ['text'] });
    const packets = bridgePackets(robot.fake);
    await startKioskManualDrive(studio, { badge, click }, { packets });
    const host = Number(read(path.join(robot.fake, 'host.pid')).trim());
    const bridge = Number(read(path.join(robot.fake, 'bridge-pid')).trim());
    assert.ok(isRunning(host) && isRunning(bridge), 'the host and its bridge run');
    const page = await studio.waitFor(() => webProcessPids(studio.appPid())[0], 60000, 'the window\'s web process');
    return { ...robot, badge, click, packets, host, bridge, page };
  }

  // The bridge's last key set, after `held` packets, is empty.
  const letGo = (packets, held) => () => {
    const since = packets().slice(held);
    return since.length > 0 && since.at(-1).pressed_keys.length === 0;
  };
  const RUNS = /The window main shows: Running now: robot host \([^)]*\), manual control \([^)]*\)\. with its Stop/;

  for (const size of ['1024x600', '800x480']) {
    test(`kiosk at ${size}: the window's Stop ends the host and its bridge, and past the bound the page comes back`,
      { skip: !smallDisplays[size] && `no ${size} display (run through scripts/test-window.sh)` },
      capturing(() => studio, async () => {
        const display = smallDisplays[size];
        const { home, packets, host, bridge, page, badge } = await kioskDriving(size, { TANDRELL_TEST_PAGE_ANSWER_GIVE_UP_MS: String(GIVE_UP_MS) });
        const held = packets().length;
        const mark = studio.output.length;
        resume = stopUntilResumed([page]);
        try {
          await studio.waitFor(letGo(packets, held), 30000, `the empty key set at the bridge (seen ${JSON.stringify(packets().slice(held).map((p) => p.pressed_keys))})`);
          const stop = await waitForTheWindowsStop(studio, display, mark, RUNS);
          displayScreenshot(display, `page-not-answering-${size}-stop-shown`);
          assert.match(windowLog(home), /The page of window main stopped answering \(no answer for \d+ ms\); every held key was released: 1 manual drive bridge/);
          await tapStopAndWaitForThePageBack(studio, display, size, mark, page, stop, () => !isRunning(host) && !isRunning(bridge));
        } finally {
          resume();
        }
        assert.match(windowLog(home), /The Stop of window main was pressed while its page was away; stopping: robot host \([^)]*\), manual control \([^)]*\)/);
        const { button } = pageControls(studio, { enabledOnly: true, names: ['text'] });
        await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped' && (await button('Start Robot')), 60000, 'the page back showing the host stopped');
        assert.deepEqual((await studio.invoke('get_robot_operations')).ok, []);
        await studio.screenshot(`page-not-answering-${size}-page-back`);
      }));
  }

  test('kiosk at 1024x600: a page that answers again before the bound is shown again, and its latched key stays let go',
    { skip: !smallDisplays['1024x600'] && 'no 1024x600 display (run through scripts/test-window.sh)' },
    capturing(() => studio, async () => {
      const display = smallDisplays['1024x600'];
      // The real bound: the page answers well before it.
      const { packets, host, bridge, page, badge } = await kioskDriving('1024x600', {});
      const held = packets().length;
      const mark = studio.output.length;
      resume = stopUntilResumed([page]);
      try {
        await studio.waitFor(letGo(packets, held), 30000, 'the empty key set at the bridge');
        await waitForTheWindowsStop(studio, display, mark, RUNS);
        displayScreenshot(display, 'page-not-answering-thaw-stop-shown');
      } finally {
        resume();
      }
      await studio.waitFor(() => /The page of window main answers again; it is shown again/.test(after_(studio, mark)), 30000, 'the window seeing its page answer again');
      await studio.waitFor(() => !findColour(readDisplay(display), STOP_RED), 30000, 'the window\'s Stop gone with its message');
      assert.doesNotMatch(after_(studio, mark), /its web process is ended/);
      assert.ok(isRunning(page), 'the web process that answered again runs on');
      // The page is the same page, its runs untouched.
      await studio.waitFor(async () => (await badge('Robot Control')) === 'Running', 30000, 'the page shown again with the host running');
      assert.ok(isRunning(host) && isRunning(bridge), 'the host and its bridge run on');
      const thawed = packets().length;
      await sleep(2000);
      const released = packets().slice(held);
      const firstEmpty = released.findIndex((p) => p.pressed_keys.length === 0);
      assert.deepEqual(released.slice(firstEmpty).filter((p) => p.pressed_keys.length > 0), [],
        `a key drove after the release (seen ${JSON.stringify(released.map((p) => p.pressed_keys))}, ${thawed - held} before the thaw)`);
      await studio.screenshot('page-not-answering-thaw-page-shown');
      const { click } = pageControls(studio, { enabledOnly: true, names: ['text'] });
      await click('Stop Robot');
      await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 30000, 'stopped badge');
    }));

  test('desktop at 1280x800: a held key leaves the key-state file, the window\'s Stop ends the teleoperation, and the page comes back',
    { skip: !smallDisplays['1280x800'] && 'no 1280x800 display (run through scripts/test-window.sh)' },
    capturing(() => studio, async () => {
      resume();
      await studio?.close();
      const display = smallDisplays['1280x800'];
      const { root, home, fake } = fakeDesktopRuntime();
      dirs.push(root, home);
      fake.setProgramFor('lerobot-teleoperate', { stdout: ['Teleop loop time: 3.1ms'], tick: 'Teleop loop time: 3.0ms', tickEvery: 20 });
      studio = await Studio.launch({ binary: APP, home, env: { DISPLAY: display, TANDRELL_TEST_PAGE_ANSWER_GIVE_UP_MS: String(GIVE_UP_MS) } });
      const { keyFile, click } = await startDesktopTeleopHoldingW(studio, fake);
      await studio.screenshot('page-not-answering-desktop-w-held');

      const page = await studio.waitFor(() => webProcessPids(studio.appPid())[0], 60000, 'the window\'s web process');
      const mark = studio.output.length;
      resume = stopUntilResumed([page]);
      try {
        await studio.waitFor(() => read(keyFile) === '[]', 30000, `the key-state file emptied (reads ${read(keyFile)})`);
        const stop = await waitForTheWindowsStop(studio, display, mark, /The window main shows: Running now: teleoperation \(arm\)\. with its Stop/);
        displayScreenshot(display, 'page-not-answering-desktop-stop-shown');
        assert.match(windowLog(home), /The page of window main stopped answering \(no answer for \d+ ms\); every held key was released: 0 manual drive bridge\(s\), 1 key-state file/);
        await tapStopAndWaitForThePageBack(studio, display, '1280x800', mark, page, stop,
          () => /The Stop of window main was pressed while its page was away; stopping: teleoperation \(arm\)/.test(windowLog(home)));
      } finally {
        resume();
      }
      await studio.waitFor(async () => (await studio.invoke('get_robot_operations')).ok?.length === 0, 60000, 'nothing running once the Stop took');
      assert.notEqual(read(keyFile), '["w"]', 'the key drove again');
      await studio.waitFor(() => studio.run('return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Start Control")'), 60000, 'the page back showing the teleoperation stopped');
      await studio.screenshot('page-not-answering-desktop-page-back');
    }));
});
