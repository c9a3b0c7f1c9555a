// The window outlives its web process: when the web process is killed (as the out-of-memory
// killer does) the keys the page held are released at once, the page comes back by itself and
// shows what runs; the kiosk loads it again after every loss, the desktop gives way to a plain
// message after a few. Each state leaves a screenshot among the artefacts.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, dataDirOf, fakeKioskRobot, freshHome, kioskHost, kioskUv, sleep, smallDisplays, withTimeout } from '../lib/studio.mjs';
import { fakeDesktopRuntime } from '../lib/fake_uv.mjs';
import { displayScreenshot, reattachDriver, webProcessPids } from '../lib/web_process.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { bridgePackets, pageControls, startKioskManualDrive } from './page_controls.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');
const GIVEN_UP = 'is not loaded again';

// The bridge is a UDP listener on the port the core chose, writing down every datagram.
const HOST = kioskHost({ announce: true });
const UV = kioskUv({ manualDrive: true });

// Kills the window's web process; returns its pid.
async function killWebProcess(studio, killed = new Set()) {
  const pid = await studio.waitFor(() => webProcessPids(studio.appPid()).find((p) => !killed.has(p)), 60000, 'a web process of the window');
  process.kill(pid, 'SIGKILL');
  killed.add(pid);
  return pid;
}

// The driver ends its session with the dead page: once a new web process runs, a driver is
// attached to the program again and the page is looked at until `check` holds.
async function waitForPageBack(studio, dead, check, what) {
  await studio.waitFor(() => webProcessPids(studio.appPid()).some((p) => !dead.has(p)), 60000, 'a new web process');
  await reattachDriver(studio);
  return studio.waitFor(check, 60000, what);
}

const windowLog = (home) => read(path.join(dataDirOf(home), 'logs/window.log'));

describe('the window outlives its web process', { skip: skipWithoutFrontend }, () => {
  let studio;
  const dirs = [];
  after(async () => {
    await studio?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });
  const fresh = () => {
    const dir = freshHome();
    dirs.push(dir);
    return dir;
  };

  const kioskScreens = [
    { size: '1920x1080', display: process.env.DISPLAY },
    { size: '800x480', display: smallDisplays['800x480'] },
  ];
  for (const screen of kioskScreens) {
    test(`kiosk at ${screen.size}: the bridge's keys are released and the page comes back with the host running`,
      { skip: !screen.display && 'no such display (run through scripts/test-window.sh)' },
      capturing(() => studio, async () => {
        await studio?.close();
        const { root, home, fake, env } = fakeKioskRobot({ host: HOST, uv: UV });
        dirs.push(root, home);
        studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: screen.display, ...env } });
        const shot = (name) => studio.screenshot(`page-lost-kiosk-${screen.size}-${name}`);
        const packets = bridgePackets(fake);
        const { bodyText, badge, button, click } = pageControls(studio, { enabledOnly: true, names: ['text'] });

        await startKioskManualDrive(studio, { badge, click }, { packets, ms: 20000 });
        await shot('w-latched');

        const held = packets().length;
        const dead = new Set();
        await killWebProcess(studio, dead);
        // The page is gone: nothing of it can let go of "w"; the core does, at once.
        await studio.waitFor(() => {
          const since = packets().slice(held);
          return since.some((p) => p.pressed_keys.length === 0) && since.at(-1).pressed_keys.length === 0;
        }, 20000, `the empty key set at the bridge after the page died (seen ${JSON.stringify(packets().slice(held).map((p) => p.pressed_keys))})`);
        displayScreenshot(screen.display, `page-lost-kiosk-${screen.size}-page-lost`);

        await waitForPageBack(studio, dead, async () => (await badge('Robot Control')) === 'Running' && (await button('Stop Robot')), 'the page back showing the host running');
        assert.equal(await studio.run('return location.pathname'), '/kiosk/robot/');
        const { innerWidth, innerHeight } = await studio.run('return { innerWidth, innerHeight }');
        assert.equal(`${innerWidth}x${innerHeight}`, screen.size, 'the window still covers the screen');
        await shot('page-back');
        // Nothing holds "w" again after the release.
        const after = packets().slice(held);
        const released = after.findIndex((p) => p.pressed_keys.length === 0);
        assert.deepEqual(after.slice(released).filter((p) => p.pressed_keys.length > 0), [], 'no key held after the release');
        assert.match(windowLog(home), /The page of window main was lost \(crashed\); every held key was released: 1 manual drive bridge\(s\)/);
        // The bridge runs on, and the page back shows it so, with nothing latched.
        await studio.waitFor(async () => (await badge('manual-control')) === 'Ready' && (await button('Stop Manual Control')), 20000, 'manual control shown running after the page came back');
        assert.equal(await studio.run(`return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'N')?.getAttribute('aria-pressed') ?? null`), 'false', 'nothing latched on the page back');

        // The page is the program's again: a real tap stops the host.
        await click('Stop Robot');
        await studio.waitFor(async () => (await bodyText()).includes('Robot stopped successfully'), 30000, '"Robot stopped successfully"');
        await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 20000, 'stopped badge');
        await shot('host-stopped');
      }));
  }

  test('desktop: a teleoperation\'s held key is released and the page comes back', capturing(() => studio, async () => {
    await studio?.close();
    const { root, home, fake } = fakeDesktopRuntime();
    dirs.push(root, home);
    fake.setProgramFor('lerobot-teleoperate', { stdout: ['Teleop loop time: 3.1ms'], tick: 'Teleop loop time: 3.0ms', tickEvery: 20 });
    studio = await Studio.launch({ binary: APP, home });
    const shot = (name) => studio.screenshot(`page-lost-desktop-${name}`);
    const template = (await studio.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' })).ok;
    const robotId = (await studio.invoke('add_owned_robot', { request: { robot_id: template.id, nickname: 'arm' } })).ok.id;
    await studio.invoke('write_remote_config', { nickname: 'arm', config: { remote_ip: '127.0.0.5', remote_port: '22', left_arm_port: '', right_arm_port: '', keyboard: 'keyboard', fps: 30, display_data: false, record_rollout_data: true } });
    const robotPage = `${ORIGIN}/desktop/robot/?id=${robotId}`;
    await studio.navigate(robotPage);
    const panel = () => studio.run('return document.querySelector(\'[data-testid="teleop-control-panel"]\') !== null');
    await studio.waitFor(panel, 30000, 'teleoperation panel');
    const startControl = await studio.waitFor(() => studio.run('return [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Start Control" && !b.disabled) || null'), 20000, '"Start Control"');
    await withTimeout(startControl.click(), 10000, 'click Start Control');
    await studio.waitFor(() => studio.run('return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Stop Control")'), 30000, 'teleoperation running');
    const [args] = fake.runsOf('lerobot-teleoperate');
    const keyFile = args.find((a) => a.startsWith('--teleop_keyboard.input_state_path=')).split('=').slice(1).join('=');
    // Held from the driver's keyboard, as an operator holds it; no key-up ever comes.
    await withTimeout(studio.wd.actions({ async: true }).keyDown('w').perform(), 10000, 'key w down');
    await studio.waitFor(() => read(keyFile) === '["w"]', 20000, `"w" in the key-state file (reads ${read(keyFile)})`);
    await shot('w-held');

    const dead = new Set();
    await killWebProcess(studio, dead);
    await studio.waitFor(() => read(keyFile) === '[]', 20000, `the key-state file emptied after the page died (reads ${read(keyFile)})`);
    await waitForPageBack(studio, dead, panel, 'the robot page back');
    assert.equal(await studio.run('return location.href'), robotPage);
    await shot('page-back');
    assert.equal(read(keyFile), '[]', 'the teleoperation runs on with no key held');
    assert.equal(fake.runsOf('lerobot-teleoperate').length, 1, 'the teleoperation was not started again');
    assert.match(windowLog(home), /every held key was released: 0 manual drive bridge\(s\), 1 key-state file\(s\)/);
  }));

  // The kiosk offers no quit, so it never gives up on its page: each loss is loaded again,
  // after a pause that doubles from a second, and meanwhile a plain message in the kiosk
  // theme's colours (white on the page's slate) says when.
  test('kiosk at 1024x600: six page losses in a row, the page comes back after each and the pauses grow', { skip: !smallDisplays['1024x600'] && 'no 1024x600 display (run through scripts/test-window.sh)' }, capturing(() => studio, async () => {
    await studio?.close();
    const home = fresh();
    const display = smallDisplays['1024x600'];
    studio = await Studio.launch({ binary: APP, kiosk: true, home, env: { DISPLAY: display } });
    const killed = new Set();
    const pauses = [1000, 2000, 4000, 8000, 16000, 32000];
    const gaps = [];
    for (let loss = 1; loss <= pauses.length; loss++) {
      await killWebProcess(studio, killed);
      const lostAt = Date.now();
      if (loss >= 3) {
        // While no web process runs, what the screen shows is the window's own message.
        const shown = await studio.waitFor(() => {
          const screen = displayScreenshot(display, `page-lost-kiosk-message-${loss}`);
          if (webProcessPids(studio.appPid()).some((p) => !killed.has(p))) return null;
          let light = 0;
          for (let y = 0; y < screen.height; y += 2)
            for (let x = 0; x < screen.width; x += 2) if (screen.pixel(x, y).every((c) => c > 240)) light++;
          return light > 200 ? screen : null;
        }, pauses[loss - 1], `the message drawn while loss ${loss} waits`);
        assert.deepEqual(shown.pixel(4, 4), [15, 23, 42], 'the message stands on the theme\'s slate');
      }
      await studio.waitFor(() => webProcessPids(studio.appPid()).some((p) => !killed.has(p)), pauses[loss - 1] + 60000, `a web process after loss ${loss}`);
      gaps.push(Date.now() - lostAt);
      await waitForPageBack(studio, killed, () => studio.run('return document.readyState === "complete" && typeof window.__STUDIO__ === "object" && location.pathname === "/kiosk/"'), `the page back after loss ${loss}`);
    }
    // Each successor came no sooner than its pause: the pauses grew with the losses.
    pauses.forEach((pause, i) => assert.ok(gaps[i] >= pause, `loss ${i + 1}: the next web process came after ${gaps[i]} ms, before its pause of ${pause} ms (${gaps})`));
    assert.doesNotMatch(windowLog(home), new RegExp(GIVEN_UP));
    await studio.screenshot('page-lost-kiosk-after-six');
  }));

  test('desktop: a web process that keeps dying gives way to a plain message', capturing(() => studio, async () => {
    await studio?.close();
    const home = fresh();
    studio = await Studio.launch({ binary: APP, home });
    const app = studio.appPid();
    const killed = new Set();
    // Three losses are loaded again; the fourth within the span is not.
    for (let loss = 1; loss <= 4; loss++) {
      await killWebProcess(studio, killed);
      if (loss < 4) await waitForPageBack(studio, killed, () => studio.run('return document.readyState === "complete" && typeof window.__STUDIO__ === "object"'), `the page back after loss ${loss}`);
    }
    await studio.waitFor(() => windowLog(home).includes(GIVEN_UP), 30000, 'the window giving up in its log');
    assert.ok(windowLog(home).includes('The page of window main is not loaded again: it was lost 4 times within 120 s; the window says: '
      + "The studio's page stopped working several times and was not restarted again. Quit the studio and start it again."), windowLog(home));
    // GTK draws the label a moment after it replaced the view: light text on the dark window.
    await studio.waitFor(() => {
      const screen = displayScreenshot(process.env.DISPLAY, 'page-lost-given-up-desktop');
      let light = 0;
      for (let y = 0; y < screen.height; y += 2)
        for (let x = 0; x < screen.width; x += 2) if (screen.pixel(x, y).every((c) => c > 200)) light++;
      return light > 200;
    }, 20000, 'the plain message drawn on the screen');
    // No web process comes back for it: watched for a while, none starts.
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline) {
      assert.deepEqual(webProcessPids(app), [], 'no web process after the window gave up');
      await sleep(100);
    }
  }));
});
