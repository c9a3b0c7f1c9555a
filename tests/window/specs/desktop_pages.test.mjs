// The desktop frame's own pages in the product executable against the real core: the home
// page's links through the opener (a fake browser registered as the default handler), a runtime
// installation from a fresh data directory followed to "ready" (a loopback release server and a
// fake uv), the settings hub, the developer settings saved and shown again after a reload, and
// the logs page over the program's own log files.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { APP, ORIGIN, Studio, capturing, freshHome, withTimeout, writeTool } from '../lib/studio.mjs';
import { Key } from 'selenium-webdriver';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

// A zip archive with stored (uncompressed) entries; a name ending in "/" is a folder.
function storedZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const data = Buffer.from(text);
    const nameBytes = Buffer.from(name);
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(0x031e, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(((name.endsWith('/') ? 0o40755 : 0o100644) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const centralSize = centrals.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

// uv: "venv" writes a python and the post-install helper into the working directory's .venv;
// "pip" records its arguments. Every call is logged.
function fakeUvScript(dir) {
  return `#!/bin/sh
D='${dir}'
echo "$*" >> "$D/uv.log"
case "$1" in
  --version) exit 0 ;;
  venv)
    mkdir -p .venv/bin
    printf '#!/bin/sh\\nexit 0\\n' > .venv/bin/python
    printf '#!/bin/sh\\necho "$@" >> "%s/post-install.log"\\n' "$D" > .venv/bin/tandrell-setup
    chmod 755 .venv/bin/python .venv/bin/tandrell-setup
    exit 0 ;;
  pip)
    echo "$*" >> "$D/pip.log"
    exit 0 ;;
esac
exit 2
`;
}

// A browser that only writes down what it was asked to open, registered as the default
// handler of web addresses and folders for the program's fresh home.
function registerFakeOpener(home, log) {
  const browser = path.join(home, 'fake-browser');
  writeTool(browser, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`);
  const apps = path.join(home, '.local/share/applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(path.join(apps, 'fake-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Fake Browser', `Exec=${browser} %u`, 'NoDisplay=true',
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;', '',
  ].join('\n'));
  writeFileSync(path.join(home, '.config/mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/https=fake-browser.desktop', 'x-scheme-handler/http=fake-browser.desktop',
    'inode/directory=fake-browser.desktop', '',
  ].join('\n'));
}

function startReleaseServer() {
  const zip = storedZip([
    ['lerobot-halvex/', ''],
    ['lerobot-halvex/VERSION', '0.1.15\n'],
    ['lerobot-halvex/pyproject.toml', '[project]\nname = "lerobot"\n'],
  ]);
  const server = http.createServer((req, res) => {
    const url = (p) => `http://127.0.0.1:${server.address().port}${p}`;
    const routes = {
      '/lerobot-halvex_halvex-0.1.15.zip': () => zip,
      '/lerobot-halvex_halvex-0.1.15.zip.sha256': () => `${createHash('sha256').update(zip).digest('hex')}  lerobot.zip\n`,
      '/tags': () => JSON.stringify([{ name: 'halvex/0.1.15', commit: { sha: 'abc123' } }]),
      '/latest.json': () => JSON.stringify({
        version: '0.0.1',
        notes: '',
        modules: { 'lerobot-halvex': { tag: 'halvex/0.1.15', zip_url: url('/lerobot-halvex_halvex-0.1.15.zip') } },
      }),
    };
    const body = routes[req.url];
    res.writeHead(body ? 200 : 404);
    res.end(body ? body() : 'not found');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('desktop pages in the product window', { skip: skipWithoutFrontend }, () => {
  let studio;
  let home;
  let fakes;
  let server;
  const opened = () => path.join(fakes, 'opened.log');
  const base = () => `http://127.0.0.1:${server.address().port}`;

  before(async () => {
    home = freshHome();
    fakes = freshHome();
    server = await startReleaseServer();
    writeTool(path.join(fakes, 'bin/uv'), fakeUvScript(fakes));
    registerFakeOpener(home, opened());
    studio = await Studio.launch({
      binary: APP,
      home,
      env: {
        PATH: `${path.join(fakes, 'bin')}:${process.env.PATH}`,
        TANDRELL_LEROBOT_ZIP_URL: `${base()}/lerobot-halvex_halvex-0.1.15.zip`,
        TANDRELL_LEROBOT_TAGS_URL: `${base()}/tags`,
        TANDRELL_UPDATER_URL: `${base()}/latest.json`,
      },
    });
  });
  after(async () => {
    await studio?.close();
    server?.close();
    for (const dir of [home, fakes]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  // The text the window shows; a button by its text or accessible name, or by how its text begins.
  const { bodyText, waitForText, click } = pageControls(() => studio, { shownText: true });
  const shot = (name) => studio.screenshot(`pages-${name}`);
  // Types into a field the way a user does, then leaves it with the Tab key.
  const typeAndLeave = async (name, value) => {
    const field = await studio.waitFor(() => studio.run(`
      const field = document.querySelector('[name="' + arguments[0] + '"]');
      return field && !field.disabled ? field : null`, name), 10000, `field ${name}`);
    await withTimeout(field.click(), 10000, `click ${name}`);
    for (const keys of [Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE, value, Key.TAB]) {
      await withTimeout(field.sendKeys(keys), 10000, `type into ${name}`);
    }
  };
  const fieldValue = (name) => studio.run(`return document.querySelector('[name="' + arguments[0] + '"]')?.value ?? null`, name);
  const openedLines = () => (existsSync(opened()) ? readFileSync(opened(), 'utf8').split('\n').filter(Boolean) : []);

  it('installs the runtime from a fresh data directory and ends on the ready banner', async () => {
    // The update check reads the manifest address of the environment settings.
    const saved = await studio.invoke('save_desktop_environment_settings', {
      settings: { environment: 'local', customUpdaterManifestUrl: `${base()}/latest.json` },
    });
    assert.equal(saved.ok?.updaterManifestUrl, `${base()}/latest.json`);
    assert.equal((await studio.invoke('setup_check')).ok.installed, false);

    await studio.navigate(`${ORIGIN}/desktop/setup/`);
    await waitForText('No robot runtime is installed.');
    assert.equal(await studio.run('return document.querySelector("[data-testid=desktop-header]")'), null, 'no header on the setup page');
    await shot('setup-fresh');
    await click('Install runtime');
    await waitForText('Live runtime output');
    await shot('setup-running');
    await waitForText('Your desktop is ready', 90000);
    await shot('setup-ready');

    const text = await bodyText();
    assert.match(text, /Repair runtime/);
    assert.match(text, /Only repair the runtime if robot features are not working correctly\./);
    const progress = (await studio.invoke('desktop_setup_progress')).ok;
    assert.equal(progress.status, 'success');
    assert.equal(progress.percent, 100);
    assert.equal((await studio.invoke('setup_check')).ok.installed, true);
    assert.ok(existsSync(path.join(studio.dataDir(), 'modules/lerobot-halvex/.venv/bin/python')));
    assert.match(readFileSync(path.join(fakes, 'post-install.log'), 'utf8'), /desktop/);

    await click('Enter Studio', { prefix: true });
    await studio.waitFor(async () => (await studio.run('return location.pathname')) === '/desktop/', 10000, 'home after Enter Studio');
  });

  it('opens the store and the support server with the default browser', async () => {
    await waitForText('Welcome back!');
    await waitForText('DEV MODE');
    await shot('home');
    await click('Visit the Store', { prefix: true });
    await click('Join Support Discord', { prefix: true });
    const lines = await studio.waitFor(() => (openedLines().length >= 2 ? openedLines() : null), 15000, 'both links opened');
    assert.equal(lines.length, 2);
    assert.match(lines[0], /^https:\/\/[^/]+\/store$/);
    assert.match(lines[1], /^https:\/\/discord\.gg\//);
  });

  it('shows the settings hub with the active environment and the update status', async () => {
    await click('Settings');
    await studio.waitFor(async () => (await studio.run('return location.pathname')) === '/desktop/settings/', 10000, 'settings page');
    await waitForText('Active environment: Developer');
    await waitForText('Status: No confirmed updates');
    await shot('settings');
  });

  it('saves the developer settings and shows them again after a reload', async () => {
    await click('Open Developer Settings');
    await waitForText('Point desktop traffic at local or custom Studio services during development.');
    // The form fills in once the saved environment has been read.
    await studio.waitFor(async () => (await fieldValue('customUpdaterManifestUrl')) === `${base()}/latest.json`, 10000, 'saved manifest address');
    await typeAndLeave('customStudioWebUrl', '127.0.0.1:3999/#login');
    await waitForText('Halvex Studio now points at Developer.');
    await studio.waitFor(async () => (await fieldValue('customStudioWebUrl')) === 'http://127.0.0.1:3999', 10000, 'normalised address');
    await shot('developer-saved');

    // The core refuses the address; the page keeps what was typed, the file keeps the last save.
    await typeAndLeave('customGraphqlApiUrl', 'ftp://127.0.0.1/graphql');
    await waitForText('Could not save developer settings');
    await waitForText('Failed to save developer settings');
    assert.equal(await fieldValue('customGraphqlApiUrl'), 'ftp://127.0.0.1/graphql');
    await shot('developer-refused');

    const stored = (await studio.invoke('get_desktop_environment_settings')).ok;
    assert.equal(stored.environment, 'local');
    assert.equal(stored.customStudioWebUrl, 'http://127.0.0.1:3999');
    assert.equal(stored.customUpdaterManifestUrl, `${base()}/latest.json`);
    assert.notEqual(stored.customGraphqlApiUrl, 'ftp://127.0.0.1/graphql');

    await studio.navigate(`${ORIGIN}/desktop/settings/developer/`);
    await studio.waitFor(async () => (await fieldValue('customStudioWebUrl')) === 'http://127.0.0.1:3999', 15000, 'saved address after reload');
    assert.equal(await studio.run('return document.querySelector("[aria-pressed=true]")?.textContent.startsWith("Developer")'), true);
    const summary = await studio.run('return document.querySelector("[data-testid=address-summary]").innerText');
    assert.match(summary, /http:\/\/127\.0\.0\.1:3999/);
    await shot('developer-reloaded');

    await click('Production', { prefix: true });
    await waitForText('Halvex Studio now points at Production.');
    await studio.waitFor(async () => !(await bodyText()).includes('DEV MODE'), 10000, 'badge gone');
    assert.equal((await studio.invoke('get_desktop_environment_settings')).ok.environment, 'production');
    await shot('developer-production');
  });

  it('shows the program log files, and opens and clears the folder', async () => {
    await studio.run('console.info("logs-page-marker line"); return true');
    await studio.navigate(`${ORIGIN}/desktop/settings/logs/`);
    const logDir = path.join(studio.dataDir(), 'logs');
    await studio.waitFor(async () => (await studio.run('return document.querySelector("[data-testid=log-dir]")?.textContent')) === logDir, 15000, 'log folder shown');
    await studio.waitFor(async () => (await studio.run('return document.querySelector("[data-testid=log-lines]").innerText')).includes('logs-page-marker line'), 15000, 'marker among the lines');
    await shot('logs');

    const before = openedLines().length;
    await click('Open Logs Folder', { prefix: true });
    const lines = await studio.waitFor(() => (openedLines().length > before ? openedLines() : null), 15000, 'folder opened');
    assert.match(lines.at(-1), new RegExp(`${logDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/?$`));

    await click('Clear Logs', { prefix: true });
    await waitForText('No logs yet.');
    await shot('logs-cleared');
    const left = readdirSync(logDir).filter((name) => name.endsWith('.log'));
    for (const name of left) assert.ok(!readFileSync(path.join(logDir, name), 'utf8').includes('logs-page-marker line'), name);
  });
});
