// Drives the real program over WebDriver (WebKitWebDriver) inside the virtual display that
// scripts/test-window.sh started. Every call to the driver has a time limit: a session that
// cannot start (automation not enabled, wrong browser name) would otherwise hang forever.
import { spawn, execFileSync } from 'node:child_process';
import { appendFileSync, chmodSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebDriver, Capabilities } from 'selenium-webdriver';
import { HttpClient, Executor } from 'selenium-webdriver/http/index.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../../..');
export const BUILD_DIR = process.env.STUDIO_BUILD_DIR || path.join(SOURCE_DIR, 'build');
export const APP = path.join(BUILD_DIR, 'halvex-studio');
export const FIXTURE_APP = path.join(BUILD_DIR, 'halvex-studio-window-test');
// The window tests' executable serving the program's own bundle.
export const APP_TEST = path.join(BUILD_DIR, 'halvex-studio-app-window-test');
export const FIXTURE_BUNDLE_DIR = path.join(SOURCE_DIR, 'tests/window/fixture_bundle');
export const ARTIFACTS_DIR = path.join(BUILD_DIR, 'window-test-artifacts');
export const APP_NAME = 'Halvex Studio';
export const ORIGIN = 'halvex://localhost';

// The folder the program's own bundle was packed from (the frontend's build, or the fixture).
export function appBundleDir() {
  const dist = path.join(SOURCE_DIR, 'frontend/dist');
  try {
    readFileSync(path.join(dist, 'index.html'));
    return dist;
  } catch {
    return FIXTURE_BUNDLE_DIR;
  }
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A new program's first page costs a few seconds of processor time (WebKit's processes start,
// the bundle is read and run): about 2 s on an idle machine, 14 s on two cores shared with
// eight busy loops, for a first start and a restart alike. Its exit is quicker but scales
// alike. The bounds wait for the thing itself and hold on a slow machine.
const FIRST_PAGE_MS = 120000;
const EXIT_MS = 30000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitForPort(port, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// The fields of a process's stat after its name (the state first, then the parent, ...), or
// null once it is gone.
export function statOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// The children of every thread of `pid`. A thread may end between the listing and the read
// (the driver's worker threads come and go): it is passed over, not taken for "no children".
export function childPids(pid) {
  let tasks;
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  return tasks.flatMap((t) => {
    try {
      return readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  });
}

export function isRunning(pid) {
  const fields = statOf(pid);
  return fields !== null && fields[0] !== 'Z';
}

// A fresh home for every run: data, cache and local storage start empty.
export function freshHome() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'studio-window-'));
  for (const d of ['.local/share', '.cache', '.config']) mkdirSync(path.join(home, d), { recursive: true });
  return home;
}

// The program's data directory inside a home.
export function dataDirOf(home) {
  return path.join(home, '.local/share/com.halvex.studio');
}

// Gives a home what the start checks look for in an installed desktop runtime: the fork's
// folder, a Python in its environment that answers, and the install marker. The start page
// then goes home as it does for an operator whose runtime is set up.
export function withInstalledRuntime(home) {
  const data = dataDirOf(home);
  const bin = path.join(data, 'modules/lerobot-halvex/.venv/bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(path.join(bin, 'python'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  mkdirSync(path.join(data, 'setup'), { recursive: true });
  writeFileSync(path.join(data, 'setup/lerobot_halvex_installed'), 'ok');
  return home;
}

// An executable script at `file`, its folders made.
export function writeTool(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
  chmodSync(file, 0o755);
}

// The robot's computer as the kiosk finds it: the host program in the project's environment,
// uv in the data directory, both arms calibrated, and in `bin` (put it first on PATH) a pgrep
// that finds no stray host of other programs.
export function withKioskRobot({ home, project, bin, host, uv }) {
  writeTool(path.join(project, 'modules/lerobot-halvex/.venv/bin/tandrell-host'), host);
  writeTool(path.join(dataDirOf(home), 'bin/uv'), uv);
  writeTool(path.join(bin, 'pgrep'), '#!/bin/sh\nexit 1\n');
  const calibration = path.join(home, '.cache/huggingface/lerobot/calibration/robots/tandrell_follower');
  mkdirSync(calibration, { recursive: true });
  const motor = { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 };
  for (const arm of ['left', 'right']) writeFileSync(path.join(calibration, `tandrell_${arm}.json`), JSON.stringify({ shoulder_pan: motor }));
}

// scripts/test-window.sh starts a display of each small size beside the large one
// (STUDIO_SMALL_DISPLAYS="800x480=:91 ...").
export const smallDisplays = Object.fromEntries((process.env.STUDIO_SMALL_DISPLAYS ?? '').split(/\s+/).filter(Boolean).map((entry) => entry.split('=')));
export const screen = (size) => {
  const [width, height] = size.split('x').map(Number);
  return { size, width, height, display: smallDisplays[size] };
};

// The robot host: prints the ready line the page waits for and runs until stopped. `announce`
// adds the line it starts with; with `crashMarker`, a host started while "$FAKE_DIR/crash"
// exists dies (exit 3) once "$FAKE_DIR/crash-now" appears, so a test sees it up first.
export function kioskHost({ announce = false, crashMarker = false } = {}) {
  return `#!/bin/sh
${announce ? 'echo "Host starting for tandrell"\n' : ''}echo "waiting for commands"
${crashMarker ? 'if [ -f "$FAKE_DIR/crash" ]; then while [ ! -f "$FAKE_DIR/crash-now" ]; do sleep 0.1; done; echo "lost the arms" >&2; exit 3; fi\n' : ''}while :; do sleep 0.2; done
`;
}

// uv as the kiosk runs it, every run's arguments added to "$FAKE_DIR/uv-runs". The cases it
// knows: `manualDrive` execs the bridge listener on the port the core chose; `calibrate` runs
// until "$FAKE_DIR/calibrate-done" exists; `untorque` is 'at once' or 'waits' (for
// "$FAKE_DIR/untorque-done"). Anything else succeeds at once.
export function kioskUv({ manualDrive = false, calibrate = false, untorque = null } = {}) {
  let cases = '';
  if (manualDrive) {
    cases += `  *tandrell-manual-drive*)
    for a in "$@"; do case "$a" in --udp-port=*) port="\${a#--udp-port=}";; esac; done
    exec "$FAKE_NODE" "$FAKE_DIR/listener.mjs" "$port" "$FAKE_DIR/packets" ;;
`;
  }
  if (calibrate) {
    cases += `  *tandrell-calibrate*)
    i=0
    while [ ! -f "$FAKE_DIR/calibrate-done" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
    echo "calibration saved"; exit 0 ;;
`;
  }
  if (untorque === 'waits') {
    cases += `  *untorque*)
    i=0
    while [ ! -f "$FAKE_DIR/untorque-done" ] && [ $i -lt 1000 ]; do sleep 0.1; i=$((i+1)); done
    echo "torque off on both arms"; exit 0 ;;
`;
  } else if (untorque === 'at once') {
    cases += '  *untorque*) echo "torque off on both arms"; exit 0 ;;\n';
  } else if (untorque !== null) {
    throw new Error(`untorque is 'at once' or 'waits', not ${untorque}`);
  }
  return `#!/bin/sh
if [ "$1" = --version ]; then echo 'uv 0.0.0 (fake)'; exit 0; fi
printf '%s\\n' "$*" >> "$FAKE_DIR/uv-runs"
${cases ? `case "$*" in\n${cases}esac\n` : ''}exit 0
`;
}

// The manual-drive bridge: a loopback UDP listener that writes down its pid ("bridge-pid") and
// every datagram, one a line, in the file it is given.
const BRIDGE_LISTENER = `import dgram from 'node:dgram';
import { appendFileSync, writeFileSync } from 'node:fs';
const [port, out] = process.argv.slice(2);
writeFileSync(process.env.FAKE_DIR + '/bridge-pid', String(process.pid));
const socket = dgram.createSocket('udp4');
socket.on('message', (m) => appendFileSync(out, m.toString() + '\\n'));
socket.bind(Number(port), '127.0.0.1', () => console.log('bridge listening on ' + port));
`;

// A kiosk robot in fresh folders (the caller removes `root` and `home`): `fake` holds what the
// fakes write and the bridge listener; `env` is what the program is launched with.
export function fakeKioskRobot({ host, uv }) {
  const root = freshHome();
  const home = freshHome();
  const fake = path.join(root, 'fake');
  mkdirSync(fake, { recursive: true });
  writeFileSync(path.join(fake, 'listener.mjs'), BRIDGE_LISTENER);
  const project = path.join(root, 'project');
  withKioskRobot({ home, project, bin: path.join(root, 'bin'), host, uv });
  const env = { PATH: `${path.join(root, 'bin')}:${process.env.PATH}`, TANDRELL_PROJECT_ROOT: project, FAKE_DIR: fake, FAKE_NODE: process.execPath };
  return { root, home, fake, project, env };
}

export function homeEnv(home) {
  return {
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    // The serial-port locks of this home's programs only: specs side by side name the same fake ports.
    TANDRELL_LOCK_DIR: path.join(home, 'locks'),
  };
}

export class Studio {
  // `home` keeps data and local storage across launches (a restart); the caller then removes it.
  static async launch({ binary = FIXTURE_APP, kiosk = false, startPath, env = {}, home, browserName = APP_NAME, sessionTimeout = 30000 } = {}) {
    const studio = new Studio();
    studio.ownsHome = !home;
    studio.home = home ?? freshHome();
    studio.port = await freePort();
    const childEnv = { ...process.env };
    delete childEnv.TANDRELL_APP_MODE;
    Object.assign(childEnv, homeEnv(studio.home), env);
    if (startPath) childEnv.STUDIO_TEST_START_PATH = startPath;
    studio.output = '';
    studio.driver = spawn('WebKitWebDriver', [`--port=${studio.port}`], { env: childEnv, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    studio.driver.stdout.on('data', (d) => { studio.output += d; });
    studio.driver.stderr.on('data', (d) => { studio.output += d; });
    try {
      await waitForPort(studio.port, 10000);
      const caps = new Capabilities({
        browserName,
        'webkitgtk:browserOptions': { binary, args: ['--automation', ...(kiosk ? ['--kiosk'] : [])] },
      });
      const executor = new Executor(new HttpClient(`http://127.0.0.1:${studio.port}`));
      studio.wd = await withTimeout(WebDriver.createSession(executor, caps), sessionTimeout, 'new WebDriver session');
      await studio.waitFor(() => studio.run('return document.readyState === "complete" && location.origin !== "null"'), FIRST_PAGE_MS, 'first page loaded', { survivesPageLoss: true });
    } catch (error) {
      // No test holds the studio yet, so nothing else would keep what it said.
      await studio.screenshot(`launch-failed-${path.basename(binary)}-${studio.port}`);
      await studio.close();
      throw error;
    }
    return studio;
  }

  // The studio process itself (the driver's child).
  appPid() {
    return childPids(this.driver.pid)[0];
  }

  // The program's data directory and its frontend log.
  dataDir() {
    return dataDirOf(this.home);
  }

  frontendLog() {
    try {
      return readFileSync(path.join(this.dataDir(), 'logs/frontend.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // Ends the program the way a user does (desktop mode: closing the window), so the web
  // view writes out what it keeps, then lets the driver go.
  async stop() {
    const pid = this.appPid();
    this.invoke('plugin:window|close').catch(() => {});
    await this.waitFor(() => !isRunning(pid), EXIT_MS, 'program exit after close');
    await this.close();
  }

  run(script, ...args) {
    return withTimeout(this.wd.executeScript(script, ...args), 10000, `script ${String(script).slice(0, 60)}`);
  }

  // Runs `body` (the text of an async function body) in the page; its value comes back as
  // {ok} or, when it throws, {err} with whatever it threw.
  async page(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
      (async (...args) => { ${body} })(...args).then((ok) => done({ ok: ok === undefined ? null : ok }), (err) => done({ err: typeof err === 'string' ? err : { message: String(err && err.message), type: typeof err } }));`;
    return withTimeout(this.wd.executeAsyncScript(script, ...args), 15000, `page script ${body.slice(0, 60)}`);
  }

  invoke(cmd, args) {
    return this.page('return await window.__STUDIO__.invoke(args[0], args[1]);', cmd, args === undefined ? null : args);
  }

  async navigate(url) {
    await withTimeout(this.wd.get(url), 15000, `navigate ${url}`);
  }

  // Bounds are generous: a loaded two-core machine can take many seconds for what is instant here.
  // With `survivesPageLoss` a driver session that ended with the page is followed by a new one.
  async waitFor(check, ms = 30000, what = 'condition', { survivesPageLoss = false } = {}) {
    const deadline = Date.now() + ms;
    let last;
    let reattached = 0;
    while (Date.now() < deadline) {
      try {
        last = await check();
        if (last) return last;
      } catch (error) {
        last = error;
        if (survivesPageLoss && reattached < 2 && (await this.reattachAfterPageLoss(error, deadline - Date.now()))) reattached++;
      }
      await sleep(100);
    }
    const seen = last instanceof Error ? `${last.name}: ${last.message}` : JSON.stringify(last);
    throw new Error(`timed out waiting for ${what} (last: ${seen}; ${this.whereItStands()})`);
  }

  // WebKitWebDriver ends its session when a web or network process of the page dies, though
  // the program lives on and loads its page again. A wait that allows it (the program's start)
  // attaches a new driver and goes on; the loss is said on the test's output, never passed
  // over in silence. A program that died is no page loss.
  async reattachAfterPageLoss(error, ms) {
    if (error?.name !== 'NoSuchSessionError' || this.closed || ms <= 0) return false;
    const pid = this.driver ? childPids(this.driver.pid)[0] : undefined;
    if (pid === undefined || !isRunning(pid)) return false;
    process.stderr.write(`warning: the driver's session ended with the page while the program runs (${error.message || 'no reason given'}); a new driver attaches; ${this.whereItStands()}\n`);
    const { reattachDriver } = await import('./web_process.mjs');
    try {
      await reattachDriver(this, ms);
      return true;
    } catch (failed) {
      process.stderr.write(`warning: no new driver attached: ${failed.message}\n`);
      return false;
    }
  }

  // For a failed wait, whose report may be all a reader of a remote run gets: whether the
  // program still runs, and the last lines it and its web view wrote.
  whereItStands() {
    const pid = this.driver ? childPids(this.driver.pid)[0] : undefined;
    const state = pid === undefined ? 'the program is gone' : isRunning(pid) ? `the program runs (pid ${pid})` : `the program ${pid} has ended`;
    const tail = (this.output || '').trimEnd().split('\n').slice(-8).join('\n    ');
    return `${state}; its last output:\n    ${tail}`;
  }

  async screenshot(name) {
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const file = path.join(ARTIFACTS_DIR, `${name.replace(/[^A-Za-z0-9_.-]+/g, '_')}.png`);
    try {
      const png = await withTimeout(this.wd.takeScreenshot(), 10000, 'screenshot');
      writeFileSync(file, Buffer.from(png, 'base64'));
    } catch {
      // The window may be gone; the log below still tells what happened.
    }
    writeFileSync(file.replace(/\.png$/, '.log'), this.output);
    return file;
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    if (this.wd) await withTimeout(this.wd.quit(), 3000, 'quit').catch(() => {});
    try { process.kill(-this.driver.pid, 'SIGKILL'); } catch { /* already gone */ }
    for (const pid of childPids(this.driver.pid)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    // A killed studio's watcher outlives it and leaves its record in the data folder as it
    // stops what ran: its end is waited for, so what comes after sees the folder as it stays.
    const watching = await waitForWatchersOf(this.home);
    if (this.ownsHome) await removeTree(this.home, watching);
  }
}

// The watchers started from `home`'s studios (named by their flag and the HOME they were given).
function watchersOf(home) {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0').includes('--halvex-orphan-watch')
        && readFileSync(`/proc/${p}/environ`, 'utf8').split('\0').includes(`HOME=${home}`);
    } catch {
      return false; // gone meanwhile
    }
  }).map(Number);
}

// Gives the watchers still there after a generous bound (the removal's failure names them).
async function waitForWatchersOf(home, ms = 30000) {
  const until = Date.now() + ms;
  let left = watchersOf(home);
  while (left.length > 0 && Date.now() < until) {
    await sleep(50);
    left = watchersOf(home);
  }
  return left;
}

// Removes a tree that a late writer may still add to. Node's own retries only retry the
// folder's removal, never what was added after its listing, so the whole removal is retried.
export async function removeTree(dir, watching = [], ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    try {
      rmSync(dir, { recursive: true, force: true });
      return;
    } catch (error) {
      if (!['ENOTEMPTY', 'EBUSY'].includes(error.code) || Date.now() > until) {
        error.message += watching.length ? ` (watchers of it still running: ${watching.join(', ')})` : '';
        throw error;
      }
      await sleep(100);
    }
  }
}

// Wraps a test body: a failing test leaves a screenshot and the program's output under
// build/window-test-artifacts.
export function capturing(getStudio, body) {
  return async (t) => {
    try {
      await body(t);
    } catch (error) {
      const studio = getStudio();
      if (studio) {
        const file = await studio.screenshot(t.fullName || t.name);
        // Where the window was, and what the page itself logged: a picture does not show the address.
        const address = await studio.run('return location.href').catch((e) => `unknown (${e.message})`);
        appendFileSync(file.replace(/\.png$/, '.log'), `\n--- window address: ${address}\n--- frontend log:\n${studio.frontendLog()}`);
      }
      throw error;
    }
  };
}

// One screenshot of the whole virtual display, as [r, g, b] at a point, read from xwd's dump.
export function screenPixel(x, y) {
  const dump = execFileSync('xwd', ['-root', '-silent'], { maxBuffer: 64 * 1024 * 1024 });
  const u32 = (i) => dump.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const bitsPerPixel = u32(11);
  const bytesPerLine = u32(12);
  const byteOrder = u32(7);
  const redMask = u32(14), greenMask = u32(15), blueMask = u32(16);
  const colors = u32(19);
  const offset = headerSize + colors * 12 + y * bytesPerLine + x * (bitsPerPixel / 8);
  const pixel = bitsPerPixel === 32
    ? (byteOrder === 0 ? dump.readUInt32LE(offset) : dump.readUInt32BE(offset))
    : (byteOrder === 0 ? dump.readUIntLE(offset, 3) : dump.readUIntBE(offset, 3));
  const channel = (mask) => {
    let shift = 0;
    while (mask && !(mask & 1)) { mask >>>= 1; shift++; }
    return (pixel >>> shift) & mask;
  };
  return [channel(redMask), channel(greenMask), channel(blueMask)];
}

// Inline scripts of a page, as the policy hashes them (non-empty, no src attribute).
export function inlineScripts(html) {
  const out = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  const withoutComments = html.replace(/<!--[\s\S]*?-->/g, '');
  for (const m of withoutComments.matchAll(re)) {
    if (/(^|\s)src\s*=/i.test(m[1])) continue;
    if (m[2].length > 0) out.push(m[2]);
  }
  return out;
}

export function listFiles(dir, prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? listFiles(path.join(dir, e.name), `${prefix}/${e.name}`) : [`${prefix}/${e.name}`]);
}
