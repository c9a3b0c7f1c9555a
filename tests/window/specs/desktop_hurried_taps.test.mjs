// A tap on the desktop robot page does what the operator saw, with real pointer taps at one
// point of a 1280x800 screen against the real core: a double tap on every start starts once and
// its second tap, on the Cancel startup that took the start's place, is told on the button; two
// and three taps 100-400 ms apart on every Stop (Cancel startup included) stop the run once and
// start nothing on the Start that comes back under the finger; a deliberate start a second after
// the stop starts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, screen, sleep } from '../lib/studio.mjs';
import { fakeDesktopRuntime } from '../lib/fake_uv.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';
import { SECOND_TAP_MS, SECOND_TAP_TEXT, STOP_BURSTS, STOP_COOLDOWN_MS, screenTaps } from './hurried_taps.mjs';

const s = screen('1280x800');
const CONFIG = {
  remote_ip: '127.0.0.5', remote_port: '22', left_arm_port: '/dev/ttyACM1', right_arm_port: '/dev/ttyACM0', keyboard: 'keyboard', fps: 30,
  display_data: false, record_rollout_data: false,
};

// Each run as the operator starts it: its tab (and model), its start and Stop, its program.
const RUNS = [
  { name: 'teleoperation', tab: 'Teleoperation', start: 'Start Control', stop: 'Stop Control', entry: 'lerobot-teleoperate',
    program: { tick: 'Teleop loop time: 3.0ms', tickEvery: 20 } },
  { name: 'recording', tab: 'Record Data', start: 'Start Recording', stop: 'Stop Recording', entry: 'lerobot-record',
    program: { stdout: ['Recording episode 0'], tick: 'frame', tickEvery: 20, escapeLines: ['saving dataset'] } },
  { name: 'replay', tab: 'Replay', start: 'Start Replay', stop: 'Stop Replay', entry: 'lerobot-replay',
    program: { stdout: ['Replaying episode 0'], tick: 'step', tickEvery: 20 } },
  { name: 'rollout', tab: 'Rollout', model: 'act-fold', start: 'Start Rollout', stop: 'Stop Rollout', entry: 'lerobot-rollout',
    program: { stdout: ['Rollout ready: control loop is running.'], tick: 'step', tickEvery: 20 } },
];

describe('hurried taps on the desktop robot page', { skip: skipWithoutFrontend || (!s.display && 'no 1280x800 display (run through scripts/test-window.sh)') }, () => {
  let studio;
  let root;
  let home;
  let fake;
  let burst;

  before(async () => {
    ({ root, home, fake } = fakeDesktopRuntime());
    const model = path.join(home, '.cache/huggingface/lerobot/ai_models/act-fold');
    mkdirSync(model, { recursive: true });
    writeFileSync(path.join(model, 'config.json'), JSON.stringify({ type: 'act' }));
    studio = await Studio.launch({ binary: APP, home, env: { DISPLAY: s.display } });
    await waitForPage(studio, '/desktop/', { ms: 30000 });
    const template = (await studio.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' })).ok;
    const robotId = (await studio.invoke('add_owned_robot', { request: { robot_id: template.id, nickname: 'arm' } })).ok.id;
    assert.deepEqual(await studio.invoke('write_remote_config', { nickname: 'arm', config: CONFIG }), { ok: null });
    assert.ok(!('err' in await studio.invoke('sync_ai_models_from_cache')));
    await studio.navigate(`${ORIGIN}/desktop/robot/?id=${robotId}`);
    await studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="teleop-control-panel"]') !== null`), 30000, 'teleoperation panel');
    ({ burst } = await screenTaps(studio, s.display, button));
  });
  after(async () => {
    await studio?.close();
    for (const dir of [root, home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));
  const { button, click } = pageControls(() => studio, { enabledOnly: true, names: ['text'] });
  const operations = async () => (await studio.invoke('get_robot_operations')).ok ?? [];
  const runs = (r) => fake.runsOf(r.entry).length;
  const running = (r) => studio.waitFor(async () => (await operations()).length > 0 && (await button(r.stop)), 30000, `the ${r.name} running`);
  const ended = (r) => studio.waitFor(async () => (await operations()).length === 0, 30000, `the ${r.name} ended in the core`);
  // What a late tap would have started, looked at once it would show.
  const nothingStarted = async (r, count) => {
    await sleep(STOP_COOLDOWN_MS + 400);
    assert.equal(runs(r), count, `${r.name}: nothing started by the taps after the stop`);
    assert.deepEqual(await operations(), [], `${r.name}: nothing runs after the stop`);
  };

  for (const r of RUNS) {
    it(`${r.name}: a double tap starts once and is told; bursts on its Stops stop once and start nothing`, async () => {
      await click(r.tab);
      if (r.model) await studio.waitFor(() => studio.run(`const card = [...document.querySelectorAll('[role=button]')].find((c) => c.textContent.includes(${JSON.stringify(r.model)}));
        card?.click(); return Boolean(card);`), 30000, `the model ${r.model}`);
      const before = runs(r);

      // The program takes a while to come up: its Cancel startup shows in the start's place.
      fake.setProgramFor(r.entry, { ...r.program, onStart: 'sleep 2' });
      await burst(r.start, [150]);
      await button(SECOND_TAP_TEXT);
      await studio.screenshot(`desktop-hurried-${r.name}-second-tap-told`);
      await running(r);
      assert.equal(runs(r), before + 1, `${r.name}: one run for the double tap`);

      await sleep(STOP_COOLDOWN_MS);
      await burst(r.stop, [300]);
      await button(r.start);
      await ended(r);
      await nothingStarted(r, before + 1);
      // Cancel startup past the start's double-tap span: it stops at once.
      await burst(r.start);
      await button('Cancel startup');
      await sleep(SECOND_TAP_MS + 100);
      await burst('Cancel startup', [200, 200]);
      await button(r.start);
      await ended(r);
      await nothingStarted(r, before + 2);

      // The running run's Stop, each burst; a deliberate start a second after the stop starts.
      fake.setProgramFor(r.entry, r.program);
      let count = before + 2;
      for (const gaps of STOP_BURSTS) {
        await burst(r.start);
        count += 1;
        await running(r);
        await sleep(SECOND_TAP_MS);
        await burst(r.stop, gaps);
        await button(r.start);
        await ended(r);
        await nothingStarted(r, count);
      }
      await studio.screenshot(`desktop-hurried-${r.name}-stopped`);
    });
  }
});
