// Figures of the real window against a bare WebKitGTK program (bench/window/bare_webview.cpp):
// start to first painted page, memory once idle, invoke round trip, executable size.
// Run through scripts/bench-window.sh (virtual display, loopback-only network).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { APP, BUILD_DIR, FIXTURE_APP, Studio, homeEnv, sleep } from '../../tests/window/lib/studio.mjs';

const BARE = path.join(BUILD_DIR, 'bare-webview-bench');
const RUNS = Number(process.env.BENCH_RUNS || 15);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

function timedRun(binary, env) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(binary, [], { env, stdio: 'ignore' });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${binary} did not exit`)); }, 30000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error(`${binary} exited with ${code}`));
      else resolve(Number(process.hrtime.bigint() - start) / 1e6);
    });
  });
}

async function startup() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'studio-bench-'));
  const env = { ...process.env, ...homeEnv(home), STUDIO_TEST_START_PATH: '/test/first-paint/' };
  const studio = [], bare = [];
  try {
    await timedRun(FIXTURE_APP, env);  // first run creates the database; not counted
    await timedRun(BARE, env);
    for (let i = 0; i < RUNS; i++) {
      studio.push(await timedRun(FIXTURE_APP, env));
      bare.push(await timedRun(BARE, env));
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
  return { studio: median(studio), bare: median(bare) };
}

function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!parents.has(ppid)) parents.set(ppid, []);
      parents.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(parents.get(out[i]) || []));
  return out;
}

function pssKiB(pid) {
  let total = 0;
  for (const p of descendants(pid)) {
    try {
      const m = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch { /* gone */ }
  }
  return total;
}

async function idleMemory(binary, args, env) {
  const child = spawn(binary, args, { env, stdio: 'ignore' });
  try {
    await sleep(6000);
    return pssKiB(child.pid);
  } finally {
    child.kill('SIGKILL');
    await sleep(300);
  }
}

async function memory() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'studio-bench-'));
  const env = { ...process.env, ...homeEnv(home) };
  try {
    const studio = [], bare = [];
    for (let i = 0; i < 3; i++) {
      studio.push(await idleMemory(APP, [], env));
      bare.push(await idleMemory(BARE, ['--stay'], env));
    }
    return { studio: median(studio), bare: median(bare) };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

async function roundTrip() {
  const studio = await Studio.launch({ binary: FIXTURE_APP });
  try {
    const r = await studio.page(`
      for (let i = 0; i < 100; i++) await window.__STUDIO__.invoke('get_app_mode');
      // The page's clock ticks in whole milliseconds here, so calls are timed in batches of 20.
      const perCall = [];
      const start = performance.now();
      for (let b = 0; b < 50; b++) {
        const t = performance.now();
        for (let i = 0; i < 20; i++) await window.__STUDIO__.invoke('get_app_mode');
        perCall.push((performance.now() - t) / 20);
      }
      return { perCall, mean: (performance.now() - start) / 1000 };`);
    return { median: median(r.ok.perCall), p90: percentile(r.ok.perCall, 0.9), mean: r.ok.mean };
  } finally {
    await studio.close();
  }
}

function sizes() {
  const stripped = path.join(os.tmpdir(), `studio-stripped-${process.pid}`);
  execFileSync('strip', ['-o', stripped, APP]);
  const result = { unstripped: statSync(APP).size, stripped: statSync(stripped).size,
    bundle: statSync(path.join(BUILD_DIR, 'generated/bundle/studio_app_bundle.bin')).size };
  rmSync(stripped);
  return result;
}

const mb = (b) => (b / 1e6).toFixed(2);
const only = process.env.BENCH_ONLY;
const s = only && only !== 'startup' ? { studio: NaN, bare: NaN } : await startup();
console.log(`start to first painted page: studio ${s.studio.toFixed(1)} ms, bare ${s.bare.toFixed(1)} ms, ratio ${(s.studio / s.bare).toFixed(2)} (goal <= 1.2)`);
const m = only && only !== 'memory' ? { studio: NaN, bare: NaN } : await memory();
console.log(`PSS once idle (program + WebKit processes): studio ${(m.studio / 1024).toFixed(1)} MiB, bare ${(m.bare / 1024).toFixed(1)} MiB, ratio ${(m.studio / m.bare).toFixed(2)} (goal <= 1.15)`);
const t = await roundTrip();
console.log(`invoke round trip of a sync command (1000 calls in batches of 20): median ${t.median.toFixed(3)} ms, p90 ${t.p90.toFixed(3)} ms, mean ${t.mean.toFixed(3)} ms (goal <= 0.3 ms)`);
const z = sizes();
console.log(`executable: ${mb(z.stripped)} MB stripped, ${mb(z.unstripped)} MB with debug information; bundle ${mb(z.bundle)} MB compressed (goal <= 10 MB)`);
