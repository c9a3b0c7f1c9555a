// Where the windows may go, and what the shell hands to the system: web links leave through
// the opener (recorded here, never started), the program's pages cannot be framed by another
// site, and a page message too deep to handle is refused.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { ORIGIN, Studio, capturing, sleep } from '../lib/studio.mjs';

describe('navigation and the opener', () => {
  let studio;
  let server;
  const openerLog = path.join(os.tmpdir(), `studio-opener-${process.pid}.log`);
  const opened = () => {
    try {
      return readFileSync(openerLog, 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  before(async () => {
    rmSync(openerLog, { force: true });
    studio = await Studio.launch({ env: { STUDIO_TEST_OPENER_LOG: openerLog } });
    // A foreign site on loopback that tries to show the program's page inside its own.
    server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(`<!doctype html><title>foreign</title><iframe id="framed" src="${ORIGIN}/desktop/home/"></iframe>`);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  });
  after(async () => {
    await studio?.close();
    server?.close();
    rmSync(openerLog, { force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));
  const home = async () => {
    await studio.navigate(`${ORIGIN}/`);
    await studio.waitFor(() => studio.run('return document.readyState === "complete"'), 10000, 'start page');
  };

  it('keeps window main on the program and sends web addresses to the system browser', async () => {
    await home();
    const web = `127.0.0.1:${server.address().port}`;
    const cases = [
      [`http://${web}/moved-by-script`, true],
      [`https://${web}/secure`, true],
      ['file:///etc/passwd', false],
      ['data:text/html,<h1>stranded</h1>', false],
    ];
    for (const [url, toBrowser] of cases) {
      const before = opened().length;
      await studio.run('location.href = arguments[0];', url);
      await sleep(500);
      assert.equal(await studio.run('return location.href'), `${ORIGIN}/`, url);
      assert.deepEqual(opened().slice(before), toBrowser ? [url] : [], url);
    }
  });

  it('sends a link that asks for a new window to the system browser, opening no window', async () => {
    await home();
    const link = `http://127.0.0.1:${server.address().port}/new-window`;
    await studio.run(`const a = document.createElement('a');
      a.href = arguments[0]; a.target = '_blank'; a.id = 'out'; a.textContent = 'out';
      document.body.appendChild(a);`, link);
    const before = opened().length;
    await studio.wd.findElement({ id: 'out' }).click();
    await studio.waitFor(() => opened().length > before, 5000, 'link handed to the opener');
    assert.deepEqual(opened().slice(before), [link]);
    assert.deepEqual(await studio.invoke('plugin:window|get_all_windows'), { ok: ['main'] });
  });

  it('opens the log folder itself, nothing inside it', async () => {
    await home();
    const logs = path.join(studio.dataDir(), 'logs');
    const before = opened().length;
    assert.deepEqual(await studio.invoke('plugin:opener|open_path', { path: logs }), { ok: null });
    assert.deepEqual(opened().slice(before), [`file://${logs}`]);
    const file = path.join(logs, 'frontend.log');
    assert.deepEqual(await studio.invoke('plugin:opener|open_path', { path: file }), { err: `Not allowed to open path ${file}` });
  });

  it('answers granted plugin commands the shell does not carry with their full name', async () => {
    for (const key of ['plugin:app|name', 'plugin:window|is_maximized']) {
      assert.deepEqual(await studio.invoke(key, {}), { err: `command ${key} not found` }, key);
    }
  });

  it('refuses a page message nested too deeply and keeps answering', async () => {
    const r = await studio.page(`let v = 0;
      for (let i = 0; i < 30000; i++) v = [v];
      return await window.__STUDIO__.invoke('plugin:event|emit', { event: 'deep', payload: v });`);
    assert.deepEqual(r, { err: 'page message nested deeper than 64 levels' });
    assert.deepEqual(await studio.invoke('plugin:app|version'), { ok: '0.1.4' });
  });

  it('does not let a foreign page frame the program', async () => {
    const url = `http://127.0.0.1:${server.address().port}/frame.html`;
    assert.deepEqual(await studio.invoke('plugin:webview|create_webview_window', { options: { label: 'desktop-oauth-google', url, title: 'sign in' } }), { ok: null });
    const mainHandle = await studio.wd.getWindowHandle();
    try {
      const handle = await studio.waitFor(async () => (await studio.wd.getAllWindowHandles()).find((h) => h !== mainHandle), 10000, 'sign-in window');
      await studio.wd.switchTo().window(handle);
      await studio.waitFor(() => studio.run('return document.readyState === "complete" && document.title === "foreign"'), 10000, 'foreign page');
      await sleep(500);
      // A frame that kept its empty first document is readable from the page; one showing the
      // program's page would be another origin's and unreadable.
      const shown = await studio.run(`const d = document.getElementById('framed').contentDocument;
        return d ? [d.URL, d.body ? d.body.textContent : ''] : null;`);
      assert.deepEqual(shown, ['about:blank', '']);
    } finally {
      await studio.wd.switchTo().window(mainHandle);
      await studio.invoke('plugin:window|close', { label: 'desktop-oauth-google' });
    }
  });
});
