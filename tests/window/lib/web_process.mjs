// For tests that kill the window's web process: the web processes among the program's
// descendants, a driver attached again to the program once its session ended with the page,
// and pictures of a whole virtual display (once the web view gave way to a plain message the
// driver's screenshot has nothing to show).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { WebDriver, Capabilities } from 'selenium-webdriver';
import { HttpClient, Executor } from 'selenium-webdriver/http/index.js';
import { APP_NAME, ARTIFACTS_DIR, SOURCE_DIR, childPids, freePort, isRunning, waitForPort, withTimeout } from './studio.mjs';

export function descendantPids(pid) {
  const out = [];
  const queue = [pid];
  while (queue.length > 0) {
    for (const child of childPids(queue.shift())) {
      out.push(child);
      queue.push(child);
    }
  }
  return out;
}

function commandName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// The live web processes under `pid` (the kernel cuts the name to 15 characters).
export function webProcessPids(pid) {
  return descendantPids(pid).filter((p) => commandName(p).startsWith('WebKitWebProces') && isRunning(p));
}

// Stops the processes `pids` (SIGSTOP) until the returned function resumes them; resuming twice
// does nothing, nor does one of them that ended meanwhile.
export function stopUntilResumed(pids) {
  for (const pid of pids) process.kill(pid, 'SIGSTOP');
  let resumed = false;
  return () => {
    if (resumed) return;
    resumed = true;
    for (const pid of pids) {
      try { process.kill(pid, 'SIGCONT'); } catch { /* gone */ }
    }
  };
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// The whole of display `display` as { width, height, pixel(x, y) -> [r, g, b], png }.
export function readDisplay(display) {
  const dump = execFileSync('xwd', ['-root', '-silent', '-display', display], { maxBuffer: 256 * 1024 * 1024 });
  const u32 = (i) => dump.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const width = u32(4);
  const height = u32(5);
  const byteOrder = u32(7);
  const bitsPerPixel = u32(11);
  const bytesPerLine = u32(12);
  const masks = [u32(14), u32(15), u32(16)];
  const colors = u32(19);
  const start = headerSize + colors * 12;
  const shifts = masks.map((m) => {
    let shift = 0;
    while (m && !(m & 1)) { m >>>= 1; shift++; }
    return shift;
  });
  const pixel = (x, y) => {
    const offset = start + y * bytesPerLine + x * (bitsPerPixel / 8);
    const value = bitsPerPixel === 32
      ? (byteOrder === 0 ? dump.readUInt32LE(offset) : dump.readUInt32BE(offset))
      : (byteOrder === 0 ? dump.readUIntLE(offset, 3) : dump.readUIntBE(offset, 3));
    return masks.map((m, i) => (value & m) >>> shifts[i]);
  };
  const png = () => {
    const rows = Buffer.alloc((width * 3 + 1) * height);
    for (let y = 0; y < height; y++) {
      const row = y * (width * 3 + 1);
      for (let x = 0; x < width; x++) {
        const [r, g, b] = pixel(x, y);
        rows[row + 1 + x * 3] = r;
        rows[row + 2 + x * 3] = g;
        rows[row + 3 + x * 3] = b;
      }
    }
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = 8; // bit depth
    header[9] = 2; // truecolour
    return Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      pngChunk('IHDR', header),
      pngChunk('IDAT', zlib.deflateSync(rows)),
      pngChunk('IEND', Buffer.alloc(0)),
    ]);
  };
  return { width, height, pixel, png };
}

// Saves the display among the artefacts as `name`.png; returns what was read.
export function displayScreenshot(display, name) {
  const shown = readDisplay(display);
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  writeFileSync(path.join(ARTIFACTS_DIR, `${name.replace(/[^A-Za-z0-9_.-]+/g, '_')}.png`), shown.png());
  return shown;
}

// The driver ends its session when the page's web process dies ("session deleted because of
// page crash") and takes no second one, while the program runs on. A new driver attaches to
// the running program through the inspector address its first driver gave it, and becomes
// the studio's session; the studio's close ends these drivers too.
export async function reattachDriver(studio, ms = 60000) {
  const app = studio.appPid();
  const entry = readFileSync(`/proc/${app}/environ`, 'utf8').split('\0').find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER='));
  if (!entry) throw new Error('the program has no inspector address to attach to');
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  driver.stdout.on('data', (d) => { studio.output += d; });
  driver.stderr.on('data', (d) => { studio.output += d; });
  if (!studio.attachedDrivers) {
    studio.attachedDrivers = [];
    const close = studio.close.bind(studio);
    studio.close = async () => {
      await close();
      for (const d of studio.attachedDrivers) {
        try { process.kill(-d.pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    };
  }
  studio.attachedDrivers.push(driver);
  await waitForPort(port, 10000);
  const caps = new Capabilities({ browserName: APP_NAME, 'webkitgtk:browserOptions': { targetAddress: entry.split('=')[1] } });
  const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`));
  studio.wd = await withTimeout(WebDriver.createSession(executor, caps), ms, 'a WebDriver session attached to the running program');
  return studio;
}

// The box of the pixels of colour `rgb` on what `readDisplay` read, or null when fewer than
// `least` have it: a native widget drawn in a colour of its own, found as an operator sees it.
export function findColour(shown, rgb, least = 200) {
  let count = 0, left = Infinity, top = Infinity, right = -1, bottom = -1;
  for (let y = 0; y < shown.height; y++) {
    for (let x = 0; x < shown.width; x++) {
      const [r, g, b] = shown.pixel(x, y);
      if (r !== rgb[0] || g !== rgb[1] || b !== rgb[2]) continue;
      count++;
      left = Math.min(left, x); right = Math.max(right, x);
      top = Math.min(top, y); bottom = Math.max(bottom, y);
    }
  }
  return count < least ? null : { left, top, right, bottom, x: Math.round((left + right) / 2), y: Math.round((top + bottom) / 2) };
}

// Where the page's viewport lies on the display: a mark of a colour nothing else draws, put at a
// known point of the page and found on the screen.
export async function viewportOrigin(studio, display) {
  const mark = [3, 254, 7];
  await studio.run(`const d = document.createElement('div'); d.id = 'screen-origin-mark';
    d.style.cssText = 'position:fixed;left:40px;top:40px;width:24px;height:24px;z-index:2147483647;background:rgb(3,254,7)';
    document.body.appendChild(d); return true;`);
  try {
    const found = await studio.waitFor(() => findColour(readDisplay(display), mark, 300), 20000, 'the page\'s origin mark drawn on the display');
    return { x: found.left - 40, y: found.top - 40 };
  } finally {
    await studio.run('document.getElementById("screen-origin-mark")?.remove(); return true;');
  }
}

// A real pointer tap at (x, y) of the display (XTest), for the window's own widgets; each of
// `gaps` (ms) one more tap there that long after the one before. Returns the gaps made.
export function tapDisplay(display, x, y, gaps = []) {
  const made = execFileSync('python3', [path.join(SOURCE_DIR, 'tests/window/lib/click_display.py'), display, String(x), String(y), ...gaps.map(String)],
    { stdio: 'pipe', encoding: 'utf8' });
  return made.split('\n').filter(Boolean).map(Number);
}

// A real key of the keyboard (XTest) to the window under (x, y): 'tap', 'down' or 'up'.
export function keyDisplay(display, keysym, x, y, action = 'tap') {
  execFileSync('python3', [path.join(SOURCE_DIR, 'tests/window/lib/key_display.py'), display, keysym, String(x), String(y), action], { stdio: 'pipe' });
}
