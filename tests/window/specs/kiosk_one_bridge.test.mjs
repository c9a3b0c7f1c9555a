// On the kiosk the robot's computer is the robot: while the page drives the arms by its bridge,
// a bridge started for another nickname through the command table (a second page or a tool)
// is refused, and Stop Robot ends any bridge, the one the page never knew of included.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, fakeKioskRobot, isRunning, kioskHost, kioskUv, sleep, withTimeout } from '../lib/studio.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');
const ONE_AT_A_TIME = 'Failed to start the robot host: tandrell is running the robot host. Stop the active robot operation before starting the robot host.';

describe('one manual-drive bridge on the kiosk', { skip: skipWithoutFrontend }, () => {
  let studio;
  let robot;
  before(async () => {
    robot = fakeKioskRobot({ host: kioskHost(), uv: kioskUv({ manualDrive: true }) });
    studio = await Studio.launch({ binary: APP, kiosk: true, home: robot.home, env: robot.env });
  });
  after(async () => {
    await studio?.close();
    for (const dir of [robot?.root, robot?.home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  const fake = (name) => path.join(robot.fake, name);
  const bridgeRuns = () => read(fake('uv-runs')).split('\n').filter((l) => l.includes('tandrell-manual-drive'));
  const { waitForText, button } = pageControls(() => studio, { enabledOnly: true, names: ['text'] });
  const badge = (testid) => studio.run(`return document.querySelector('[data-testid="${testid}"]')?.textContent ?? null`);
  const click = async (label) => withTimeout((await button(label)).click(), 10000, `click ${label}`);
  // The bridge listener writes its pid once it runs: this run's, not the one before's.
  const bridgePid = async (runs, before = 0) => {
    const pidNow = () => Number(read(fake('bridge-pid')) || 0);
    await studio.waitFor(() => bridgeRuns().length === runs && pidNow() !== 0 && pidNow() !== before, 15000, `the listener of bridge run ${runs}`);
    const pid = pidNow();
    assert.ok(isRunning(pid), `bridge ${pid} running`);
    return pid;
  };

  it('refuses a bridge of another nickname while the page drives, and Stop Robot ends any bridge', async () => {
    await studio.navigate(`${ORIGIN}/kiosk/robot/`);
    await studio.waitFor(async () => (await badge('Robot Control-badge')) === 'Stopped', 20000, 'robot control shown stopped');
    await click('Start Robot');
    await studio.waitFor(async () => (await badge('Robot Control-badge')) === 'Running', 20000, 'host running');
    await click('Start Manual Control');
    await studio.waitFor(async () => (await badge('manual-control-badge')) === 'Ready', 15000, 'manual control ready');
    const pagesBridge = await bridgePid(1);

    assert.deepEqual(await studio.invoke('start_kiosk_manual_drive', { nickname: 'other' }), { err: ONE_AT_A_TIME });
    assert.equal(bridgeRuns().length, 1, 'a second bridge ran');
    assert.ok(isRunning(pagesBridge), 'the page\'s bridge was touched');
    await studio.screenshot('kiosk-one-bridge-refused');

    // Once the page's bridge has stopped, a tool's bridge may drive; Stop Robot ends it too.
    // A Stop tapped within the start's own confirmation counts as the start's second tap.
    await sleep(900);
    await click('Stop Manual Control');
    await studio.waitFor(async () => (await badge('manual-control-badge')) === 'Offline', 10000, 'manual control offline');
    await studio.waitFor(() => !isRunning(pagesBridge), 10000, 'the page\'s bridge gone');
    assert.deepEqual(await studio.invoke('start_kiosk_manual_drive', { nickname: 'other' }), { ok: 'Manual drive bridge started for nickname: other' });
    const toolsBridge = await bridgePid(2, pagesBridge);

    await click('Stop Robot');
    await waitForText('Robot stopped successfully');
    await studio.waitFor(async () => (await badge('Robot Control-badge')) === 'Stopped', 10000, 'stopped badge');
    await studio.waitFor(() => !isRunning(toolsBridge), 10000, 'the tool\'s bridge gone after Stop Robot');
    assert.deepEqual(await studio.invoke('is_kiosk_manual_drive_active', { nickname: 'other' }), { ok: false });
    await studio.screenshot('kiosk-one-bridge-stopped');
  });
});
