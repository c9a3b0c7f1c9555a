// The desktop robots pages in the product executable, against a kiosk-mode instance of the
// program that answers discovery on loopback: discover, add, see it online with its battery,
// open its workspace, rename it, change the log level, and reopen it after a restart.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP_TEST, BUILD_DIR, ORIGIN, Studio, capturing, freshHome, homeEnv, sleep, withInstalledRuntime, writeTool } from '../lib/studio.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const BATTERY = { voltage: 12.3, current_a: -0.8, remaining_capacity_ah: 2.4, max_capacity_ah: 5, state_of_charge: 77, max_error: 3 };

// A kiosk-mode instance (the headless session tool) whose discovery responder answers on
// 127.0.0.1:42111 with a battery reading from a fake battery program.
function startKiosk(root) {
  const project = path.join(root, 'kiosk-project');
  writeTool(path.join(project, 'modules/lerobot-halvex/.venv/bin/tandrell-battery'), `#!/bin/sh\necho '${JSON.stringify(BATTERY)}'\n`);
  const kioskHome = path.join(root, 'kiosk-home');
  mkdirSync(kioskHome, { recursive: true });
  const child = spawn(path.join(BUILD_DIR, 'studio-session'), ['--kiosk', '--data-dir', path.join(root, 'kiosk-data')], {
    env: { ...process.env, ...homeEnv(kioskHome), PATH: `${path.join(root, 'bin')}:${process.env.PATH}`, TANDRELL_PROJECT_ROOT: project },
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  child.log = '';
  child.stderr.on('data', (d) => { child.log += d; });
  return child;
}

describe('desktop robots against a kiosk on loopback', { skip: skipWithoutFrontend }, () => {
  let studio;
  let kiosk;
  let root;
  let home;
  let robotId;
  const bin = () => path.join(root, 'bin');
  // The discovery targets' replacement is honoured only by the test build of the program.
  const desktopEnv = () => ({ PATH: `${bin()}:${process.env.PATH}`, TANDRELL_DISCOVERY_TARGETS: '127.0.0.1:42111' });
  const cacheDir = (nickname) => path.join(home, '.cache/huggingface/lerobot', nickname);

  before(async () => {
    root = freshHome();
    // An operator whose runtime is set up: the program opens on the desktop home.
    home = withInstalledRuntime(freshHome());
    // The desktop's LAN address comes from the interface listing; pgrep finds no kiosk host.
    writeTool(path.join(root, 'bin/ifconfig'), "#!/bin/sh\necho 'eth0: inet 192.168.7.20 netmask 255.255.255.0'\n");
    writeTool(path.join(root, 'bin/pgrep'), '#!/bin/sh\nexit 1\n');
    kiosk = startKiosk(root);
    studio = await Studio.launch({ binary: APP_TEST, home, env: desktopEnv() });
    // The start page's checks go home when they answer; a page opened before that is left.
    await waitForPage(studio, '/desktop/', { ms: 30000 });
  });
  after(async () => {
    await studio?.close();
    if (kiosk) {
      kiosk.stdin.end();
      kiosk.kill('SIGKILL');
    }
    for (const dir of [root, home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  // A shown button by its text or label; a section header by the title its text begins with.
  const { bodyText, waitForText, click, fill } = pageControls(() => studio, { prefixed: ['[aria-expanded]'] });
  const card = (nickname) => studio.run(`
    const card = document.querySelector('[data-testid="owned-robot-card"][data-nickname="' + arguments[0] + '"]');
    return card ? card.innerText : null;`, nickname);
  const ownedRobots = async () => (await studio.invoke('get_owned_robots')).ok;
  const shot = (name) => studio.screenshot(`robots-${name}`);

  it('adds a robot by its address, and refuses its nickname a second time', async () => {
    await studio.navigate(`${ORIGIN}/desktop/robot/`);
    await waitForText('No LAN robots added yet.');
    await shot('list-empty');

    await click('How Setup Works');
    await waitForText('Step 4');
    await shot('setup-guide');
    await click('Close');

    await click('Add Manually');
    await waitForText('Robot Host or LAN IP');
    await fill('host', '127.0.0.5');
    await shot('add-dialog');
    await click('Add LAN Robot');
    await waitForText('LAN robot added. You can teleoperate it from this desktop now.');
    await studio.waitFor(async () => (await card('tandrell-001'))?.includes('127.0.0.5'), 15000, 'card of tandrell-001');
    assert.ok(existsSync(path.join(cacheDir('tandrell-001'), 'remote_config.json')));

    await click('Add Manually');
    await waitForText('That robot nickname is already in use on this desktop.');
    assert.equal(await studio.run('return [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Add LAN Robot").disabled'), true);
    await fill('nickname', '  TANDRELL-001 ');
    await waitForText('That robot nickname is already in use on this desktop.');
    await shot('add-dialog-nickname-taken');
    // The core's operations key "@tandrell-001" as "tandrell-001": one robot, refused; a
    // nickname that shows nothing is blank.
    const painted = () => studio.run('return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))');
    const refusals = [
      ['@tandrell-001', 'That robot nickname is already in use on this desktop.', 'nickname-taken-at-sign'],
      ['\u200b', 'Robot nickname is required.', 'nickname-invisible'],
    ];
    for (const [nickname, refusal, state] of refusals) {
      await fill('nickname', 'tandrell-009');
      await studio.waitFor(async () => !(await bodyText()).includes(refusal), 15000, `no "${refusal}" for a free nickname`);
      await fill('nickname', nickname);
      await waitForText(refusal);
      await painted();
      await shot(`add-dialog-${state}`);
    }
  });

  it('removes the robot again when its configuration cannot be written', async () => {
    // The database takes this nickname; the configuration folder cannot be named after it.
    await fill('nickname', 'lab/arm');
    await fill('host', '127.0.0.9');
    await click('Add LAN Robot');
    await waitForText('Failed to add LAN robot.');
    await shot('add-failed');
    const robots = await ownedRobots();
    assert.deepEqual(robots.map((r) => r.nickname), ['tandrell-001']);
    await click('Cancel');
  });

  it('discovers the kiosk and adds it beside the robot that holds its suggested nickname', async () => {
    await click('Discover');
    await studio.waitFor(async () => (await bodyText()).includes('with ZMQ cmd 5555 and obs 5556.'), 30000, 'the kiosk in the scan');
    const text = await bodyText();
    assert.match(text, /192\.168\.7\.20 scanning 192\.168\.7\.\*/);
    assert.match(text, /127\.0\.0\.1 with ZMQ cmd 5555 and obs 5556\./);
    assert.match(text, /Robot host is stopped right now, but you can still save this LAN address\./);
    await shot('discover-dialog');
    await click('Add Robot');
    await waitForText('Added tandrell-001-2 from 127.0.0.1.');
    const robots = await ownedRobots();
    assert.deepEqual(robots.map((r) => r.nickname), ['tandrell-001', 'tandrell-001-2']);
    robotId = robots[1].id;
  });

  it('shows the discovered robot online with its battery, and the other offline', async () => {
    const online = await studio.waitFor(async () => {
      const text = await card('tandrell-001-2');
      return text && /Online/.test(text) && /77%/.test(text) ? text : null;
    }, 40000, 'tandrell-001-2 online with its battery');
    assert.match(online, /127\.0\.0\.1/);
    assert.match(await card('tandrell-001'), /Offline/);
    await shot('list-online');
  });

  it('opens the workspace, shows the battery in its bar and renames the robot with its files', async () => {
    await click('Manage Robot', { within: `document.querySelector('[data-testid="owned-robot-card"][data-nickname="tandrell-001-2"]')` });
    await studio.waitFor(async () => (await studio.run('return location.pathname + location.search')) === `/desktop/robot/?id=${robotId}`, 10000, 'workspace address');
    await click('View tandrell-001-2 battery information');
    await waitForText('Live telemetry from the robot over your LAN');
    assert.match(await bodyText(), /Battery 77%/);
    assert.match(await bodyText(), /On battery/);
    await shot('battery-modal');
    await click('Close battery information');

    await click('Setup');
    await click('Robot identity');
    await fill('robot-name', 'arm-seven');
    await shot('setup-view');
    await click('Save Name');
    await waitForText('Robot name updated.');
    assert.ok(existsSync(path.join(cacheDir('arm-seven'), 'remote_config.json')), 'configuration moved');
    assert.ok(!existsSync(cacheDir('tandrell-001-2')), 'old folder gone');
    assert.equal((await studio.invoke('get_owned_robot_by_id', { id: robotId })).ok.nickname, 'arm-seven');
    await click('Connection');
    await studio.waitFor(async () => (await studio.run('return document.querySelector("[name=remote_ip]")?.value')) === '127.0.0.1', 10000, 'the configuration under the new name');
    await shot('setup-renamed');
  });

  it('saves the teleop log level through the environment settings', async (t) => {
    const known = await studio.invoke('get_desktop_environment_settings');
    if (known.err && /not found/.test(String(known.err))) return t.skip('the environment settings commands are not in this build');
    await click('Logs');
    await studio.waitFor(() => studio.run('return document.querySelector("[name=log-level]")?.disabled === false'), 10000, 'log level ready');
    await fill('log-level', 'error');
    await waitForText('Teleop log level updated.');
    assert.equal((await studio.invoke('get_desktop_environment_settings')).ok.teleopLogLevel, 'error');
    await shot('log-level');
  });

  it('opens the same robot from its address after a restart', async () => {
    await studio.stop();
    studio = await Studio.launch({ binary: APP_TEST, home, env: desktopEnv() });
    await waitForPage(studio, '/desktop/', { ms: 30000 });
    await studio.navigate(`${ORIGIN}/desktop/robot/?id=${robotId}`);
    await studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="robot-workspace"]')?.dataset.robotId`), 15000, 'workspace')
      .then((id) => assert.equal(id, robotId));
    await click('Setup');
    await click('Robot identity');
    assert.equal(await studio.run('return document.querySelector("[name=robot-name]").value'), 'arm-seven');
    await shot('after-restart');
    await sleep(100);
  });
});
