// Closing the product's window while a recording runs: the recorder gets the stop of its Stop
// button and saves its dataset before the program ends, and nothing of it is left running.
// The recorder here shrugs off TERM, so only the graceful stop ends it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import path from 'node:path';
import { APP, Studio, capturing, childPids, dataDirOf, freshHome, isRunning, statOf, withInstalledRuntime } from '../lib/studio.mjs';
import { FakeUv } from '../lib/fake_uv.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';

const RECORD = {
  robot_id: 'r-1', nickname: 'arm', remote_ip: '127.0.0.5', left_arm_port: '/dev/a', right_arm_port: '/dev/b',
  keyboard: 'keyboard', repo_id: 'me/cubes', num_episodes: 1, episode_time_s: 60, reset_time_s: 0, single_task: 'pick',
};

// The executable a process runs.
const programOf = (pid) => {
  try { return readlinkSync(`/proc/${pid}/exe`); } catch { return null; }
};
// When a process started, in clock ticks since boot (the 22nd field of its stat).
const startTimeOf = (pid) => statOf(pid)?.[19] ?? null;
// The watchers the program started: its children run as the private watch argument.
const watchersOf = (pid) => childPids(pid).filter((child) => {
  try {
    return readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0')[1] === '--halvex-orphan-watch';
  } catch {
    return false;
  }
});

let studio;
let root;
let home;
before(() => {
  root = freshHome();
  home = withInstalledRuntime(freshHome());
});
after(async () => {
  await studio?.close();
  for (const dir of [root, home]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('closing the window during a recording saves it before the program ends', { skip: skipWithoutFrontend },
  capturing(() => studio, async () => {
    const saved = path.join(root, 'saved');
    const fake = new FakeUv(path.join(root, 'fake'), path.join(dataDirOf(home), 'bin/uv'));
    fake.setProgramFor('lerobot-record', {
      onStart: "trap '' TERM",
      stdout: ['Recording episode 0'],
      escapeLines: ['Saving dataset'],
      escapeDelayTicks: 4,
      onEscape: `echo saved > '${saved}'`,
    });
    studio = await Studio.launch({ binary: APP, home });
    await waitForPage(studio, '/desktop/', { ms: 30000 });
    assert.deepEqual(await studio.invoke('start_remote_record', { config: RECORD }),
      { ok: 'Recording command started successfully for nickname: arm' });
    const runs = path.join(root, 'fake/runs');
    const programPid = await studio.waitFor(() => {
      const file = readdirSync(runs).find((f) => f.endsWith('.program'));
      const text = file && readFileSync(path.join(runs, file), 'utf8').trim();
      return text ? Number(text) : null;
    }, 30000, 'the recorder running');
    const appPid = studio.appPid();

    studio.invoke('plugin:window|close').catch(() => {});
    await studio.waitFor(() => !isRunning(appPid), 60000, 'program exit after the window closed');
    assert.ok(existsSync(saved), 'the recorder was asked to stop gracefully and saved its dataset');
    assert.ok(!isRunning(programPid), 'the recorder is gone with the program');
    const log = readFileSync(path.join(dataDirOf(home), 'logs/record.log'), 'utf8');
    assert.match(log, /Saving dataset/);
  }));

// The program killed as a crash or the out-of-memory killer ends it, with no quit: the
// recorder, silent and deaf to TERM and to a broken pipe, still gets its Stop button's request
// and saves, and nothing of it runs on, its helper in a session of its own included.
test('killing the program during a recording saves it and leaves nothing running', { skip: skipWithoutFrontend },
  async () => {
    const killedRoot = freshHome();
    const killedHome = withInstalledRuntime(freshHome());
    let killed;
    try {
      const saved = path.join(killedRoot, 'saved');
      const helperFile = path.join(killedRoot, 'helper.pid');
      const fake = new FakeUv(path.join(killedRoot, 'fake'), path.join(dataDirOf(killedHome), 'bin/uv'));
      fake.setProgramFor('lerobot-record', {
        onStart: `trap '' TERM PIPE\nsetsid sleep 1000 &\necho $! > '${helperFile}'`,
        escapeDelayTicks: 4,
        onEscape: `echo saved > '${saved}'`,
      });
      killed = await Studio.launch({ binary: APP, home: killedHome });
      await waitForPage(killed, '/desktop/', { ms: 30000 });
      assert.deepEqual(await killed.invoke('start_remote_record', { config: RECORD }),
        { ok: 'Recording command started successfully for nickname: arm' });
      const runs = path.join(killedRoot, 'fake/runs');
      const [uvPid, programPid, helperPid] = await killed.waitFor(() => {
        const file = readdirSync(runs).find((f) => f.endsWith('.program'));
        const text = file && readFileSync(path.join(runs, file), 'utf8').trim();
        const helper = existsSync(helperFile) && readFileSync(helperFile, 'utf8').trim();
        return text && helper ? [Number(file.split('.')[0].split('-')[1]), Number(text), Number(helper)] : null;
      }, 30000, 'the recorder and its helper running');
      const appPid = killed.appPid();

      assert.equal(programOf(appPid), APP, 'the pid killed is the program itself');
      const watchers = watchersOf(appPid);
      assert.equal(watchers.length, 1, 'the program started its watcher');

      // A pid freed by the kill may be taken again by a new process meanwhile: its start time
      // tells the two apart.
      const started = new Map([uvPid, programPid, helperPid].map((pid) => [pid, startTimeOf(pid)]));

      process.kill(appPid, 'SIGKILL');
      await killed.waitFor(() => !isRunning(appPid), 30000, 'the killed program gone');
      const left = () => [['uv', uvPid], ['recorder', programPid], ['helper', helperPid]]
        .filter(([, pid]) => isRunning(pid) && startTimeOf(pid) === started.get(pid)).map(([what, pid]) => `${what} ${pid}`);
      // What tells a failure apart: whether the watcher still ran, what the recorder saw.
      const state = () => `running: ${left().join(', ') || 'none'}; watcher ${isRunning(watchers[0]) ? 'running' : 'gone'}; `
        + `saved: ${existsSync(saved)}; key states seen: ${JSON.stringify(fake.keyStates())}`;
      await killed.waitFor(() => left().length === 0, 60000, 'nothing of the recording left running')
        .catch((error) => { throw new Error(`${error.message}; ${state()}`); });
      assert.ok(existsSync(saved), `the recorder was asked to stop gracefully and saved its dataset; ${state()}`);
    } finally {
      await killed?.close();
      for (const dir of [killedRoot, killedHome]) rmSync(dir, { recursive: true, force: true });
    }
  });
