// What the robot page shows once it is back after a reload: a teleoperator calibration that
// the core still runs holds the page's starts until it ends, a teleoperation or a recording that
// runs on shows as running with its Stop, which ends it, and a start the core refuses for a port
// another robot's calibration holds says so in its notification. A fake calibrator runs until
// the test writes its gate file. Each state leaves a screenshot.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, dataDirOf, freshHome, isRunning, sleep, withInstalledRuntime, withTimeout } from '../lib/studio.mjs';
import { FakeUv } from '../lib/fake_uv.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

// Both robots name the same leader arms.
const CONFIG = {
  remote_ip: '127.0.0.5', remote_port: '22', left_arm_port: '/dev/ttyACM1', right_arm_port: '/dev/ttyACM0',
  keyboard: 'keyboard', fps: 30, display_data: false, record_rollout_data: true,
};
const HELD_BACK = (what) => `Stop the active robot operation before starting ${what}.`;

describe('the desktop robot page after a reload', { skip: skipWithoutFrontend }, () => {
  let studio;
  let root;
  let home;
  let fake;
  const ids = {};
  let page;

  before(async () => {
    root = freshHome();
    home = withInstalledRuntime(freshHome());
    const data = dataDirOf(home);
    writeFileSync(path.join(data, 'setup/lerobot_halvex_desktop_extras_installed'), 'ok');
    // The leader arms are calibrated: a teleoperation opens their ports (no fallback).
    const files = path.join(home, '.cache/huggingface/lerobot/calibration/teleoperators/tandrell_leader');
    mkdirSync(files, { recursive: true });
    for (const side of ['left', 'right']) writeFileSync(path.join(files, `tandrell_${side}.json`), '{}');
    fake = new FakeUv(path.join(root, 'fake'), path.join(data, 'bin/uv'));
    studio = await Studio.launch({ binary: APP, home });
    await waitForPage(studio, '/desktop/', { ms: 30000 });
    const template = (await studio.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' })).ok;
    for (const nickname of ['arm', 'bench']) {
      ids[nickname] = (await studio.invoke('add_owned_robot', { request: { robot_id: template.id, nickname } })).ok.id;
      assert.deepEqual(await studio.invoke('write_remote_config', { nickname, config: CONFIG }), { ok: null });
    }
    page = pageControls(studio);
  });
  after(async () => {
    await studio?.close();
    for (const dir of [root, home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body, options = {}) => test(name, options, capturing(() => studio, body));

  // The window paints a moment after the page changes (after a reload, later still): the
  // screenshot waits for two frames of the page and the window's paint after them.
  const shot = async (name) => {
    await studio.page('await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));');
    await sleep(400);
    return studio.screenshot(`restore-${name}`);
  };
  const teleopPanel = () => studio.waitFor(() => studio.run(`return document.querySelector('[data-testid="teleop-control-panel"]') !== null`), 20000, 'teleoperation panel');
  const openRobot = async (nickname) => {
    await studio.navigate(`${ORIGIN}/desktop/robot/?id=${ids[nickname]}`);
    await teleopPanel();
  };
  // The setup view opens with its sections closed; a click on an open one would close it.
  const openCalibration = async () => {
    await page.click('Setup');
    const open = await studio.run('return document.querySelector(\'[data-testid="teleoperator-calibration-panel"]\') !== null');
    if (!open) {
      // A section's header holds its title and a summary.
      await page.clickOn(() => studio.waitFor(() => studio.run(`return [...document.querySelectorAll('button[aria-expanded]')]
        .find((b) => b.getClientRects().length > 0 && b.textContent.trim().startsWith('Calibration')) || null`), 15000, 'the Calibration section'),
      'the Calibration section');
    }
    await studio.waitFor(() => studio.run('return document.querySelector("[name=left-leader-port]")?.value === "/dev/ttyACM1"'), 20000, 'the stored leader ports');
  };
  // A shown button by its test id: enabled or not, its text, and the tooltip its wrapper holds.
  const buttonState = (testId) => studio.run(`
    const b = [...document.querySelectorAll('[data-testid="' + arguments[0] + '"]')].find((x) => x.getClientRects().length > 0);
    return b ? { disabled: b.disabled, text: b.textContent.trim(), tooltip: b.parentElement.querySelector('[role=tooltip]')?.textContent ?? null } : null`, testId);
  const waitForButton = (testId, wanted, what) => studio.waitFor(async () => {
    const state = await buttonState(testId);
    return state && Object.entries(wanted).every(([k, v]) => state[k] === v) ? state : null;
  }, 30000, `${what} (seen ${testId}: ${JSON.stringify(wanted)})`);
  const hover = async (testId) => {
    const element = await studio.run(`const b = [...document.querySelectorAll('[data-testid="' + arguments[0] + '"]')].find((x) => x.getClientRects().length > 0);
      b.scrollIntoView({ block: 'center' });
      return b`, testId);
    await withTimeout(studio.wd.actions({ async: true }).move({ origin: element }).perform(), 10000, `hover ${testId}`);
  };
  const calibrations = () => fake.runsOf('tandrell-teleop-calibrate').length;
  const newestProgramPid = () => {
    const runs = path.join(root, 'fake/runs');
    const [newest] = readdirSync(runs).filter((f) => f.endsWith('.program')).sort().reverse();
    return newest ? Number(readFileSync(path.join(runs, newest), 'utf8').trim()) : null;
  };
  // Starts arm's calibration from its page; the calibrator runs until `gate` is written.
  const startCalibration = async (gate) => {
    fake.setProgramFor('tandrell-teleop-calibrate', {
      onStart: `while [ ! -f ${JSON.stringify(gate)} ]; do sleep 0.05; done`,
      stdout: ['Calibrating teleoperator arms'],
      runTicks: 2,
    });
    await openRobot('arm');
    await openCalibration();
    const before = calibrations();
    await waitForButton('calibrate-teleoperator', { disabled: false, text: 'Calibrate Teleoperator' }, 'the calibration offered');
    await page.click('Calibrate Teleoperator');
    await studio.waitFor(() => calibrations() > before, 30000, 'the calibration program of arm');
    // The run is recorded a moment before its program writes its pid.
    return studio.waitFor(() => {
      const pid = newestProgramPid();
      return pid && isRunning(pid) ? pid : null;
    }, 30000, 'the calibrator of arm running');
  };

  it('holds the starts of a calibration that runs on after a reload, and offers them again when it ends', async () => {
    const gate = path.join(root, 'fake/reload-calibration-may-end');
    const calibrator = await startCalibration(gate);
    await waitForButton('calibrate-teleoperator', { disabled: true, text: 'Calibrating...' }, 'the calibration under way');
    await hover('calibrate-teleoperator');
    await shot('calibration-before-reload');
    const runs = calibrations();

    await withTimeout(studio.wd.navigate().refresh(), 15000, 'reload');
    await teleopPanel();
    await openCalibration();
    await waitForButton('calibrate-teleoperator', { disabled: true, text: 'Calibrating...' }, 'the calibration shown under way after the reload');
    assert.ok((await page.bodyText()).includes('Logs captured for the current calibration run.'), 'the run\'s logs shown');
    await hover('calibrate-teleoperator');
    await shot('reloaded-calibration-under-way');
    await page.click('Teleoperation');
    const held = await waitForButton('control-toggle', { disabled: true, tooltip: HELD_BACK('teleoperation') }, 'teleoperation held back after the reload');
    assert.equal(held.text, 'Start Control');
    await hover('control-toggle');
    await shot('reloaded-teleop-held-back');
    assert.ok(isRunning(calibrator), 'the calibration runs on');
    assert.equal(calibrations(), runs, 'no second calibrator');

    writeFileSync(gate, '');
    await studio.waitFor(() => !isRunning(calibrator), 30000, 'the calibrator gone once let end');
    await waitForButton('control-toggle', { disabled: false, text: 'Start Control', tooltip: null }, 'teleoperation offered once the calibration ended');
    await shot('reloaded-teleop-offered');
    await openCalibration();
    await waitForButton('calibrate-teleoperator', { disabled: false, text: 'Calibrate Teleoperator' }, 'the calibration offered once it ended');
    await hover('calibrate-teleoperator');
    await shot('reloaded-calibration-ended');
    assert.equal(calibrations(), runs);
    rmSync(gate);
  }, { timeout: 120000 });


  // The page's own start of a session; the program runs until it is stopped.
  const startSession = async (tab, entryPoint, start, stop) => {
    await openRobot('arm');
    await page.click(tab);
    await waitForButton('control-toggle', { disabled: false, text: start }, `${tab} offered`);
    const before = fake.runsOf(entryPoint).length;
    await page.click(start);
    await studio.waitFor(() => fake.runsOf(entryPoint).length > before, 30000, `the ${entryPoint} program of arm`);
    const program = await studio.waitFor(() => {
      const pid = newestProgramPid();
      return pid && isRunning(pid) ? pid : null;
    }, 30000, `the ${entryPoint} program running`);
    await waitForButton('control-toggle', { disabled: false, text: stop }, `${tab} running`);
    return program;
  };
  const reload = async () => {
    await withTimeout(studio.wd.navigate().refresh(), 15000, 'reload');
    await teleopPanel();
  };

  it('shows a teleoperation that runs on after a reload with its Stop, holds the other starts, and stops it', async () => {
    fake.setProgramFor('lerobot-teleoperate', { stdout: ['WARNING teleop connected'], tick: 'Teleop loop time: 3.0ms', tickEvery: 20 });
    const program = await startSession('Teleoperation', 'lerobot-teleoperate', 'Start Control', 'Stop Control');
    const runs = fake.runsOf('lerobot-teleoperate').length;

    await reload();
    await page.click('Teleoperation');
    await waitForButton('control-toggle', { disabled: false, text: 'Stop Control' }, 'the teleoperation shown running after the reload');
    await shot('reloaded-teleop-running');
    await page.click('Record Data');
    const held = await waitForButton('control-toggle', { disabled: true, tooltip: HELD_BACK('a recording') }, 'the recording held back beside it');
    assert.equal(held.text, 'Start Recording');
    await hover('control-toggle');
    await shot('reloaded-teleop-record-held-back');

    await page.click('Teleoperation');
    await page.click('Stop Control');
    await page.waitForText('Remote Teleop stopped: Teleop command stop sent for nickname: arm');
    await studio.waitFor(() => !isRunning(program), 30000, 'the teleoperation program gone after the Stop');
    await waitForButton('control-toggle', { disabled: false, text: 'Start Control' }, 'teleoperation offered after the Stop');
    await shot('reloaded-teleop-stopped');
    await page.click('Record Data');
    await waitForButton('control-toggle', { disabled: false, text: 'Start Recording', tooltip: null }, 'the recording offered after the Stop');
    assert.equal(fake.runsOf('lerobot-teleoperate').length, runs, 'no second teleoperation');
  }, { timeout: 120000 });

  it('shows a recording that runs on after a reload with its Stop, which saves and ends it', async () => {
    fake.setProgramFor('lerobot-record', { stdout: ['Recording episode 0'], tick: 'frame', tickEvery: 40, escapeLines: ['saving dataset'], escapeDelayTicks: 20 });
    const program = await startSession('Record Data', 'lerobot-record', 'Start Recording', 'Stop Recording');

    await reload();
    await page.click('Record Data');
    await waitForButton('control-toggle', { disabled: false, text: 'Stop Recording' }, 'the recording shown running after the reload');
    await page.click('Teleoperation');
    await waitForButton('control-toggle', { disabled: true, text: 'Start Control', tooltip: HELD_BACK('teleoperation') }, 'teleoperation held back beside it');

    await page.click('Record Data');
    await page.click('Stop Recording');
    await page.waitForText('Recording stopped and saved.');
    await studio.waitFor(() => !isRunning(program), 30000, 'the recording program gone after the Stop');
    await waitForButton('control-toggle', { disabled: false, text: 'Start Recording' }, 'the recording offered after the Stop');
    await shot('reloaded-record-stopped');
  }, { timeout: 120000 });

  it('shows the core\'s refusal of a teleoperation on a port another robot\'s calibration holds', async () => {
    const gate = path.join(root, 'fake/port-calibration-may-end');
    const calibrator = await startCalibration(gate);
    const teleops = fake.runsOf('lerobot-teleoperate').length;

    await openRobot('bench');
    await page.click('Teleoperation');
    await waitForButton('control-toggle', { disabled: false, text: 'Start Control' }, 'bench\'s teleoperation offered');
    await page.click('Start Control');
    const refusal = 'Failed to start teleoperation: serial port /dev/ttyACM1 is in use by arm\'s calibration. ' + HELD_BACK('teleoperation');
    await page.waitForText(refusal);
    const toasts = await page.toasts();
    assert.ok(toasts.some((t) => t.includes(refusal)), `the refusal as a notification: ${toasts.join(' | ')}`);
    assert.ok(!toasts.some((t) => t.includes('Unknown error occurred')), toasts.join(' | '));
    await shot('teleop-port-refused');
    await waitForButton('control-toggle', { disabled: false, text: 'Start Control' }, 'bench\'s teleoperation offered after the refusal');
    assert.equal(fake.runsOf('lerobot-teleoperate').length, teleops, 'no teleoperation program');
    assert.ok(isRunning(calibrator), 'arm\'s calibration runs on');

    writeFileSync(gate, '');
    await studio.waitFor(() => !isRunning(calibrator), 30000, 'the calibrator gone once let end');
    rmSync(gate);
  }, { timeout: 120000 });
});
