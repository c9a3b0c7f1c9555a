// The desktop teleoperation's Stops take their tap in the product's window against the real
// core: Cancel startup tapped soon after it shows, past the start tap's double-tap span, and
// Stop Control tapped 300 ms after the ready line both stop; a double tap on Start Control starts
// once; and the teleoperator calibration stopped from the screen leaves nothing running and the
// old calibration file as it was. Each state leaves a screenshot.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, isRunning, sleep } from '../lib/studio.mjs';
import { fakeDesktopRuntime } from '../lib/fake_uv.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';
import { pageControls, tapStopSoonAfterItShows } from './page_controls.mjs';

// How long after the start tap a tap is still taken for its second, and how long after a stop
// no start takes a tap (shared/tapGuard.ts).
const SECOND_TAP_MS = 450;
const STOP_COOLDOWN_MS = 800;
const CONFIG = {
  remote_ip: '127.0.0.5', remote_port: '22', left_arm_port: '/dev/ttyACM1', right_arm_port: '/dev/ttyACM0', keyboard: 'keyboard', fps: 30,
  display_data: false, record_rollout_data: true,
};

describe('the desktop teleoperation\'s Stops against the real core', { skip: skipWithoutFrontend }, () => {
  let studio;
  let root;
  let home;
  let fake;
  const leaders = () => path.join(home, '.cache/huggingface/lerobot/calibration/teleoperators/tandrell_leader');

  before(async () => {
    ({ root, home, fake } = fakeDesktopRuntime());
    mkdirSync(leaders(), { recursive: true });
    for (const arm of ['left', 'right']) writeFileSync(path.join(leaders(), `tandrell_${arm}.json`), JSON.stringify({ shoulder_pan: { id: 1 } }));
    studio = await Studio.launch({ binary: APP, home });
    await waitForPage(studio, '/desktop/', { ms: 30000 });
    const template = (await studio.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' })).ok;
    const robotId = (await studio.invoke('add_owned_robot', { request: { robot_id: template.id, nickname: 'arm' } })).ok.id;
    assert.deepEqual(await studio.invoke('write_remote_config', { nickname: 'arm', config: CONFIG }), { ok: null });
    await studio.navigate(`${ORIGIN}/desktop/robot/?id=${robotId}`);
    await studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="teleop-control-panel"]') !== null`), 20000, 'teleoperation panel');
  });
  after(async () => {
    await studio?.close();
    for (const dir of [root, home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));
  const shot = async (name) => {
    await sleep(400);
    return studio.screenshot(`desktop-stops-${name}`);
  };
  // A section header by how its text begins.
  const { waitForText, button, click } = pageControls(() => studio, { enabledOnly: true, selector: 'button, [role=button]', prefixed: ['[aria-expanded]'] });
  const programs = () => readdirSync(path.join(fake.dir, 'runs')).filter((f) => f.endsWith('.program'))
    .map((f) => Number(readFileSync(path.join(fake.dir, 'runs', f), 'utf8')));
  const nothingRuns = () => studio.waitFor(() => programs().every((pid) => !isRunning(pid)), 30000, 'every program of the runs gone');
  const tapStop = async (start, stop, timing) => {
    const tapped = await tapStopSoonAfterItShows(studio, start, stop, timing);
    assert.ok(tapped.ok, `${stop} tapped: ${JSON.stringify(tapped)}`);
    return tapped.ok;
  };
  const teleopRuns = () => fake.runsOf('lerobot-teleoperate').length;

  it('a double tap on Start Control starts once; Cancel startup tapped soon after it shows stops', async () => {
    fake.setProgramFor('lerobot-teleoperate', { onStart: 'sleep 3', tick: 'Teleop loop time: 3.0ms', tickEvery: 20 });
    await button('Start Control');
    const double = await tapStop('Start Control', 'Cancel startup', { delay: 0 });
    await studio.waitFor(() => teleopRuns() === 1, 30000, 'the teleoperation started');
    if (double.sinceStart < SECOND_TAP_MS) {
      await sleep(500);
      await button('Cancel startup');
      assert.equal(teleopRuns(), 1, 'one run for the double tap');
      await shot('double-tap-starting');
    }
    await waitForText('Teleop is ready.', 30000);
    await sleep(SECOND_TAP_MS);
    await click('Stop Control');
    await button('Start Control');
    await nothingRuns();

    // Past the start tap's double-tap span, soon after the Stop showed.
    await sleep(STOP_COOLDOWN_MS);
    const cancel = await tapStop('Start Control', 'Cancel startup', { notBefore: SECOND_TAP_MS + 50 });
    assert.equal(cancel.label, 'Stopping...', `Cancel startup took its tap ${JSON.stringify(cancel)}`);
    await shot('cancel-startup-stopping');
    await button('Start Control');
    await nothingRuns();
    assert.equal(teleopRuns(), 2);
  });

  it('Stop Control tapped 300 ms after the ready line, seconds after the start, stops', async () => {
    fake.setProgramFor('lerobot-teleoperate', { onStart: 'sleep 2', tick: 'Teleop loop time: 3.0ms', tickEvery: 20 });
    await sleep(STOP_COOLDOWN_MS);
    await click('Start Control');
    const stop = await tapStop(null, 'Stop Control');
    assert.equal(stop.label, 'Stopping...', `Stop Control took its tap ${JSON.stringify(stop)}`);
    await button('Start Control');
    await nothingRuns();
    await shot('stop-control-stopped');
  });

  it('a teleoperator calibration stopped from the screen leaves nothing running and the old files', async () => {
    const cut = path.join(root, 'fake/calibration-cut');
    const left = path.join(leaders(), 'tandrell_left.json');
    const before = readFileSync(left, 'utf8');
    // Deaf to TERM, a helper in a session of its own, the left arm's file cut short, on until stopped.
    fake.setProgramFor('tandrell-teleop-calibrate', {
      onStart: `trap '' TERM; setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > ${JSON.stringify(`${cut}.helper`)}; printf '{"shoul' > ${JSON.stringify(left)}; touch ${JSON.stringify(cut)}`,
      stdout: ['Calibrating teleoperator arms'],
    });
    await click('Setup');
    const open = await studio.run('return document.querySelector(\'[data-testid="teleoperator-calibration-panel"]\') !== null');
    if (!open) await click('Calibration');
    await sleep(STOP_COOLDOWN_MS);
    await click('Calibrate Teleoperator');
    await studio.waitFor(() => existsSync(cut), 30000, 'the calibration cutting its file short');
    await studio.run(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Stop Calibration').scrollIntoView({ block: 'center' }); return true;`);
    await shot('calibration-with-stop');
    await click('Stop Calibration');
    await studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="teleop-calibration-stopped"]')?.textContent ?? null`), 30000, 'the panel saying the calibration stopped')
      .then((text) => assert.equal(text, 'Calibration stopped.'));
    await button('Calibrate Teleoperator');
    const helper = Number(readFileSync(`${cut}.helper`, 'utf8'));
    await nothingRuns();
    await studio.waitFor(() => !isRunning(helper), 30000, 'the calibration\'s helper gone');
    assert.equal(readFileSync(left, 'utf8'), before, 'the old calibration file as it was');
    assert.deepEqual(await studio.invoke('is_teleoperator_calibration_running', { nickname: 'arm' }), { ok: false });
    await shot('calibration-stopped');
  });
});
