// The desktop remote-control panels in the product's window against the real core, with a
// fake uv whose library programs print the library's ready lines, read the key-state file,
// honour stop requests and exit as told: teleoperation with its keys and live log, a
// recording stopped gracefully, a replay, a rollout stopped gracefully and by force, the
// teleoperator calibration, and a child that crashes mid-run. Each state leaves a screenshot.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, isRunning, sleep, withTimeout, writeTool } from '../lib/studio.mjs';
import { fakeDesktopRuntime } from '../lib/fake_uv.mjs';
import { DRAWN_COLOURS_SCRIPT, contrast, readPng, shownColours } from '../lib/contrast.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const CONFIG = {
  remote_ip: '127.0.0.5', remote_port: '22', left_arm_port: '', right_arm_port: '', keyboard: 'keyboard', fps: 30,
  display_data: false, record_rollout_data: true,
};
const PORTS = [
  { port: '/dev/ttyACM0', motorIds: [7, 8, 9, 10, 11, 12], suggestedArm: 'right', isComplete: true, probeError: null },
  { port: '/dev/ttyACM1', motorIds: [1, 2, 3, 4, 5, 6], suggestedArm: 'left', isComplete: true, probeError: null },
];

describe('desktop remote-control panels against the real core', { skip: skipWithoutFrontend }, () => {
  let studio;
  let root;
  let home;
  let fake;
  let robotId;
  const cache = () => path.join(home, '.cache/huggingface/lerobot');

  before(async () => {
    ({ root, home, fake } = fakeDesktopRuntime());
    // A forced rollout stop needs the interrupt to fail too; other signals go out for real.
    writeTool(path.join(root, 'bin/pkill'),
      `#!/bin/sh\nif [ "$1" = -INT ] && [ -f ${JSON.stringify(path.join(root, 'fake/pkill-fails'))} ]; then exit 1; fi\nexec /usr/bin/pkill "$@"\n`);
    studio = await Studio.launch({ binary: APP, home, env: { PATH: `${path.join(root, 'bin')}:${process.env.PATH}` } });
    await waitForPage(studio, '/desktop/', { ms: 30000 });
    const template = (await studio.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' })).ok;
    robotId = (await studio.invoke('add_owned_robot', { request: { robot_id: template.id, nickname: 'arm' } })).ok.id;
    assert.deepEqual(await studio.invoke('write_remote_config', { nickname: 'arm', config: CONFIG }), { ok: null });
    await studio.navigate(`${ORIGIN}/desktop/robot/?id=${robotId}`);
    await studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="teleop-control-panel"]') !== null`), 20000, 'teleoperation panel');
  });
  after(async () => {
    await studio?.close();
    for (const dir of [root, home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body, options = {}) => test(name, options, capturing(() => studio, body));

  // The window paints a moment after the page changes; the screenshot waits for it.
  const shot = async (name) => {
    await sleep(400);
    return studio.screenshot(`remote-${name}`);
  };
  // An enabled button or button role by its text or label; a section header, or the model picker of
  // a rollout, by how its text begins.
  const { bodyText, waitForText, button, click, fill } = pageControls(() => studio, {
    enabledOnly: true, selector: 'button, [role=button]', prefixed: ['[aria-expanded]', '[data-testid="rollout-model"]'],
  });
  const logLines = () => studio.run(`return [...document.querySelectorAll('[data-testid="robot-log-lines"] > div')].map((d) => d.textContent)`);
  const keysSeen = (expected) => studio.waitFor(() => {
    const states = fake.keyStates();
    return JSON.stringify(states.slice(-expected.length)) === JSON.stringify(expected) ? states : null;
  }, 10000, `key states ${JSON.stringify(expected)} (seen ${JSON.stringify(fake.keyStates())})`);

  // A shown button by its text, enabled or not, with the tooltip its wrapper holds.
  const buttonState = (label) => studio.waitFor(() => studio.run(`
    const shown = [...document.querySelectorAll('button')].filter((b) => b.getClientRects().length > 0);
    const b = shown.find((x) => x.textContent.trim() === arguments[0]);
    return b ? { disabled: b.disabled, tooltip: b.parentElement.querySelector('[role=tooltip]')?.textContent ?? null } : null`, label),
  15000, `shown button "${label}"`);
  // Held back by the robot's other operation: disabled, the tooltip saying why, shown on hover.
  const heldBack = async (label, what, name) => {
    await studio.waitFor(async () => {
      const state = await buttonState(label);
      return state.disabled && state.tooltip === `Stop the active robot operation before starting ${what}.` ? state : null;
    }, 30000, `"${label}" held back for ${what} (seen ${JSON.stringify(await buttonState(label).catch(() => null))})`);
    const element = await studio.run(`const b = [...document.querySelectorAll('button')].find((x) => x.getClientRects().length > 0 && x.textContent.trim() === arguments[0]);
      b.scrollIntoView({ block: 'center' });
      return b`, label);
    await withTimeout(studio.wd.actions({ async: true }).move({ origin: element }).perform(), 10000, `hover ${label}`);
    await shot(name);
  };
  // The setup view opens with its sections closed; a click on an open one would close it.
  const openCalibration = async () => {
    await click('Setup');
    const open = await studio.run('return document.querySelector(\'[data-testid="teleoperator-calibration-panel"]\') !== null');
    if (!open) await click('Calibration');
    await waitForText('Teleoperator Calibration');
  };

  it('teleoperates: ready line, keys w then w+d then d, blur, a filtered and folded log, stop', async () => {
    fake.setProgramFor('lerobot-teleoperate', {
      onStart: 'sleep 1.5',
      stdout: ['INFO connecting to the robot', 'WARNING battery low', 'WARNING battery low', 'WARNING battery low', 'plain line', 'Teleop loop time: 3.1ms'],
      tick: 'Teleop loop time: 3.0ms',
      tickEvery: 20,
    });
    await waitForText('Leader arms in fallback mode');
    await waitForText('No teleoperator ports or desktop teleop calibration file were found. Teleop will still start');
    await shot('teleop-idle-fallback');
    await click('Start Control');
    await waitForText('Starting teleop... ');
    await shot('teleop-starting');
    // Running once the ready line came; its notification may be gone after a slow screenshot.
    await button('Stop Control');
    await shot('teleop-running');
    const [args] = fake.runsOf('lerobot-teleoperate');
    assert.ok(args.includes('--robot.remote_ip=127.0.0.5') && args.includes('--teleop.left_arm_port=') && args.includes('--fps=30'), args.join(' '));

    await studio.waitFor(async () => (await logLines()).some((l) => l.includes('WARNING battery low [repeated x3]')), 10000, 'folded warning');
    const lines = await logLines();
    assert.ok(lines.some((l) => l === '[arm] plain line'), lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('INFO connecting')), 'info lines are below the warning threshold');
    assert.ok(!lines.some((l) => l.includes('Teleop loop time')), 'loop timing lines are not forwarded');
    await shot('teleop-log-filtered');

    // The first press comes from the driver's keyboard; WebKit's driver reports the last key
    // pressed on a key-up while two keys are held, so the rest are dispatched to the window.
    const before = fake.keyStates().length;
    const press = (type, key) => studio.run('window.dispatchEvent(new KeyboardEvent(arguments[0], { key: arguments[1], bubbles: true })); return true;', type, key);
    await withTimeout(studio.wd.actions({ async: true }).keyDown('w').perform(), 10000, 'key w down');
    await keysSeen([['w']]);
    await press('keydown', 'w');
    await press('keydown', 'd');
    await keysSeen([['w'], ['w', 'd']]);
    await press('keyup', 'w');
    await keysSeen([['w'], ['w', 'd'], ['d']]);
    await studio.run('window.dispatchEvent(new Event("blur")); return true;');
    await keysSeen([['w'], ['w', 'd'], ['d'], []]);
    // Nothing is held now: a second blur, and a key going up, send nothing.
    await studio.run('window.dispatchEvent(new Event("blur")); window.dispatchEvent(new KeyboardEvent("keyup", { key: "d" })); return true;');
    await sleep(600);
    // The window has its focus back (notifications wait while it has none).
    await studio.run('window.dispatchEvent(new Event("focus")); return true;');
    // The key-state file starts out empty; when the program notices that write is a matter of load.
    const sent = fake.keyStates().slice(before);
    while (sent.length > 0 && Array.isArray(sent[0]) && sent[0].length === 0) sent.shift();
    assert.deepEqual(sent, [['w'], ['w', 'd'], ['d'], []]);
    await shot('teleop-keys');

    await click('Stop Control');
    await waitForText('Remote Teleop stopped: Teleop command stop sent for nickname: arm');
    await button('Start Control');
    await shot('teleop-stopped');
  });

  // What the operator sees: the text of the shown tab, hidden tabs left out.
  const shownText = () => studio.run('return document.body.innerText');
  const waitForShown = (what, check) => studio.waitFor(async () => check(await shownText()), 30000, what);
  const newestProgramPid = () => {
    const runs = path.join(root, 'fake/runs');
    const [newest] = readdirSync(runs).filter((f) => f.endsWith('.program')).sort().reverse();
    return newest ? Number(readFileSync(path.join(runs, newest), 'utf8').trim()) : null;
  };

  it('keeps a teleoperation in its own tab through tab switches; the record tab never offers to cancel it', async () => {
    // The program becomes ready only when the test says so: the start lasts as long as the switching.
    const gate = path.join(root, 'fake/teleop-may-start');
    fake.setProgramFor('lerobot-teleoperate', {
      onStart: `while [ ! -f ${JSON.stringify(gate)} ]; do sleep 0.05; done`,
      stdout: ['WARNING teleop connected'],
      tick: 'Teleop loop time: 3.0ms',
      tickEvery: 20,
    });
    const runsBefore = fake.runsOf('lerobot-teleoperate').length;
    // A start tapped in the moments after a stop is not taken (shared/tapGuard.ts).
    await sleep(1000);
    await click('Start Control');
    await studio.waitFor(() => fake.runsOf('lerobot-teleoperate').length > runsBefore, 30000, 'teleoperation child started');
    await waitForShown('teleoperation starting', (t) => t.includes('Starting teleop... ') && t.includes('Cancel startup'));
    await shot('tabs-teleop-starting');
    const recordIdle = (t) => t.includes('Start Recording') && !t.includes('Cancel startup') && !t.includes('Starting ')
      && !t.includes('Recording stopped and saved.');
    for (let round = 0; round < 3; round++) {
      await click(round === 1 ? 'Setup' : 'Record Data');
      if (round === 1) await waitForText('Robot identity');
      else await waitForShown('record tab idle while the teleoperation starts', recordIdle);
      if (round === 0) await shot('tabs-record-while-teleop-starts');
      await click('Teleoperation');
      await waitForShown('teleoperation still starting', (t) => t.includes('Starting teleop... ') && t.includes('Cancel startup'));
    }
    writeFileSync(gate, '');
    await button('Stop Control');
    await studio.waitFor(async () => (await logLines()).some((l) => l.includes('teleop connected')), 30000, 'teleoperation line');
    // The record tab's log card shows none of the teleoperation's lines.
    await click('Record Data');
    await waitForShown('record tab idle while the teleoperation runs', (t) => recordIdle(t) && !t.includes('teleop connected') && !t.includes('Stop Control'));
    await shot('tabs-record-while-teleop-runs');
    await click('Teleoperation');
    await waitForShown('teleoperation running', (t) => t.includes('Stop Control'));
    await shot('tabs-teleop-running');

    const child = newestProgramPid();
    assert.ok(child && isRunning(child), 'the teleoperation child runs');
    await click('Stop Control');
    await waitForText('Remote Teleop stopped: Teleop command stop sent for nickname: arm');
    await button('Start Control');
    await studio.waitFor(() => !isRunning(child), 30000, 'teleoperation child gone');
    assert.match(JSON.stringify(await studio.invoke('stop_remote_teleop', { nickname: 'arm' })), /not found/i);
    rmSync(gate);
  });

  it('draws the form controls of the setup view in the theme, the Log Level select readable', async () => {
    await click('Setup');
    await click('Logs');
    await studio.waitFor(() => studio.run('const s = document.querySelector("select[name=log-level]"); return s !== null && !s.disabled'), 30000, 'log level select');
    await click('Connection');
    await studio.run('document.querySelector("select[name=log-level]").scrollIntoView({ block: "center" }); document.querySelector("select[name=log-level]").focus(); return true;');
    const file = await shot('log-level-select-focused');
    assert.equal(await studio.run('return getComputedStyle(document.documentElement).colorScheme'), 'dark');

    const drawn = await studio.run(DRAWN_COLOURS_SCRIPT, 'select, select option, input:not([type=checkbox]), textarea');
    assert.ok(drawn.some((c) => c.what === 'select[name=log-level]') && drawn.length > 3, JSON.stringify(drawn));
    for (const control of drawn) {
      assert.ok(contrast(control.text, control.background) >= 4.5, `${control.what}: ${JSON.stringify(control)}`);
    }
    // What the window shows: the select draws itself (not the light native look), its label
    // readable on its own background.
    const select = drawn.find((c) => c.what === 'select[name=log-level]');
    assert.equal(select.appearance, 'none');
    // The sections above may still be settling (a section opening, the scroll): the select is
    // judged as the window shows it once it has, within a bound of its own.
    const { x, y, width, height } = select.rect;
    let shown = null;
    for (const deadline = Date.now() + 15000; ; ) {
      const png = readPng(readFileSync(shown === null ? file : await shot('log-level-select-settled')));
      const scale = png.width / (await studio.run('return window.innerWidth'));
      shown = shownColours(png, { x: (x + 6) * scale, y: (y + 6) * scale, width: (width * 0.5) * scale, height: (height - 12) * scale });
      if (contrast(shown.text, shown.background) >= 4.5 || Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    assert.ok(contrast(shown.text, shown.background) >= 4.5, `the Log Level select as drawn after 15 s: ${JSON.stringify(shown)}`);
    assert.ok(contrast(shown.background, [255, 255, 255]) > 4.5, `a dark select: ${JSON.stringify(shown)}`);
  });

  it('shows empty Replay and Rollout lists before anything was recorded or added', async () => {
    await click('Replay');
    await waitForShown('empty replay list', (t) => t.includes('No completed datasets were found in the local halvex-studio folder.'));
    await shot('lists-replay-empty');
    await click('Rollout');
    await waitForShown('empty model list', (t) => t.includes('No AI models found. Click refresh to sync from your cache directory.'));
    await shot('lists-rollout-empty');
  });

  it('records and waits for the dataset to be saved after a graceful stop', async () => {
    fake.setProgramFor('lerobot-record', {
      stdout: ['Recording episode 0'],
      tick: 'frame',
      tickEvery: 40,
      escapeLines: ['saving dataset'],
      escapeDelayTicks: 40,
      onEscape: `mkdir -p "$HOME/.cache/huggingface/lerobot/halvex-studio/tandrell/meta" && echo '{"total_episodes":2,"total_frames":600}' > "$HOME/.cache/huggingface/lerobot/halvex-studio/tandrell/meta/info.json"`,
    });
    await click('Record Data');
    await click('Start Recording');
    await waitForText('Recording is ready.');
    await waitForText('Recording keyboard controls');
    await shot('record-running');
    const [args] = fake.runsOf('lerobot-record');
    assert.ok(args.includes('--dataset.repo_id=halvex-studio/tandrell'), args.join(' '));
    await click('Stop Recording');
    await waitForText('Stopping recording and saving the dataset...');
    await shot('record-stopping');
    await waitForText('Recording stopped and saved.');
    await button('Start Recording');
    await shot('record-saved');
  });

  it('reads the Replay and Rollout lists again when their tabs show again, without a Refresh', async () => {
    await click('Replay');
    await waitForShown('the dataset saved since Replay was first shown', (t) => t.includes('2 episodes \u00b7 600 frames'));
    await shot('lists-replay-reloaded');
    const model = path.join(cache(), 'ai_models/act-fold');
    mkdirSync(model, { recursive: true });
    writeFileSync(path.join(model, 'config.json'), JSON.stringify({ type: 'act' }));
    assert.ok(!('err' in await studio.invoke('sync_ai_models_from_cache')));
    await click('Rollout');
    await waitForShown('the model added since Rollout was first shown', (t) => t.includes('act-fold') && !t.includes('No AI models found'));
    await shot('lists-rollout-reloaded');
  });

  // Where the operator is while a model comes into the library through its own command: another
  // control tab, or the setup view with every control tab kept behind it.
  const awayFromRollout = [
    { away: 'Teleoperation', name: 'act-while-teleop' },
    { away: 'Setup', name: 'act-while-setup' },
  ];
  it('lists a model added while another tab or the setup view showed, once Rollout shows again', async () => {
    for (const { away, name } of awayFromRollout) {
      await click('Rollout');
      await waitForShown(`Rollout shown before ${away}`, (t) => t.includes('Rollout Models') && !t.includes(name));
      await click(away);
      await waitForShown(`${away} shown`, (t) => !t.includes('Rollout Models'));
      const folder = path.join(cache(), 'ai_models', name);
      mkdirSync(folder, { recursive: true });
      writeFileSync(path.join(folder, 'config.json'), JSON.stringify({ type: 'act' }));
      const added = await studio.invoke('add_ai_model', { model: { id: `model-${name}`, name, model_path: folder } });
      assert.ok(!('err' in added), `${name}: ${JSON.stringify(added)}`);
      await click('Rollout');
      await waitForShown(`${name}, added while ${away} showed, in the Rollout list`, (t) => t.includes(name));
      await shot(`lists-rollout-after-${away.toLowerCase()}`);
    }
  });

  it('holds back every other start on the robot while a recording runs, and the recording stays stoppable', async () => {
    const runs = (entry) => fake.runsOf(entry).length;
    const before = { teleop: runs('lerobot-teleoperate'), replay: runs('lerobot-replay'), rollout: runs('lerobot-rollout'), calibrate: runs('tandrell-teleop-calibrate') };
    await click('Record Data');
    await click('Start Recording');
    await waitForText('Recording is ready.');
    await studio.waitFor(async () => (await logLines()).some((l) => l.includes('Recording episode 0')), 30000, 'recording output');

    await click('Teleoperation');
    await heldBack('Start Control', 'teleoperation', 'one-teleop-held-back');
    await click('Replay');
    await heldBack('Start Replay', 'a replay', 'one-replay-held-back');
    await click('Rollout');
    await click('act-fold');
    await heldBack('Start Rollout', 'a rollout', 'one-rollout-held-back');
    await openCalibration();
    await heldBack('Calibrate Teleoperator', 'a calibration', 'one-calibration-held-back');

    // Back on its tab the recording still runs, live, and stops with its save.
    await click('Record Data');
    await waitForShown('the recording still running', (t) => t.includes('Stop Recording') && t.includes('Recording keyboard controls') && !t.includes('Recording idle'));
    await shot('one-recording-still-running');
    await click('Stop Recording');
    await waitForText('Recording stopped and saved.');
    await button('Start Recording');
    assert.deepEqual({ teleop: runs('lerobot-teleoperate'), replay: runs('lerobot-replay'), rollout: runs('lerobot-rollout'), calibrate: runs('tandrell-teleop-calibrate') }, before);

    // The other way round: a teleoperation holds back a recording.
    fake.setProgramFor('lerobot-teleoperate', { stdout: ['WARNING teleop connected'], tick: 'Teleop loop time: 3.0ms', tickEvery: 20 });
    await click('Teleoperation');
    // A start tapped in the moments after a stop is not taken (shared/tapGuard.ts).
    await sleep(1000);
    await click('Start Control');
    await button('Stop Control');
    await click('Record Data');
    await heldBack('Start Recording', 'a recording', 'one-recording-held-back');
    await click('Teleoperation');
    await click('Stop Control');
    await waitForText('Remote Teleop stopped: Teleop command stop sent for nickname: arm');
    await click('Record Data');
    await button('Start Recording');
    assert.equal(runs('lerobot-record'), 2);
  });

  it('replays an episode of the recorded dataset', async () => {
    fake.setProgramFor('lerobot-replay', { onStart: 'sleep 1', stdout: ['Replaying episode 1'], runTicks: 30 });
    await click('Replay');
    // The list is read again as the tab shows; the episode is typed once that has settled.
    await waitForShown('the replay list loaded', (t) => t.includes('2 episodes \u00b7 600 frames') && !t.includes('Finding local datasets...'));
    // Typed again while it does not hold: a list read that lands just then may render over it.
    await studio.waitFor(async () => {
      if (await studio.run('return document.querySelector("[name=replay-episode]").value === "1"')) return true;
      await fill('replay-episode', '1');
      return false;
    }, 10000, 'episode 1 typed');
    await shot('replay-idle');
    // The case before ends on a stop: a start tapped in the moments after it is not taken (shared/tapGuard.ts).
    await sleep(1000);
    await click('Start Replay');
    await waitForText('Dataset replay is running.');
    await shot('replay-running');
    const [args] = fake.runsOf('lerobot-replay');
    assert.ok(args.includes('--dataset.repo_id=halvex-studio/tandrell') && args.includes('--dataset.episode=1'), args.join(' '));
    // The program ends by itself with success; the panel goes back to idle.
    await waitForText('Replay process completed successfully');
    await button('Start Replay');
    await shot('replay-done');
  });

  it('rolls out a model and stops it gracefully', async () => {
    const model = path.join(cache(), 'ai_models/act-fold');
    mkdirSync(model, { recursive: true });
    writeFileSync(path.join(model, 'config.json'), JSON.stringify({ type: 'act' }));
    fake.setProgramFor('lerobot-rollout', {
      stdout: ['Rollout setup complete, starting rollout'],
      tick: 'step',
      tickEvery: 40,
      escapeLines: ['finalizing episode'],
      escapeDelayTicks: 20,
    });
    await click('Rollout');
    await waitForText('Rollout Models');
    await click('Refresh');
    await waitForText('act-fold');
    await click('act-fold');
    await waitForText('Start Rollout');
    await shot('rollout-selected');
    await click('Start Rollout');
    await waitForText('Rollout is ready.');
    await shot('rollout-running');
    await click('Stop Rollout');
    await waitForText('Stopping and saving...');
    await shot('rollout-stopping');
    await waitForText('Rollout stopped and dataset saved.');
    await button('Start Rollout');
  });

  // The core waits its whole finalisation limit (60 s) before it forces the program down.
  it('stops a rollout by force when the program neither saves nor takes an interrupt', async () => {
    // A program that keeps its stop-request file and ignores interrupts has to be ended by force.
    writeFileSync(path.join(root, 'fake/pkill-fails'), '');
    fake.setProgramFor('lerobot-rollout', {
      stdout: ['Rollout setup complete, starting rollout'], claimStopFile: true, honourInterrupt: false, tick: 'step', tickEvery: 40,
    });
    await studio.waitFor(() => studio.run('return document.querySelectorAll("[data-notification]").length === 0'), 20000, 'notifications gone');
    await click('Start Rollout');
    await waitForText('Rollout is ready.');
    // A tap this soon after the start would be its double tap's second (shared/tapGuard.ts).
    await sleep(500);
    await click('Stop Rollout');
    await waitForText('Error: Rollout had to be forced closed before the recorded dataset finished saving.', 90000);
    await button('Start Rollout');
    await shot('rollout-forced');
    rmSync(path.join(root, 'fake/pkill-fails'));
  }, { timeout: 110000 });

  it('finds the leader arms, saves their ports and calibrates the teleoperator', async () => {
    fake.setProgramFor('python', { stdout: [JSON.stringify(PORTS)], runTicks: 0 });
    const files = path.join(cache(), 'calibration/teleoperators/tandrell_leader');
    fake.setProgramFor('tandrell-teleop-calibrate', {
      onStart: `mkdir -p ${JSON.stringify(files)} && echo '{}' > ${JSON.stringify(path.join(files, 'tandrell_left.json'))} && echo '{}' > ${JSON.stringify(path.join(files, 'tandrell_right.json'))}`,
      stdout: ['Calibrating teleoperator arms', 'motor 1 homed on port /dev/ttyACM1', 'Calibration saved'],
      runTicks: 20,
    });
    await click('Setup');
    await click('Calibration');
    await waitForText('Teleoperator Calibration');
    await waitForText('Calibration Required');
    await click('Find Ports & Motors');
    await waitForText('Detected and assigned both leader arms from their motor IDs.');
    assert.equal(await studio.run('return document.querySelector("[name=left-leader-port]").value'), '/dev/ttyACM1');
    assert.equal(await studio.run('return document.querySelector("[name=right-leader-port]").value'), '/dev/ttyACM0');
    await waitForText('Detected Left arm \u00b7 Motor IDs: 1, 2, 3, 4, 5, 6');
    await shot('calibration-scanned');
    await click('Calibrate Teleoperator');
    await waitForText('Teleoperator calibration completed.', 30000);
    await studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="teleop-calibration-pill"]')?.textContent === 'Calibrated'`), 15000, 'calibrated pill');
    await studio.waitFor(async () => (await bodyText()).includes('motor 1 homed on port /dev/ttyACM1'), 15000, 'calibration output in the debug logs');
    await shot('calibration-done');
    const stored = (await studio.invoke('read_remote_config', { nickname: 'arm' })).ok;
    assert.equal(stored.left_arm_port, '/dev/ttyACM1');
    assert.equal(stored.right_arm_port, '/dev/ttyACM0');
    const [args] = fake.runsOf('tandrell-teleop-calibrate');
    assert.deepEqual(args.slice(3), ['--left-arm-port=/dev/ttyACM1', '--right-arm-port=/dev/ttyACM0']);
  });

  it('keeps a calibration under way through tab switches and holds back teleoperation meanwhile', async () => {
    const gate = path.join(root, 'fake/calibration-may-end');
    fake.setProgramFor('tandrell-teleop-calibrate', {
      onStart: `while [ ! -f ${JSON.stringify(gate)} ]; do sleep 0.05; done`,
      stdout: ['Calibrating teleoperator arms', 'Calibration saved'],
      runTicks: 2,
    });
    const runsBefore = fake.runsOf('tandrell-teleop-calibrate').length;
    await openCalibration();
    await click('Calibrate Teleoperator');
    await studio.waitFor(() => fake.runsOf('tandrell-teleop-calibrate').length > runsBefore, 30000, 'calibration program started');
    await buttonState('Calibrating...');
    await studio.run(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Calibrating...').scrollIntoView({ block: 'center' }); return true;`);
    await shot('calibration-running');

    await click('Teleoperation');
    await heldBack('Start Control', 'teleoperation', 'calibration-teleop-held-back');
    await click('Record Data');
    await heldBack('Start Recording', 'a recording', 'calibration-recording-held-back');
    await openCalibration();
    await studio.waitFor(async () => (await buttonState('Calibrating...')).disabled, 30000, 'calibration still under way after the tab switches');
    assert.ok(!(await shownText()).includes('Calibrate Teleoperator'), 'no second calibration offered');
    await studio.run(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Calibrating...').scrollIntoView({ block: 'center' }); return true;`);
    await shot('calibration-still-running');

    writeFileSync(gate, '');
    await waitForText('Teleoperator calibration completed.', 30000);
    await studio.waitFor(async () => !(await buttonState('Calibrate Teleoperator')).disabled, 30000, 'calibration offered again');
    assert.equal(fake.runsOf('tandrell-teleop-calibrate').length, runsBefore + 1);
    await click('Teleoperation');
    await button('Start Control');
    await shot('calibration-done-teleop-offered');
    rmSync(gate);
  });

  it('shows a teleoperation whose child crashes mid-run as failed with its message', async () => {
    fake.setProgramFor('lerobot-teleoperate', {
      stdout: ['Teleop loop time: 3.1ms'], runTicks: 10, exitCode: 3, finalStderr: ['ERROR lost the arms'],
    });
    await click('Teleoperation');
    // The ports are set and the arms calibrated now: no fallback.
    await studio.waitFor(async () => !(await bodyText()).includes('Leader arms in fallback mode'), 15000, 'fallback gone');
    await click('Start Control');
    await waitForText('Teleop is ready.');
    await studio.waitFor(async () => (await logLines()).some((l) => l.includes('ERROR lost the arms')), 40000, 'the crash in the log');
    // The core reports the end and its exit code as soon as the child has gone.
    await studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="run-failure"]')?.textContent ?? null`), 40000, 'failure box')
      .then((text) => assert.equal(text, 'Teleop process failed: Teleop process exited with code 3'));
    assert.ok(!(await bodyText()).includes('Remote Teleop stopped'));
    await button('Start Control');
    await shot('teleop-crashed');
    const args = fake.runsOf('lerobot-teleoperate').at(-1);
    assert.ok(args.includes('--teleop.left_arm_port=/dev/ttyACM1'), args.join(' '));
  }, { timeout: 90000 });

  it('reads the Replay list again when a recording of the robot ends by itself while Replay is shown', async () => {
    const second = path.join(cache(), 'halvex-studio/second/meta');
    const gate = path.join(root, 'fake/record-may-end');
    // Prints the ready line, then runs until the test lets it save and end on its own.
    fake.setProgramFor('lerobot-record', {
      onStart: `printf '%s\\n' 'Recording episode 0'; while [ ! -f ${JSON.stringify(gate)} ]; do sleep 0.05; done; mkdir -p ${JSON.stringify(second)} && echo '{"total_episodes":1,"total_frames":30}' > ${JSON.stringify(path.join(second, 'info.json'))}; exit 0`,
    });
    await click('Record Data');
    await click('Record Settings');
    await fill('record-repoId', 'halvex-studio/second');
    await click('Start Recording');
    await waitForText('Recording is ready.');
    await click('Replay');
    await heldBack('Start Replay', 'a replay', 'saved-replay-during-recording');
    await waitForShown('the list before the recording ends', (t) => t.includes('2 episodes \u00b7 600 frames') && !t.includes('1 episode \u00b7 30 frames'));
    writeFileSync(gate, '');
    // The core reports the end at its next look at the child.
    await waitForShown('the dataset of the recording that ended', (t) => t.includes('1 episode \u00b7 30 frames'));
    await button('Start Replay');
    await shot('saved-replay-reloaded');
    rmSync(gate);
  }, { timeout: 90000 });

  // A second robot naming the same leader ports is refused by the core, and the page shows the
  // refusal; after a page load the robot's page asks the core and holds the calibration back,
  // which the core refuses as well.
  it('refuses a calibration on leader ports in use by another robot, and a second one after a page load', async () => {
    const gate = path.join(root, 'fake/held-calibration-may-end');
    fake.setProgramFor('tandrell-teleop-calibrate', {
      onStart: `while [ ! -f ${JSON.stringify(gate)} ]; do sleep 0.05; done`,
      stdout: ['Calibrating teleoperator arms'],
      runTicks: 2,
    });
    const template = (await studio.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' })).ok;
    const benchId = (await studio.invoke('add_owned_robot', { request: { robot_id: template.id, nickname: 'bench' } })).ok.id;
    const shared = { ...CONFIG, left_arm_port: '/dev/ttyACM1', right_arm_port: '/dev/ttyACM0' };
    assert.deepEqual(await studio.invoke('write_remote_config', { nickname: 'bench', config: shared }), { ok: null });
    const openRobot = async (id) => {
      await studio.navigate(`${ORIGIN}/desktop/robot/?id=${id}`);
      await studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="teleop-control-panel"]') !== null`), 20000, `robot page ${id}`);
      await openCalibration();
      await studio.waitFor(() => studio.run('return document.querySelector("[name=left-leader-port]")?.value === "/dev/ttyACM1"'), 20000, 'the stored leader ports');
    };
    const calibrations = () => fake.runsOf('tandrell-teleop-calibrate').length;
    const refused = async (text, name) => {
      const before = calibrations();
      await click('Calibrate Teleoperator');
      await waitForText(text, 30000);
      const toast = await studio.run(`return [...document.querySelectorAll('[data-notification]')].map((n) => n.textContent).join(' | ')`);
      assert.ok(toast.includes(text), `the refusal as a notification: ${toast}`);
      assert.ok(!toast.includes('Calibration error. See logs for details.'), toast);
      await shot(name);
      await studio.waitFor(async () => !(await buttonState('Calibrate Teleoperator')).disabled, 30000, 'the button back after the refusal');
      assert.equal(calibrations(), before, `${name}: no second calibrator`);
    };

    await openRobot(robotId);
    const before = calibrations();
    await click('Calibrate Teleoperator');
    await studio.waitFor(() => calibrations() > before, 30000, 'the calibration program of arm');
    // The run is recorded a moment before its program writes its pid.
    const calibrator = await studio.waitFor(() => {
      const pid = newestProgramPid();
      return pid && isRunning(pid) ? pid : null;
    }, 30000, 'the calibrator of arm running');

    await openRobot(benchId);
    await refused('Failed to start a calibration: serial port /dev/ttyACM1 is in use by arm\'s calibration. Stop the active robot operation before starting a calibration.',
      'calibration-ports-in-use');
    await openRobot(robotId);
    await studio.waitFor(async () => {
      const state = await buttonState('Calibrating...');
      return state.disabled ? state : null;
    }, 30000, 'the calibration shown under way after a page load');
    await shot('calibration-after-reload-held');
    const again = await studio.invoke('desktop_auto_calibrate_teleoperator', {
      config: { nickname: 'arm', teleop_type: 'bi_tandrell_leader', left_arm_port: '/dev/ttyACM1', right_arm_port: '/dev/ttyACM0' },
    });
    assert.deepEqual(again, { err: 'Failed to start a calibration: arm is running a calibration. Stop the active robot operation before starting a calibration.' });
    assert.ok(isRunning(calibrator), 'the first calibration still runs');

    writeFileSync(gate, '');
    await studio.waitFor(() => !isRunning(calibrator), 30000, 'the calibrator gone once let end');
    assert.equal(calibrations(), before + 1);
    rmSync(gate);
  }, { timeout: 120000 });
});
