// Figures of the real window against a bare WebKitGTK program (bench/window/bare_webview.cpp),
// taken as a user sees them and interleaved round by round so both feel the same machine:
// - first contentful paint and landed page, watched on the screen from outside the program
//   (bench/window/screen_watch.cpp) from the moment of exec: the studio's start page, then
//   its desktop home and kiosk home, against the bare window serving the same frontend build
//   from disk (`--serve`), so what is measured is the program and not the bundle. Neither
//   the empty web view's white nor the window's own colour counts as content;
// - memory (PSS of the program and its WebKit processes) once idle on the landed page;
// - invoke round trip of a trivial synchronous command from the page against the raw
//   script-message round trip of the bare program;
// - executable and bundle size.
// Run through scripts/bench-window.sh (virtual display, loopback-only network). Figures are
// medians over BENCH_ROUNDS rounds (default 5); ratios are medians of each round's ratio.
// The load average is printed beside them: fixed costs drown in the noise of a loaded
// machine, so figures taken above a quarter of the cores are marked as such.
// BENCH_BASELINE names another build of the program (a copy of an older build/halvex-studio),
// measured in the same rounds for a before/after comparison under the same load.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { APP, BUILD_DIR, ORIGIN, Studio, appBundleDir, homeEnv, withInstalledRuntime } from '../../tests/window/lib/studio.mjs';

const BARE = path.join(BUILD_DIR, 'bare-webview-bench');
const WATCH = path.join(BUILD_DIR, 'screen-watch');
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const STILL_MS = Number(process.env.BENCH_STILL_MS || 4000);
// On a loaded machine a page can stand still for seconds before it has landed.
const SETTLE_MS = Number(process.env.BENCH_SETTLE_MS || 16000);
const BASELINE = process.env.BENCH_BASELINE;
const FRAMES_DIR = path.join(BUILD_DIR, 'window-bench-frames');
// The window's own colour and the empty web view's white are not content.
const BACKGROUNDS = ['0f172a', 'ffffff'];
// Every subject keeps the web view's default compositing; BENCH_COMPOSITING=0 draws without.
const COMPOSITING_ENV = process.env.BENCH_COMPOSITING === '0' ? { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } : {};
const CORES = os.cpus().length;

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) || []));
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

// One start of `argv` watched on the screen; the program is kept on its landed page until its
// memory is read, then ended. Its console output comes back with the figures.
async function watched(name, argv, env, { saveFrames }) {
  const output = path.join(work, `${name}.log`);
  const args = ['--still', String(STILL_MS), '--settle', String(SETTLE_MS), '--limit', String(SETTLE_MS + 30000),
    ...BACKGROUNDS.flatMap((b) => ['--background', b]), '--hold', '--output', output];
  if (saveFrames) args.push('--save-first', path.join(FRAMES_DIR, `${name}-first.ppm`), '--save-last', path.join(FRAMES_DIR, `${name}-landed.ppm`));
  const child = spawn(WATCH, [...args, '--', ...argv], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const line = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', resolve);
    child.once('exit', () => reject(new Error(`screen-watch ended without a result for ${name}`)));
  });
  const result = JSON.parse(line);
  result.pss = result.exited ? NaN : pssKiB(result.pid);
  child.stdin.end();
  await exited;
  result.output = readFileSync(output, 'utf8');
  if (result.exited) throw new Error(`${name} exited before it landed:\n${result.output}`);
  if (result.fcp_ms < 0) throw new Error(`${name} painted nothing:\n${result.output}`);
  return result;
}

function rawRoundTrip(env) {
  const out = execFileSync(BARE, ['--roundtrip'], { env, encoding: 'utf8', timeout: 60000 });
  return Number(out.trim().split('\n').at(-1));
}

// Median invoke round trip on the landed desktop home (its queries and animations share the
// page's thread with the calls) and on the not-found page, a page of the program's origin with
// the bridge and no frame, which is as idle as the bare window's page.
async function invokeRoundTrip(binary, home) {
  const studio = await Studio.launch({ binary, home, env: COMPOSITING_ENV });
  const timed = async () => {
    const r = await studio.page(`
      for (let i = 0; i < 100; i++) await window.__STUDIO__.invoke('get_app_mode');
      // The page's clock is coarse, so calls are timed in batches of 20.
      const perCall = [];
      for (let b = 0; b < 50; b++) {
        const t = performance.now();
        for (let i = 0; i < 20; i++) await window.__STUDIO__.invoke('get_app_mode');
        perCall.push((performance.now() - t) / 20);
      }
      return perCall;`);
    return median(r.ok);
  };
  try {
    await studio.waitFor(() => studio.run('return location.pathname === "/desktop/"'), 30000, 'the desktop home');
    const landed = await timed();
    await studio.navigate(`${ORIGIN}/404/`);
    await studio.waitFor(() => studio.run('return document.readyState === "complete"'), 10000, 'the not-found page');
    return { landed, quiet: await timed() };
  } finally {
    await studio.close();
  }
}

// Console lines of the web view that are warnings or errors (a normal start has none).
const consoleWarnings = (output) => output.split('\n').filter((l) => /CONSOLE \S+ (WARN|ERROR)/i.test(l) || /preload/i.test(l));

function sizes() {
  const stripped = path.join(os.tmpdir(), `studio-stripped-${process.pid}`);
  execFileSync('strip', ['-o', stripped, APP]);
  const result = { unstripped: statSync(APP).size, stripped: statSync(stripped).size,
    bundle: statSync(path.join(BUILD_DIR, 'generated/bundle/studio_app_bundle.bin')).size };
  rmSync(stripped);
  return result;
}

const loadNow = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).map(Number);
const load = () => loadNow().join(' ');
const work = mkdtempSync(path.join(os.tmpdir(), 'studio-bench-'));
mkdirSync(FRAMES_DIR, { recursive: true });
const SUBJECTS = {
  bare: [BARE, '--stay', '--serve', appBundleDir()],
  // The kiosk's own bound: the same build's kiosk home in a window as large as the screen.
  'bare-kiosk': [BARE, '--stay', '--serve', appBundleDir(), '--path', '/kiosk/', '--cover'],
  desktop: [APP],
  kiosk: [APP, '--kiosk'],
  ...(BASELINE ? { 'desktop-before': [BASELINE], 'kiosk-before': [BASELINE, '--kiosk'] } : {}),
};
const newHome = () => {
  const h = mkdtempSync(path.join(os.tmpdir(), 'studio-bench-home-'));
  for (const d of ['.local/share', '.cache', '.config']) mkdirSync(path.join(h, d), { recursive: true });
  return h;
};
// The desktop lands on its home only with an installed-looking runtime.
const homes = Object.fromEntries(Object.keys(SUBJECTS).map((name) => [name, name.startsWith('desktop') ? withInstalledRuntime(newHome()) : newHome()]));
const envOf = (home) => ({ ...process.env, ...homeEnv(home), ...COMPOSITING_ENV });
const STUDIOS = Object.keys(SUBJECTS).filter((name) => !name.startsWith('bare'));

const loadBefore = load();
// The highest one-minute load average seen at the start of a round or a start.
let loadPeak = loadNow()[0];
const rounds = [];
const warnings = new Set();
try {
  // A warm start: the data directories, databases and web caches exist, the files are read once.
  for (const [name, argv] of Object.entries(SUBJECTS)) await watched(`warm-${name}`, argv, envOf(homes[name]), { saveFrames: false });
  for (let round = 0; round < ROUNDS; round++) {
    // The bare window goes first in even rounds, in the middle in odd ones.
    const order = round % 2 ? [STUDIOS[0], 'bare', ...STUDIOS.slice(1), 'bare-kiosk'] : ['bare', 'bare-kiosk', ...STUDIOS];
    const r = {};
    for (const name of order) {
      loadPeak = Math.max(loadPeak, loadNow()[0]);
      r[name] = await watched(`${name}-${round}`, SUBJECTS[name], envOf(homes[name]), { saveFrames: round === 0 });
      if (!name.startsWith('bare')) for (const w of consoleWarnings(r[name].output)) warnings.add(`${name}: ${w.trim()}`);
    }
    const rtOrder = round % 2 ? ['studio', 'raw'] : ['raw', 'studio'];
    for (const which of rtOrder) {
      if (which === 'raw') r.raw = rawRoundTrip(envOf(homes.bare));
      else r.invoke = await invokeRoundTrip(APP, homes.desktop);
    }
    if (BASELINE) r.invokeBefore = await invokeRoundTrip(BASELINE, homes['desktop-before']);
    r.quiet = r.invoke.quiet;
    r.invoke = r.invoke.landed;
    if (BASELINE) [r.quietBefore, r.invokeBefore] = [r.invokeBefore.quiet, r.invokeBefore.landed];
    rounds.push(r);
    console.error(`round ${round + 1}/${ROUNDS}: ${order.map((n) => `${n} fcp ${r[n].fcp_ms.toFixed(0)} landed ${r[n].landed_ms.toFixed(0)} ms`).join('; ')}; ` +
      `invoke ${r.invoke.toFixed(3)} ms, quiet page ${r.quiet.toFixed(3)} ms${BASELINE ? ` (before ${r.invokeBefore.toFixed(3)}, ${r.quietBefore.toFixed(3)})` : ''}, raw ${r.raw.toFixed(3)} ms; load ${load()}`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
  for (const h of Object.values(homes)) rmSync(h, { recursive: true, force: true });
}

const col = (key, name) => median(rounds.map((r) => r[name][key]));
const ratio = (f) => median(rounds.map(f));
const ms = (v) => `${v.toFixed(0)} ms`;
const x = (v) => `${v.toFixed(2)}x`;
const mib = (k) => `${(k / 1024).toFixed(1)} MiB`;
const rt = (v) => `${v.toFixed(3)} ms`;
const row = (label, values, goal) => console.log(`${label.padEnd(32)}${values.map((v) => v.padStart(20)).join('')}${goal ? `   goal ${goal}` : ''}`);
const figure = (name, key, show, against = (r) => r.bare[key]) => `${show(col(key, name))} ${x(ratio((r) => r[name][key] / against(r)))}`;
console.log(`window figures, medians of ${ROUNDS} interleaved rounds; load average before ${loadBefore}, after ${load()}, ` +
  `highest ${loadPeak.toFixed(2)} (${CORES} cores)`);
if (loadPeak > CORES / 4)
  console.log(`the load average was above a quarter of the cores (${CORES / 4}): fixed start-up costs drown in its noise, so these figures do not count`);
row('', ['bare, same build', ...STUDIOS.map((n) => `studio ${n}`)]);
row('first contentful paint', [ms(col('fcp_ms', 'bare')), ...STUDIOS.map((n) => figure(n, 'fcp_ms', ms))], '<= 1.2x');
row('landed page painted', [ms(col('landed_ms', 'bare')), ...STUDIOS.map((n) => figure(n, 'landed_ms', ms, (r) => r.bare.fcp_ms))], '<= 1.5x');
row('PSS idle on the landed page', [mib(col('pss', 'bare')), ...STUDIOS.map((n) => figure(n, 'pss', mib))], '<= 1.15x');
// A kiosk draws twice the pixels of the bare window: its figures against the bare window of
// the screen's size on the same build's kiosk home.
const kioskBare = (r) => r['bare-kiosk'].fcp_ms;
row('kiosk, against the bare kiosk home', [`${ms(col('fcp_ms', 'bare-kiosk'))} fcp`, '',
  `fcp ${x(ratio((r) => r.kiosk.fcp_ms / kioskBare(r)))}, landed ${x(ratio((r) => r.kiosk.landed_ms / kioskBare(r)))}`]);
const invokeRow = (label, key, beforeKey) =>
  row(label, [`${rt(median(rounds.map((r) => r.raw)))} raw`, `${rt(median(rounds.map((r) => r[key])))} ${x(ratio((r) => r[key] / r.raw))}`,
    ...(BASELINE ? ['', `${rt(median(rounds.map((r) => r[beforeKey])))} ${x(ratio((r) => r[beforeKey] / r.raw))}`] : [])], '<= 1.25x');
invokeRow('invoke round trip, landed page', 'invoke', 'invokeBefore');
invokeRow('invoke round trip, quiet page', 'quiet', 'quietBefore');
console.log('(first paint and PSS against the bare window serving the same build, landed against its first paint, invoke against the bare fixture page\'s raw message; the round trip is taken in desktop mode)');
console.log(`compositing: ${COMPOSITING_ENV.WEBKIT_DISABLE_COMPOSITING_MODE ? 'off for every subject (BENCH_COMPOSITING=0)' : 'the web view\'s default'}`);
console.log(`console warnings of the studio's starts: ${warnings.size === 0 ? 'none' : ''}`);
for (const w of warnings) console.log(`  ${w}`);
const z = sizes();
const mb = (b) => (b / 1e6).toFixed(2);
console.log(`executable: ${mb(z.stripped)} MB stripped, ${mb(z.unstripped)} MB with debug information; bundle ${mb(z.bundle)} MB compressed (goal <= 10 MB)`);
console.log(`first and landed frames of round 1: ${FRAMES_DIR}`);
