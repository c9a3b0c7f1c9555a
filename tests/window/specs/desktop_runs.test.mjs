// The desktop robot page draws every run from what the core reports, against the real core
// with a fake uv: a recording that ends by itself shows completed, a replay stopped through the
// command table returns to idle, a page reloaded during a recording's save shows the save until
// it has ended, and an inference no page started shows with a Stop that ends it. Each state
// leaves a screenshot.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, isRunning, sleep } from '../lib/studio.mjs';
import { fakeDesktopRuntime } from '../lib/fake_uv.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const CONFIG = {
  remote_ip: '127.0.0.5', remote_port: '22', left_arm_port: '', right_arm_port: '', keyboard: 'keyboard', fps: 30,
  display_data: false, record_rollout_data: true,
};

describe('desktop runs drawn from the core', { skip: skipWithoutFrontend }, () => {
  let studio;
  let root;
  let home;
  let fake;
  let robotId;

  before(async () => {
    ({ root, home, fake } = fakeDesktopRuntime());
    studio = await Studio.launch({ binary: APP, home });
    await waitForPage(studio, '/desktop/', { ms: 30000 });
    const template = (await studio.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' })).ok;
    robotId = (await studio.invoke('add_owned_robot', { request: { robot_id: template.id, nickname: 'arm' } })).ok.id;
    assert.deepEqual(await studio.invoke('write_remote_config', { nickname: 'arm', config: CONFIG }), { ok: null });
    await openRobot();
  });
  after(async () => {
    await studio?.close();
    for (const dir of [root, home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  const openRobot = async () => {
    await studio.navigate(`${ORIGIN}/desktop/robot/?id=${robotId}`);
    await studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="teleop-control-panel"]') !== null`), 30000, 'teleoperation panel');
  };
  const shot = async (name) => {
    await sleep(400);
    return studio.screenshot(`runs-${name}`);
  };
  // What the operator sees: the text of the shown tab, hidden tabs left out; an enabled button by its text.
  const { bodyText: shownText, button, click, toastsGone } = pageControls(() => studio, { shownText: true, enabledOnly: true, names: ['text'] });
  const waitForShown = (what, check, ms = 30000) => studio.waitFor(async () => check(await shownText()), ms, what);
  const newestProgramPid = () => {
    const runs = path.join(root, 'fake/runs');
    const [newest] = readdirSync(runs).filter((f) => f.endsWith('.program')).sort().reverse();
    return newest ? Number(readFileSync(path.join(runs, newest), 'utf8').trim()) : null;
  };
  const operations = async () => (await studio.invoke('get_robot_operations')).ok ?? [];

  it('shows a recording that finished its episodes by itself as completed, never as failed', async () => {
    fake.setProgramFor('lerobot-record', { stdout: ['Recording episode 0'], tick: 'frame', tickEvery: 20, runTicks: 30, final: ['Dataset saved'], exitCode: 0 });
    await click('Record Data');
    await click('Start Recording');
    await waitForShown('the recording completed', (t) => t.includes('Recording process completed successfully'));
    await button('Start Recording');
    const text = await shownText();
    assert.ok(!text.includes('Recording process failed'), text);
    assert.ok(!text.includes('died unexpectedly'), text);
    await shot('recording-completed');
  });

  it('returns a replay stopped through the command table to idle', async () => {
    fake.setProgramFor('lerobot-replay', { stdout: ['Replaying episode 0'], tick: 'step', tickEvery: 20 });
    await click('Replay');
    await click('Start Replay');
    await button('Stop Replay');
    await shot('replay-running');
    const child = newestProgramPid();
    // Another caller stops it: the panel learns it from the core alone.
    const stopped = await studio.invoke('stop_remote_replay', { nickname: 'arm' });
    assert.ok(!('err' in stopped), JSON.stringify(stopped));
    await waitForShown('the replay panel idle', (t) => t.includes('Start Replay') && !t.includes('Stop Replay'), 10000);
    await shot('replay-stopped-elsewhere');
    await studio.waitFor(() => !isRunning(child), 30000, 'the replay child gone');
  });

  it('shows a recording reloaded during its save as saving until the save has ended, then saved with its start', async () => {
    const gate = path.join(root, 'fake/save-may-end');
    fake.setProgramFor('lerobot-record', {
      stdout: ['Recording episode 0'],
      tick: 'frame',
      tickEvery: 20,
      escapeLines: ['saving dataset'],
      onEscape: `while [ ! -f ${JSON.stringify(gate)} ]; do sleep 0.05; done`,
    });
    await click('Record Data');
    await click('Start Recording');
    await button('Stop Recording');
    // A tap this soon after the Stop showed would be the start's double tap (shared/tapGuard.ts).
    await sleep(900);
    await click('Stop Recording');
    await waitForShown('the save shown', (t) => t.includes('Stopping recording and saving the dataset...'));
    await studio.waitFor(async () => (await operations()).some((o) => o.kind === 'recording' && o.phase === 'saving'), 30000, 'the core saving');

    await studio.run('location.reload(); return true;');
    await openRobot();
    await click('Record Data');
    await waitForShown('the save shown after the reload', (t) => t.includes('Stopping recording and saving the dataset...'));
    await shot('recording-saving-after-reload');
    // While the core saves, the page offers neither Start nor Stop, and says nothing is saved.
    for (let look = 0; look < 3; look++) {
      const text = await shownText();
      assert.ok(!text.includes('Start Recording') && !text.includes('Stop Recording'), text);
      assert.ok(!text.includes('Recording stopped and saved.'), text);
      assert.ok((await operations()).some((o) => o.kind === 'recording'), 'still saving in the core');
      await sleep(300);
    }
    writeFileSync(gate, '');
    await waitForShown('saved, once the save ended', (t) => t.includes('Recording stopped and saved.'));
    await button('Start Recording');
    assert.deepEqual(await operations(), []);
    await shot('recording-saved-after-reload');
  });

  it('shows a save whose recorder died while saving as the core\'s warning, never as saved', async () => {
    // The case before ends on a save's success toast, which must not count as this save's.
    await toastsGone();
    fake.setProgramFor('lerobot-record', { stdout: ['Recording episode 0'], tick: 'frame', tickEvery: 20, escapeLines: ['saving dataset'], escapeExitCode: 1 });
    await click('Record Data');
    await click('Start Recording');
    await button('Stop Recording');
    // A tap this soon after the Stop showed would be the start's double tap (shared/tapGuard.ts).
    await sleep(900);
    await click('Stop Recording');
    const warning = 'Recording ended with exit status: 1; the dataset may not be complete.';
    await waitForShown('the core\'s warning', (t) => t.includes(warning));
    await shot('recording-save-failed');
    assert.equal(await studio.run(`return [...document.querySelectorAll('[data-notification]')].find((n) => n.textContent.includes(${JSON.stringify(warning)}))?.dataset.type ?? null`), 'warning');
    await button('Start Recording');
    assert.ok(!(await shownText()).includes('Recording stopped and saved.'), await shownText());
    assert.deepEqual(await operations(), []);
  });

  it('tells a replay that played to its end once', async () => {
    fake.setProgramFor('lerobot-replay', { stdout: ['Replaying episode 0'], tick: 'step', tickEvery: 20, runTicks: 20, exitCode: 0 });
    await click('Replay');
    // The case before ends on a stop: a start tapped in the moments after it is not taken (shared/tapGuard.ts).
    await sleep(1000);
    await click('Start Replay');
    const told = () => studio.run(`return [...document.querySelectorAll('[data-notification]')].filter((n) => n.textContent.includes('Replay process completed successfully')).length`);
    await studio.waitFor(async () => (await told()) > 0, 30000, 'the replay\'s end told');
    await button('Start Replay');
    // Both of the core's reports of the end are in by the time the run has left its read.
    await studio.waitFor(async () => (await operations()).length === 0, 30000, 'the replay gone from the core');
    await sleep(500);
    await shot('replay-completed');
    assert.equal(await told(), 1, 'the replay\'s end was told more than once');
  });

  it('shows an inference started through the command table with a Stop that ends it', async () => {
    const model = path.join(home, '.cache/huggingface/lerobot/ai_models/act-infer');
    mkdirSync(model, { recursive: true });
    writeFileSync(path.join(model, 'config.json'), JSON.stringify({ type: 'act' }));
    fake.setProgramFor('lerobot-rollout', { stdout: ['Rollout ready: control loop is running.'], tick: 'step', tickEvery: 20 });
    await click('Teleoperation');
    const started = await studio.invoke('start_remote_inference', {
      config: { nickname: 'arm', remote_ip: '127.0.0.5', model_path: model, single_task: 'Fold the shirt', fps: 30, display_data: false, display_compressed_images: false },
    });
    assert.ok(!('err' in started), JSON.stringify(started));
    await waitForShown('the inference shown', (t) => t.includes('Inference is running on this robot.') || t.includes('Inference is starting on this robot.'));
    const start = await studio.run(`return [...document.querySelectorAll('button')].find((b) => b.getClientRects().length > 0 && b.textContent.trim() === 'Start Control')?.disabled ?? null`);
    assert.equal(start, true, 'Start Control held while the inference runs');
    await shot('inference-held');
    const child = newestProgramPid();
    await click('Stop Inference');
    await studio.waitFor(() => !isRunning(child), 30000, 'the inference child gone');
    await waitForShown('the inference gone from the page', (t) => !t.includes('Inference is') && !t.includes('Stop Inference'));
    await button('Start Control');
    assert.deepEqual(await operations(), []);
    await shot('inference-stopped');
    assert.ok(existsSync(model));
  });
});
