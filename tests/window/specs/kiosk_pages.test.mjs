// The kiosk pages in the product's window, in kiosk mode against the real core: a fake robot
// host in the library's environment, a fake uv whose manual drive bridge is a loopback UDP
// listener, and a fake nmcli. Each state leaves a screenshot among the test artefacts. The
// setup and update page has its own file (kiosk_updates.test.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, fakeKioskRobot, kioskHost, kioskUv, sleep, withTimeout, writeTool } from '../lib/studio.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');

// The host dies soon after starting while the crash marker is there; the bridge is a UDP
// listener on the port the core chose; untorque just succeeds.
const HOST = kioskHost({ announce: true, crashMarker: true });
const UV = kioskUv({ manualDrive: true, untorque: 'at once' });

// Two readings of one network, an open one; joining remembers the name for the next look.
const NMCLI = `#!/bin/sh
printf '%s\\n' "$*" >> "$FAKE_DIR/nmcli-calls"
case "$*" in
  "-t -f SSID,SIGNAL,SECURITY device wifi list") printf 'Lab Net:40:WPA2\\nCafe:55:--\\nLab Net:72:WPA2\\n' ;;
  "-t -f ACTIVE,SIGNAL,SSID device wifi list --rescan no") [ -f "$FAKE_DIR/joined" ] && printf 'yes:72:%s\\n' "$(cat "$FAKE_DIR/joined")" ;;
  "--ask device wifi connect "*) cat > "$FAKE_DIR/nmcli-stdin"; printf '%s' "$5" > "$FAKE_DIR/joined"; echo "Device 'wlan0' successfully activated." ;;
  "-t -f NAME connection show --active") echo "Wired connection 1" ;;
esac
exit 0
`;

describe('kiosk pages against the real core', { skip: skipWithoutFrontend }, () => {
  let studio;
  let root;
  let home;
  const fake = () => path.join(root, 'fake');

  before(async () => {
    const robot = fakeKioskRobot({ host: HOST, uv: UV });
    ({ root, home } = robot);
    writeTool(path.join(robot.project, 'modules/lerobot-halvex/.venv/bin/tandrell-battery'), `#!/bin/sh\necho '{"voltage":12.4,"current_a":0.6,"remaining_capacity_ah":2,"max_capacity_ah":5,"state_of_charge":64,"max_error":2,"error":null}'\n`);
    writeTool(path.join(root, 'bin/nmcli'), NMCLI);
    studio = await Studio.launch({ binary: APP, kiosk: true, home, env: robot.env });
  });
  after(async () => {
    await studio?.close();
    for (const dir of [root, home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  const shot = (name) => studio.screenshot(`kiosk-${name}`);
  const { bodyText, waitForText, click, badge, toastsGone } = pageControls(() => studio, { enabledOnly: true, names: ['text', 'aria-label', 'title'] });
  const keyboardKey = (name) => studio.waitFor(() => studio.run(`
    const panel = document.querySelector('[data-testid="virtual-keyboard"]');
    return panel && [...panel.parentElement.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === arguments[0] || b.textContent === arguments[0]) || null;`, name),
  10000, `keyboard key ${name}`);
  const packets = () => read(path.join(fake(), 'packets')).split('\n').filter(Boolean).map((l) => JSON.parse(l));

  it('shows the kiosk frame full screen with the robot status in its bar and the home tiles', async () => {
    await waitForPage(studio, '/kiosk/');
    assert.equal(await studio.run('return document.querySelector(".kiosk-mode") !== null'), true);
    await studio.waitFor(async () => /64%/.test(await studio.run('return document.querySelector("[data-testid=kiosk-battery-button]").textContent')), 30000, 'battery in the top bar');
    await waitForText('Battery Life');
    assert.match(await bodyText(), /Welcome back!/);
    await shot('home');
  });

  it('starts the host and shows it running when its ready line arrives', async () => {
    await studio.navigate(`${ORIGIN}/kiosk/robot/`);
    await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 20000, 'robot control shown stopped');
    await shot('robot-stopped');
    await click('Start Robot');
    await waitForText('Robot started successfully.');
    await studio.waitFor(async () => (await badge('Robot Control')) === 'Running', 10000, 'running badge');
    await click('Show');
    await waitForText('waiting for commands');
    await shot('robot-running');
  });

  it('drives by latched buttons and speed steps; the keys reach the bridge in order', async () => {
    await click('Start Manual Control');
    await studio.waitFor(async () => (await studio.run('return document.querySelector("[data-testid=manual-control-badge]").textContent')) === 'Ready', 15000, 'manual control ready');
    // The bridge program binds its port a moment after the core answers; keys sent before
    // that are lost, as they would be by the robot's own bridge.
    await waitForText('MANUAL bridge listening on', 15000);
    await click('NE');
    await studio.waitFor(() => packets().filter((p) => p.pressed_keys.length === 2).length >= 3, 10000, 'NE repeated');
    await shot('manual-drive-latched');
    await click('NE');
    await click('Fast');
    await studio.waitFor(() => packets().at(-1)?.pressed_keys.length === 0 && packets().some((p) => p.pressed_keys.includes('r')), 10000, 'speed pulse ended');
    await sleep(300);
    const sequence = packets().map((p) => p.pressed_keys.join(''));
    const collapsed = sequence.filter((keys, i) => i === 0 || keys !== sequence[i - 1]);
    assert.deepEqual(collapsed[0] === '' ? collapsed.slice(1) : collapsed, ['dw', '', 'r', '']);
    assert.ok(packets().every((p) => p.nickname === 'tandrell' && typeof p.sent_at_ms === 'number'));
    const bridge = read(path.join(fake(), 'uv-runs')).split('\n').find((l) => l.includes('tandrell-manual-drive'));
    assert.match(bridge, /--id=tandrell --remote-ip=127\.0\.0\.1 --udp-port=\d+ --fps=30/);
    await click('Stop Manual Control');
    await studio.waitFor(async () => (await studio.run('return document.querySelector("[data-testid=manual-control-badge]").textContent')) === 'Offline', 10000, 'manual control offline');
  });

  it('stops the host', async () => {
    await toastsGone();
    await click('Stop Robot');
    await waitForText('Robot stopped successfully');
    await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 10000, 'stopped badge');
    await shot('robot-stopped-again');
  });

  it('untorques the arms only after the operator confirms', async () => {
    await sleep(900);
    await click('Untorque Arms');
    await waitForText('Untorque both arms?');
    await shot('untorque-confirm');
    await sleep(500);
    assert.doesNotMatch(read(path.join(fake(), 'uv-runs')), /untorque/);
    await click('Untorque Now');
    await waitForText('Untorque completed.');
    assert.match(read(path.join(fake(), 'uv-runs')), /run --no-sync -m lerobot_robot_tandrell\.robots\.tandrell\.modules\.torque\.untorque --id=tandrell/);
    await shot('untorque-done');
  });

  it('shows a host that dies by itself as an error with the core\'s message', async () => {
    await toastsGone();
    writeFileSync(path.join(fake(), 'crash'), '');
    await click('Start Robot');
    await waitForText('Robot started successfully.');
    await toastsGone();
    // Every notification from here on is kept, so a short one is not missed between two looks.
    await studio.run(`
      window.__notices = [];
      const note = (e) => window.__notices.push({ type: e.getAttribute('data-type'), text: e.textContent });
      new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => {
        if (!(n instanceof Element)) return;
        [n, ...n.querySelectorAll('[data-notification]')].filter((e) => e.hasAttribute('data-notification')).forEach(note);
      }))).observe(document.body, { childList: true, subtree: true });
      return true;`);
    writeFileSync(path.join(fake(), 'crash-now'), '');
    await studio.waitFor(() => studio.run(`
      const t = window.__notices.find((n) => n.text.includes('Robot process died unexpectedly'));
      return t ? t.type : null`), 40000, 'the crash notification').then((type) => assert.equal(type, 'error'));
    assert.equal(await studio.run('return window.__notices.some((n) => /Robot stopped successfully/.test(n.text))'), false);
    await shot('robot-crashed');
    await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 10000, 'stopped after the crash');
    rmSync(path.join(fake(), 'crash'));
    rmSync(path.join(fake(), 'crash-now'));
  });

  it('scans Wi-Fi and joins a network with a password typed on the on-screen keyboard', async () => {
    await click('WiFi Settings');
    await waitForText('2 networks found');
    const rows = await studio.run('return [...document.querySelectorAll("[data-testid=wifi-network-list] [data-ssid]")].map((b) => b.dataset.ssid + " " + b.lastElementChild.textContent)');
    assert.deepEqual(rows, ['Lab Net 72%', 'Cafe 55%']);
    await shot('wifi-scan');
    await withTimeout((await studio.run('return document.querySelector("[data-ssid=\'Lab Net\']")')).click(), 10000, 'pick Lab Net');
    await withTimeout((await studio.run('return document.querySelector("[name=wifi-password]")')).click(), 10000, 'password field');
    for (const key of ['s', 'e', 'c', 'r', 'e', 't', 'a', 'b']) await withTimeout((await keyboardKey(key)).click(), 10000, `key ${key}`);
    await shot('wifi-keyboard');
    await withTimeout((await keyboardKey('Confirm')).click(), 10000, 'Confirm');
    assert.equal(await studio.run('return document.querySelector("[name=wifi-password]").value'), 'secretab');
    await click('Connect');
    await waitForText('Successfully connected to Lab Net');
    assert.match(read(path.join(fake(), 'nmcli-calls')), /--ask device wifi connect Lab Net/);
    assert.match(read(path.join(fake(), 'nmcli-stdin')), /secretab/);
    assert.doesNotMatch(read(path.join(fake(), 'nmcli-calls')), /secretab/);
    await waitForText('Connected to Lab Net', 15000);
    // The joined network shows the strength of its row in the scan.
    await waitForText('Signal: 72%');
    await shot('wifi-joined');
    await click('Close Wi-Fi settings');
  });

  it('shows the settings, developer settings and logs pages', async () => {
    await studio.navigate(`${ORIGIN}/kiosk/settings/`);
    await waitForPage(studio, '/kiosk/settings/');
    await studio.waitFor(async () => !(await studio.run('return document.querySelector("[data-testid=settings-username]").textContent')).startsWith('Loading'), 10000, 'user name');
    await shot('settings');
    await click('Open Developer Settings');
    await waitForPage(studio, '/kiosk/settings/developer/');
    await studio.waitFor(async () => (await studio.run('return document.querySelector("[data-testid=preview-api-url]").textContent')) !== '...', 10000, 'stored environment');
    await shot('developer-settings');
    await studio.navigate(`${ORIGIN}/kiosk/settings/logs/`);
    await waitForPage(studio, '/kiosk/settings/logs/');
    await studio.waitFor(() => studio.run('return document.querySelector("[data-testid=log-dir]")?.textContent || null'), 10000, 'log directory');
    await shot('logs');
  });
});
