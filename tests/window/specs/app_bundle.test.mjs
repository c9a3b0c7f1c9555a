// The program itself with the bundle it ships (the frontend's build, or the fixture bundle
// before there is one): start page, fallbacks and the completed policy of every page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, Studio, appBundleDir, capturing } from '../lib/studio.mjs';
import { checkPolicy, expectedPages } from './policy_helpers.mjs';

const bundleDir = appBundleDir();

describe(`the program with its own bundle (${path.relative(process.cwd(), bundleDir)})`, () => {
  let studio;
  before(async () => { studio = await Studio.launch({ binary: APP }); });
  after(async () => { await studio?.close(); });
  const it = (name, body) => test(name, capturing(() => studio, body));
  const text = (route) => studio.page('const r = await fetch(args[0]); return [r.status, await r.text()];', route);

  it('opens window main on the start page at 1280 x 800', async () => {
    const shown = await studio.run(`return [performance.getEntriesByType('navigation')[0].name, innerWidth, innerHeight, document.title, typeof window.__STUDIO__]`);
    assert.deepEqual(shown.slice(0, 3), [`${ORIGIN}/index.html`, 1280, 800]);
    assert.equal(shown[4], 'object');
    const [, startPage] = (await text('/index.html')).ok;
    const title = (startPage.match(/<title>([^<]*)<\/title>/) || [])[1];
    if (title !== undefined) assert.equal(shown[3], title);
  });

  it('serves the start page for paths the bundle does not have, and folder pages without the slash', async () => {
    const [, start] = (await text('/index.html')).ok;
    for (const route of ['/', '/no/such/route/', '/no-such-file']) assert.deepEqual((await text(route)).ok, [200, start], route);
    if (existsSync(path.join(bundleDir, 'kiosk/settings/logs/index.html'))) {
      const [, logs] = (await text('/kiosk/settings/logs/index.html')).ok;
      assert.notEqual(logs, start);
      assert.deepEqual((await text('/kiosk/settings/logs')).ok, [200, logs]);
    }
  });

  it('completes the policy of every page with its script hashes', async () => {
    const pages = expectedPages(bundleDir);
    for (const expected of pages) {
      const r = await studio.page('const res = await fetch(args[0]); return res.headers.get("content-security-policy");', expected.page);
      assert.ok(r.ok, `${expected.page}: ${JSON.stringify(r)}`);
      checkPolicy(assert, r.ok, expected);
    }
  });

  it('pages load without a policy violation', async () => {
    // The web view writes page console messages, refusals of the policy among them, to the
    // program's standard output.
    // The fixture's own test pages under /test/ break the policy on purpose.
    for (const { page } of expectedPages(bundleDir).filter((p) => !p.page.startsWith('/test/'))) {
      const before = studio.output.length;
      await studio.navigate(`${ORIGIN}${page}`);
      await studio.waitFor(() => studio.run('return document.readyState === "complete"'), 10000, `${page} loaded`);
      await new Promise((r) => setTimeout(r, 200));
      const refused = studio.output.slice(before).split('\n').filter((line) => /Refused to|Content Security Policy/i.test(line));
      assert.deepEqual(refused, [], page);
    }
  });
});

test('the program in kiosk mode moves its page to /kiosk/', async () => {
  const studio = await Studio.launch({ binary: APP, kiosk: true });
  try {
    await capturing(() => studio, async () => {
      await studio.waitFor(() => studio.run('return location.pathname === "/kiosk/"'), 10000, 'redirect to /kiosk/');
      assert.deepEqual(await studio.invoke('get_app_mode'), { ok: true });
    })({ name: 'app kiosk' });
  } finally {
    await studio.close();
  }
});
