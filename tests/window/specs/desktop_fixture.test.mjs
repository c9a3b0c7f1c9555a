// The real window serving the fixture bundle, in desktop mode: pages, policy, bridge, events
// and access checks.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { FIXTURE_BUNDLE_DIR, ORIGIN, Studio, capturing } from '../lib/studio.mjs';
import { checkPolicy, expectedPages } from './policy_helpers.mjs';

describe('desktop window on the fixture bundle', () => {
  let studio;
  before(async () => { studio = await Studio.launch(); });
  after(async () => { await studio?.close(); });
  const it = (name, body) => test(name, capturing(() => studio, body));
  const home = () => studio.navigate(`${ORIGIN}/`);

  it('opens on the start page from the bundle at 1280 x 800, bridge ready before page scripts', async () => {
    const first = await studio.run(`return {
      document: performance.getEntriesByType('navigation')[0].name,
      page: document.getElementById('page').dataset.page,
      width: innerWidth, height: innerHeight,
      bridgeBeforePage: window.__bridgeBeforePage, inline: window.__inlineListed, module: window.__moduleRan,
      label: window.__STUDIO__.windowLabel }`);
    assert.deepEqual(first, {
      document: `${ORIGIN}/index.html`, page: 'start', width: 1280, height: 800,
      bridgeBeforePage: true, inline: true, module: true, label: 'main',
    });
    await studio.waitFor(() => studio.run('return window.__dynamicImport === 42'), 5000, 'dynamic import');
    const rect = await studio.wd.manage().window().getRect();
    assert.equal(rect.width, 1280);
    assert.equal(rect.height, 800);
    assert.deepEqual(await studio.invoke('plugin:window|title'), { ok: 'Halvex Studio' });
  });

  it('refuses to shrink below 800 x 600', async () => {
    await studio.wd.manage().window().setRect({ width: 500, height: 400 });
    const size = await studio.waitFor(async () => {
      const r = await studio.invoke('plugin:window|inner_size');
      return r.ok;
    });
    assert.ok(size.width >= 800 && size.height >= 600, JSON.stringify(size));
    await studio.wd.manage().window().setRect({ width: 1280, height: 800 });
  });

  it('serves the start page for a path the bundle does not have, and folder pages without the slash', async () => {
    const cases = [
      ['/no/such/route/', 'start'],
      ['/missing-file.html', 'start'],
      ['/kiosk/settings/logs', 'kiosk-settings-logs'],
      ['/kiosk/settings/logs/', 'kiosk-settings-logs'],
      ['/desktop/home', 'desktop-home'],
    ];
    for (const [route, page] of cases) {
      await studio.navigate(`${ORIGIN}${route}`);
      const shown = await studio.run('return [location.pathname, document.getElementById("page").dataset.page]');
      assert.deepEqual(shown, [route, page], route);
    }
    await home();
  });

  it('completes the policy of every page with its script hashes', async () => {
    const pages = expectedPages(FIXTURE_BUNDLE_DIR);
    assert.ok(pages.length >= 5);
    for (const expected of pages) {
      const r = await studio.page('const res = await fetch(args[0]); return [res.status, res.headers.get("content-type"), res.headers.get("content-security-policy")];', expected.page);
      assert.ok(r.ok, `${expected.page}: ${JSON.stringify(r)}`);
      const [status, type, policy] = r.ok;
      assert.equal(status, 200, expected.page);
      assert.equal(type, 'text/html', expected.page);
      assert.ok(policy, `${expected.page} has no policy header`);
      checkPolicy(assert, policy, expected);
    }
    const script = await studio.page('const res = await fetch("/assets/app.js"); return [res.headers.get("content-type"), res.headers.get("content-security-policy")];');
    assert.deepEqual(script.ok, ['text/javascript', null]);
  });

  it('runs no inline script whose hash is not listed', async () => {
    const r = await studio.page(`
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__unlisted = true;';
      document.head.appendChild(s);
      await new Promise((r) => setTimeout(r, 300));
      return { ran: window.__unlisted === true, violations };`);
    assert.equal(r.ok.ran, false);
    assert.ok(r.ok.violations.some((d) => d.startsWith('script-src')), JSON.stringify(r.ok.violations));
    await studio.waitFor(() => /Refused to execute/.test(studio.output), 3000, 'the refusal on the console');
  });

  it('refuses a script from a foreign origin without even asking for it', async () => {
    let requests = 0;
    const server = http.createServer((req, res) => {
      requests++;
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end('window.__foreign = true;');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      const url = `http://127.0.0.1:${server.address().port}/evil.js`;
      const r = await studio.page(`
        const outcome = await new Promise((resolve) => {
          const s = document.createElement('script');
          s.src = args[0];
          s.onload = () => resolve('loaded');
          s.onerror = () => resolve('refused');
          document.head.appendChild(s);
        });
        return { outcome, ran: window.__foreign === true };`, url);
      assert.deepEqual(r.ok, { outcome: 'refused', ran: false });
      assert.equal(requests, 0);
    } finally {
      server.close();
    }
  });

  it('fills style nonces so only the nonced inline style applies', async () => {
    await studio.navigate(`${ORIGIN}/test/nonce/`);
    const r = await studio.page(`
      const res = await fetch(location.href);
      const html = await res.text();
      const policy = res.headers.get('content-security-policy');
      return { styled: getComputedStyle(document.getElementById('styled')).color,
               unstyled: getComputedStyle(document.getElementById('unstyled')).color,
               nonce: (html.match(/nonce="(\\d+)"/) || [])[1], policy,
               shown: document.querySelector('style').nonce || document.querySelector('style').getAttribute('nonce') };`);
    assert.equal(r.ok.styled, 'rgb(1, 2, 3)');
    assert.notEqual(r.ok.unstyled, 'rgb(4, 5, 6)');
    assert.match(r.ok.nonce, /^\d+$/);
    assert.ok(r.ok.policy.includes(`'nonce-${r.ok.nonce}'`), r.ok.policy);
    await home();
  });

  it('answers core commands with their JSON reply', async () => {
    assert.deepEqual(await studio.invoke('get_app_mode'), { ok: false });
    assert.deepEqual(await studio.invoke('write_frontend_log', { level: 'info', message: 'hello from the window' }), { ok: null });
    const tail = await studio.invoke('get_log_tail_all', { maxLines: 5 });
    assert.ok(Array.isArray(tail.ok), JSON.stringify(tail));
    assert.ok(tail.ok.some((line) => line.endsWith('[frontend/info] hello from the window')), JSON.stringify(tail.ok));
  });

  it('rejects with the plain error text', async () => {
    const cases = [
      ['write_frontend_log', { level: 'info' }, 'invalid args `message` for command `write_frontend_log`: command write_frontend_log missing required key message'],
      ['no_such_command', {}, 'command no_such_command not found'],
      ['plugin:window|set_focus', {}, 'Command plugin:window|set_focus not allowed by ACL'],
      ['plugin:opener|open_url', { url: 'file:///etc/passwd' }, 'Not allowed to open url file:///etc/passwd'],
      ['plugin:opener|open_path', { path: '/usr/bin' }, 'Not allowed to open path /usr/bin'],
    ];
    for (const [cmd, args, text] of cases) assert.deepEqual(await studio.invoke(cmd, args), { err: text }, cmd);
    assert.deepEqual(await studio.invoke('plugin:app|version'), { ok: '0.1.4' });
  });

  it('delivers core events to the page listener until it unlistens', async () => {
    const r = await studio.page(`
      const got = [];
      const unlisten = await window.__STUDIO__.listen('fixture-event', (payload) => got.push(payload));
      await window.__STUDIO__.invoke('window_test_emit', { event: 'fixture-event', payload: { n: 1, text: 'ünïcode' } });
      await window.__STUDIO__.invoke('window_test_emit', { event: 'other-event', payload: 2 });
      for (let i = 0; i < 50 && got.length < 1; i++) await new Promise((r) => setTimeout(r, 20));
      unlisten();
      await window.__STUDIO__.invoke('window_test_emit', { event: 'fixture-event', payload: { n: 2 } });
      await window.__STUDIO__.emit('fixture-event', { n: 3 });
      await new Promise((r) => setTimeout(r, 200));
      return got;`);
    assert.deepEqual(r.ok, [{ n: 1, text: 'ünïcode' }]);
  });

  it('delivers events a page emits to every listener', async () => {
    const r = await studio.page(`
      const got = [];
      await window.__STUDIO__.listen('page-event', (payload) => got.push(['a', payload]));
      await window.__STUDIO__.listen('page-event', (payload) => got.push(['b', payload]));
      await window.__STUDIO__.emit('page-event', [1, 'two']);
      for (let i = 0; i < 50 && got.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
      return got;`);
    assert.deepEqual(r.ok, [['a', [1, 'two']], ['b', [1, 'two']]]);
    await home();
  });

  async function openWindow(label, url) {
    assert.deepEqual(await studio.invoke('plugin:webview|create_webview_window', { options: { label, url, title: label, width: 540, height: 760 } }), { ok: null });
    const mainHandle = await studio.wd.getWindowHandle();
    const handle = await studio.waitFor(async () => {
      const handles = await studio.wd.getAllWindowHandles();
      return handles.find((h) => h !== mainHandle);
    }, 10000, `window ${label}`);
    await studio.wd.switchTo().window(handle);
    await studio.waitFor(() => studio.run('return document.readyState === "complete" && !!window.__STUDIO__'), 10000, `${label} loaded`);
    return { mainHandle, handle };
  }

  async function closeWindow(label, { mainHandle }) {
    await studio.wd.switchTo().window(mainHandle);
    await studio.invoke('plugin:window|close', { label });
    await studio.waitFor(async () => {
      const windows = (await studio.invoke('plugin:window|get_all_windows')).ok;
      return !windows.includes(label);
    }, 5000, `${label} closed`);
  }

  it('gives a window with another label no way to the core', async () => {
    const handles = await openWindow('other', '/desktop/home/');
    try {
      assert.equal(await studio.run('return window.__STUDIO__.windowLabel'), 'other');
      assert.deepEqual(await studio.invoke('get_app_mode'), { err: 'Command get_app_mode not allowed by ACL' });
      assert.deepEqual(await studio.invoke('plugin:event|emit', { event: 'x', payload: 1 }), { err: 'Command plugin:event|emit not allowed by ACL' });
      assert.deepEqual(await studio.invoke('plugin:app|version'), { err: 'Command plugin:app|version not allowed by ACL' });
    } finally {
      await closeWindow('other', handles);
    }
  });

  it('lets a sign-in window on the program page call the core and use events, nothing more', async () => {
    const handles = await openWindow('desktop-oauth-google', '/desktop/home/');
    try {
      assert.deepEqual(await studio.invoke('get_app_mode'), { ok: false });
      assert.deepEqual(await studio.invoke('plugin:event|emit', { event: 'desktop-oauth-result', payload: { status: 'error' } }), { ok: null });
      assert.deepEqual(await studio.invoke('plugin:opener|open_url', { url: 'https://example.com/' }), { err: 'Command plugin:opener|open_url not allowed by ACL' });
      assert.deepEqual(await studio.invoke('plugin:window|close', { label: 'main' }), { err: 'Command plugin:window|close not allowed by ACL' });
    } finally {
      await closeWindow('desktop-oauth-google', handles);
    }
    assert.deepEqual(await studio.invoke('plugin:window|get_all_windows'), { ok: ['main'] });
  });

  it('refuses a second window under a label already open', async () => {
    const r = await studio.invoke('plugin:webview|create_webview_window', { options: { label: 'main', url: '/' } });
    assert.deepEqual(r, { err: 'a webview with label `main` already exists' });
  });
});
