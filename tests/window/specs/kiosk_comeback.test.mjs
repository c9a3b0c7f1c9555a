// The kiosk never stays dark: a studio killed as the out-of-memory killer kills it, or taken
// down by WebKit's own abort, comes back on its screen, started as the robot started it, with
// nothing of the old program's operations left running or started twice, and its page says
// once what the death stopped; it keeps coming back, each time after a longer pause; an orderly
// quit and a stop signal end it for good. The process the robot (here the driver) started is
// the studio's supervisor; the studio is its child.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { APP, ORIGIN, Studio, capturing, childPids, dataDirOf, fakeKioskRobot, isRunning, kioskHost, kioskUv, screen, withTimeout } from '../lib/studio.mjs';
import { displayScreenshot, findColour, reattachDriver, readDisplay, webProcessPids } from '../lib/web_process.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');
const HOST = kioskHost({ announce: true });
const UV = kioskUv({ manualDrive: true });

const cmdline = (pid) => read(`/proc/${pid}/cmdline`).split('\0');
// The studio under its supervisor: its child running the program, not a dead one's watcher (nor
// what else of a dead one came to it), nor the screen of a pause.
const studioUnder = (supervisor) => childPids(supervisor).find((p) => isRunning(p) && cmdline(p)[0] === APP
  && !['--halvex-orphan-watch', '--halvex-comeback-pause'].includes(cmdline(p)[1]));
// The screen the supervisor shows while the studio is down: its process, and its window by title.
const pauseScreens = (supervisor) => childPids(supervisor).filter((p) => isRunning(p) && cmdline(p)[1] === '--halvex-comeback-pause');
const pauseWindowListed = (display) => execFileSync('xwininfo', ['-root', '-tree', '-display', display]).toString().includes('"The studio starts again"');
// The kiosk theme's background over the whole screen with white text on it, where a pause once
// left the display black.
const KIOSK_BACKGROUND = [15, 23, 42];
function pauseScreenDrawn(display) {
  const shown = readDisplay(display);
  const background = findColour(shown, KIOSK_BACKGROUND, (shown.width * shown.height) / 2);
  const covers = background && background.left === 0 && background.top === 0
    && background.right === shown.width - 1 && background.bottom === shown.height - 1;
  return covers && findColour(shown, [255, 255, 255], 50) !== null;
}
// Every running process of the fake host (a script: "/bin/sh <path>").
const hostPids = (project) => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(Number)
  .filter((p) => isRunning(p) && cmdline(p).includes(path.join(project, 'modules/lerobot-halvex/.venv/bin/tandrell-host')));

// An enabled button by its text; a notification over it on a small screen is waited out.
const controls = (studio) => pageControls(studio, { enabledOnly: true, names: ['text'] });

// The kiosk robot page with the host and manual control running; returns their pids.
async function startHostAndBridge(studio, fake, project) {
  const { badge, click } = controls(studio);
  await studio.navigate(`${ORIGIN}/kiosk/robot/`);
  await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 30000, 'robot control shown stopped');
  await click('Start Robot');
  await studio.waitFor(async () => (await badge('Robot Control')) === 'Running', 20000, 'running badge');
  await click('Start Manual Control');
  await studio.waitFor(async () => (await badge('manual-control')) === 'Ready', 20000, 'manual control ready');
  const hosts = hostPids(project);
  assert.equal(hosts.length, 1, `one host runs (${hosts})`);
  const bridge = await studio.waitFor(() => { const pid = Number(read(path.join(fake, 'bridge-pid'))); return pid > 0 && isRunning(pid) ? pid : null; }, 30000, 'the bridge listener running');
  return { host: hosts[0], bridge };
}

// Once the studio under `supervisor` is another than `dead`, a driver attaches to it (the
// comeback has the inspector address of the robot's start) and its page is looked at.
async function waitForComeback(studio, supervisor, dead, check, what) {
  const next = await studio.waitFor(() => { const p = studioUnder(supervisor); return p && p !== dead ? p : null; }, 60000, 'a studio started again');
  await studio.waitFor(() => webProcessPids(next).length > 0, 120000, 'the new studio\'s web process');
  await reattachDriver(studio, 120000);
  await studio.waitFor(check, 120000, what);
  return next;
}

// Nothing comes back: the supervisor ends, and with it the last thing that could start one.
async function waitForTheEnd(studio, supervisor, studioPid) {
  await studio.waitFor(() => !isRunning(studioPid), 60000, 'the studio ended');
  await studio.waitFor(() => !isRunning(supervisor), 60000, 'its supervisor ended');
}

const comebackLog = (home) => read(path.join(dataDirOf(home), 'logs/comeback.log'));

const COMEBACK = 'The studio stopped unexpectedly and was started again.';
// The comeback's notice: its text once it is shown, slid in whole.
const noticeShown = (studio) => studio.run(`return [...document.querySelectorAll('[data-notification][data-type="warning"]')]
  .filter((t) => getComputedStyle(t).opacity === '1')
  .map((t) => t.textContent.trim()).find((t) => t.includes(arguments[0])) ?? null`, COMEBACK);

describe('the kiosk comes back after the studio dies', { skip: skipWithoutFrontend }, () => {
  let studio;
  const dirs = [];
  after(async () => {
    await studio?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  const ends = [
    { size: '1024x600', what: 'an orderly quit', end: (s) => s.invoke('plugin:process|exit', { code: 0 }).catch(() => {}) },
    { size: '800x480', what: 'SIGTERM', end: (s, studioPid) => process.kill(studioPid, 'SIGTERM') },
  ];
  for (const { size, what, end } of ends) {
    const { display } = screen(size);
    test(`kiosk at ${size}: a kill -9 brings the page back with nothing running twice; then ${what} ends it for good`,
      { skip: !display && `no ${size} display (run through scripts/test-window.sh)` },
      capturing(() => studio, async () => {
        await studio?.close();
        const { root, home, fake, project, env } = fakeKioskRobot({ host: HOST, uv: UV });
        dirs.push(root, home);
        studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: display, ...env } });
        const supervisor = studio.appPid();
        const first = studioUnder(supervisor);
        assert.ok(first, 'the studio runs under the process the driver started');
        const { host, bridge } = await startHostAndBridge(studio, fake, project);
        await studio.screenshot(`comeback-${size}-running`);

        const killedAt = Date.now();
        process.kill(first, 'SIGKILL');
        // The old watcher stops what the dead studio ran before anything comes back.
        await studio.waitFor(() => !isRunning(host) && !isRunning(bridge), 60000, 'the old host and bridge stopped');
        const { badge, button } = controls(studio);
        const again = await waitForComeback(studio, supervisor, first,
          async () => (await studio.run('return location.pathname')) === '/kiosk/', 'the kiosk page back');
        console.log(`kiosk at ${size}: the page was back ${Date.now() - killedAt} ms after the kill`);
        // It says what the death cut short, as the dead studio's watcher stopped it.
        const notice = await studio.waitFor(() => noticeShown(studio), 30000, 'the comeback notice');
        assert.equal(notice, `${COMEBACK} Stopped: the robot host and manual drive.`);
        await studio.screenshot(`comeback-${size}-back`);
        // Once: the core has given it to the page, and a page loaded again is not told twice.
        assert.deepEqual(await studio.invoke('take_kiosk_comeback_notice'), { ok: null });
        const { innerWidth, innerHeight } = await studio.run('return { innerWidth, innerHeight }');
        assert.equal(`${innerWidth}x${innerHeight}`, size, 'the window covers the screen again');
        // What runs is shown: nothing. The new program started no host of its own.
        await studio.navigate(`${ORIGIN}/kiosk/robot/`);
        await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped' && (await button('Start Robot')), 30000, 'the host shown stopped');
        assert.notEqual(await badge('manual-control'), 'Ready', 'manual control not shown running');
        assert.deepEqual(hostPids(project), [], 'no second host');
        const bridgeRuns = read(path.join(fake, 'uv-runs')).split('\n').filter((l) => l.includes('tandrell-manual-drive'));
        assert.equal(bridgeRuns.length, 1, 'the bridge was not started again');
        assert.match(studio.output, /The studio ended without a quit \(killed by SIGKILL\); it starts again/);
        assert.match(comebackLog(home), /it starts again in 1 s, once what it ran is stopped \(death 1 in a row\)/);

        await end(studio, again);
        await waitForTheEnd(studio, supervisor, again);
        assert.equal(studioUnder(supervisor), undefined, 'no studio came back');
        assert.doesNotMatch(comebackLog(home), /death 2 in a row/);
      }));
  }

  // A machine short of memory kills the studio again and again: past the five comebacks it
  // once stopped at, the kiosk comes back each time, after a pause that doubles. The test's
  // starter shortens the pauses to a tenth of a second for the first.
  test('kiosk at 1024x600: the studio killed seven times comes back after each, each pause longer than the last',
    { skip: !screen('1024x600').display && 'no 1024x600 display (run through scripts/test-window.sh)' },
    capturing(() => studio, async () => {
      await studio?.close();
      const { root, home, env } = fakeKioskRobot({ host: HOST, uv: UV });
      dirs.push(root, home);
      const first = 100;
      studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: screen('1024x600').display, TANDRELL_TEST_FIRST_COMEBACK_PAUSE_MS: String(first), ...env } });
      const supervisor = studio.appPid();
      let current = studioUnder(supervisor);
      for (let death = 1; death <= 7; death++) {
        const killedAt = Date.now();
        process.kill(current, 'SIGKILL');
        const pause = first * 2 ** (death - 1);
        const said = await studio.waitFor(() => studio.output.includes(`(death ${death} in a row)`), 60000, `the supervisor's line on death ${death}`);
        assert.ok(said);
        assert.match(studio.output, new RegExp(`it starts again in ${pause} ms, once what it ran is stopped \\(death ${death} in a row\\)`));
        const dead = current;
        current = await waitForComeback(studio, supervisor, dead, () => noticeShown(studio), `the notice after death ${death}`);
        // The new studio is seen only after the pause, however slow the machine.
        assert.ok(Date.now() - killedAt >= pause, `death ${death}: back ${Date.now() - killedAt} ms after the kill, before its ${pause} ms pause`);
        assert.equal(await noticeShown(studio), `${COMEBACK} No robot operation was running.`);
        await studio.screenshot(`comeback-1024x600-death-${death}`);
        // The operator taps it away.
        await withTimeout(studio.wd.findElement(By.css('[data-notification][data-type="warning"]')).then((e) => e.click()), 10000, 'tap on the notice');
        await studio.waitFor(() => studio.run('return document.querySelectorAll(\'[data-notification][data-type="warning"]\').length === 0'), 20000, 'the notice tapped away');
      }
      assert.ok(isRunning(supervisor), 'the supervisor still runs');
      assert.doesNotMatch(studio.output, /stays down|after coming back/);
    }));

  // The screen is never black while the kiosk waits to start the studio again: it says that the
  // studio stopped, what its watcher stopped and when it starts again, and goes before the next
  // studio comes; a stop in a pause ends the supervisor and its screen without waiting. The real
  // pauses double with each death in a row: the studio is killed as soon as it is back until a
  // pause is long enough to see its screen drawn, however slow the machine.
  test('kiosk at 1024x600: a comeback pause shows what stopped and when the studio starts again, and a stop in a pause ends it',
    { skip: !screen('1024x600').display && 'no 1024x600 display (run through scripts/test-window.sh)' },
    capturing(() => studio, async () => {
      await studio?.close();
      const { display } = screen('1024x600');
      const { root, home, fake, project, env } = fakeKioskRobot({ host: HOST, uv: UV });
      dirs.push(root, home);
      studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: display, ...env } });
      const supervisor = studio.appPid();
      let current = studioUnder(supervisor);
      // The first death cuts the host and its bridge short; the studios after it run nothing.
      await startHostAndBridge(studio, fake, project);
      const stoppedBy = (death) => (death === 1 ? 'Stopped: the robot host and manual drive.' : 'No robot operation was running.');
      let seen = null;
      let death = 0;
      while (!seen) {
        death++;
        assert.ok(death <= 7, 'no pause screen seen in seven pauses, the last of a minute');
        const mark = studio.output.length;
        process.kill(current, 'SIGKILL');
        await studio.waitFor(() => studio.output.includes(`(death ${death} in a row)`), 60000, `the supervisor's line on death ${death}`);
        const dead = current;
        const outcome = await studio.waitFor(() => {
          const line = studio.output.slice(mark).split('\n').find((l) => l.startsWith('The comeback pause screen shows: ') && l.includes(stoppedBy(death)));
          if (line && pauseScreens(supervisor).length === 1 && pauseWindowListed(display) && pauseScreenDrawn(display)) return { line };
          const next = studioUnder(supervisor);
          return next && next !== dead ? { next } : null;
        }, 180000, `the pause screen drawn or the studio back after death ${death}`);
        if (outcome.line) seen = outcome.line;
        else current = outcome.next;
      }
      displayScreenshot(display, `comeback-pause-1024x600-death-${death}`);
      assert.match(seen, /^The comeback pause screen shows: The studio stopped unexpectedly\. [^.]+\. It starts again in \d+ seconds? \(at \d\d:\d\d:\d\d\)\.$/);
      assert.ok(seen.includes(stoppedBy(death)), seen);
      const [shownBy] = pauseScreens(supervisor);

      // Gone before the studio that comes back, which is drawn in its place.
      const dead = current;
      current = await waitForComeback(studio, supervisor, dead, () => noticeShown(studio), `the notice after death ${death}`);
      assert.equal(isRunning(shownBy), false, 'the pause screen outlived the pause');
      assert.deepEqual(pauseScreens(supervisor), []);
      assert.equal(pauseWindowListed(display), false, 'the pause screen\'s window is still on the display');
      await studio.screenshot(`comeback-pause-1024x600-back-after-death-${death}`);

      // A stop while the studio is down does not wait for the pause, nor for its screen.
      process.kill(current, 'SIGKILL');
      await studio.waitFor(() => studio.output.includes(`(death ${death + 1} in a row)`), 60000, `the supervisor's line on death ${death + 1}`);
      const screenPid = await studio.waitFor(() => pauseScreens(supervisor)[0], 60000, 'the next pause\'s screen');
      process.kill(supervisor, 'SIGTERM');
      await studio.waitFor(() => !isRunning(supervisor), 60000, 'the supervisor ended by its stop');
      await studio.waitFor(() => !isRunning(screenPid), 60000, 'the pause screen ended with the supervisor');
      assert.match(studio.output, /The studio was told to stop while it was down; it is not started again\./);
      assert.equal(studioUnder(supervisor), undefined, 'no studio came back');
    }));

  // Nothing is left to bring the studio back once its supervisor is killed: the studio quits as
  // for a stop, and what it ran goes with it, rather than driving on unsupervised.
  test('kiosk at 800x480: a kill of the supervisor alone ends the studio, its host and its bridge',
    { skip: !screen('800x480').display && 'no 800x480 display (run through scripts/test-window.sh)' },
    capturing(() => studio, async () => {
      await studio?.close();
      const { root, home, fake, project, env } = fakeKioskRobot({ host: HOST, uv: UV });
      dirs.push(root, home);
      studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: screen('800x480').display, ...env } });
      const supervisor = studio.appPid();
      const running = studioUnder(supervisor);
      const { host, bridge } = await startHostAndBridge(studio, fake, project);
      process.kill(supervisor, 'SIGKILL');
      await studio.waitFor(() => !isRunning(running), 60000, 'the studio ended after its supervisor');
      await studio.waitFor(() => !isRunning(host) && !isRunning(bridge), 60000, 'the host and bridge stopped');
      assert.doesNotMatch(studio.output, /starts again/);
      // It quit: only a death leaves its watcher's record of what it stopped.
      assert.equal(existsSync(path.join(dataDirOf(home), 'stopped-at-death.json')), false, 'the studio died instead of quitting');
    }));

  // A machine short of memory kills the web process, then its successor while it loads:
  // WebKit then aborts the whole studio. The test hook parks the successor's launch until the
  // test has killed it, so the kill always lands in that moment.
  test('kiosk at 800x480: the web process killed, then its successor while it loads: the page comes back and shows what runs',
    { skip: !screen('800x480').display && 'no 800x480 display (run through scripts/test-window.sh)' },
    capturing(() => studio, async () => {
      await studio?.close();
      const { root, home, fake, project, env } = fakeKioskRobot({ host: HOST, uv: UV });
      dirs.push(root, home);
      const parked = path.join(root, "parked-web-process");
      studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: screen('800x480').display, TANDRELL_TEST_PARK_WEB_PROCESS: parked, ...env } });
      const supervisor = studio.appPid();
      const first = studioUnder(supervisor);
      await startHostAndBridge(studio, fake, project);
      // The successor, parked by the hook before it has loaded WebKit, names itself in the file.
      // On a busy machine the hook may see it only once it has: it then goes on, and the next
      // loss is tried. A kill that took the studio down by itself counts as well.
      const missed = () => studio.output.split('was seen after it started; it is not parked').length - 1;
      // The hook waits for this empty file: a page lost before (while the studio starts on a busy
      // machine) loads again as always instead of having its successor stopped unseen.
      writeFileSync(parked, '');
      let parkedPid = null;
      const killed = new Set();
      for (let attempt = 1; parkedPid === null && isRunning(first) && attempt <= 5; attempt++) {
        const missedBefore = missed();
        const current = await studio.waitFor(() => { const pids = webProcessPids(first).filter((p) => !killed.has(p)); return pids.length ? pids : null; }, 120000, `a web process to kill (attempt ${attempt})`);
        for (const pid of current) {
          process.kill(pid, 'SIGKILL');
          killed.add(pid);
        }
        const seen = await studio.waitFor(() => {
          const line = read(parked).trim();
          if (line) return Number(line);
          if (missed() > missedBefore) return 'missed';
          return isRunning(first) ? null : 'gone';
        }, 180000, `the successor web process parked while it loads (attempt ${attempt})`);
        if (typeof seen === 'number') parkedPid = seen;
      }
      if (parkedPid !== null) process.kill(parkedPid, 'SIGKILL');
      const { badge } = controls(studio);
      await waitForComeback(studio, supervisor, first,
        async () => (await studio.run('return location.pathname')) === '/kiosk/', 'the kiosk page back');
      // WebKit aborted the studio on the half-started successor, and it came back.
      assert.match(studio.output, /readPIDFromPeer: Unexpected short read from PID socket/);
      // GLib's fatal error ends the program with SIGTRAP (an abort elsewhere).
      assert.match(studio.output, /The studio ended without a quit \((aborted \(SIGABRT\)|ended by SIGTRAP(, core dumped)?)\); it starts again/);
      await studio.navigate(`${ORIGIN}/kiosk/robot/`);
      await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 30000, 'the host shown stopped');
      assert.deepEqual(hostPids(project), [], 'the old host was stopped and none started again');
    }));
});
