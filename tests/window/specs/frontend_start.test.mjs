// The frontend's start page and mode guard in the real window, with the start checks answered
// from a file the test writes, and the console output of a desktop page in frontend.log.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { APP_TEST, ORIGIN, Studio, capturing, sleep } from '../lib/studio.mjs';
import { pageState, prerendered, skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';

const INSTALLED = { reply: { installed: true, missing: [] } };
const MISSING = { reply: { installed: false, missing: ['uv', 'python'] } };
const NO_APP_UPDATE = { reply: { updateAvailable: false, currentVersion: '0.1.4' } };
const LIBRARY_CURRENT = { reply: { state: 'up_to_date' } };

const answers = (setup, app, library, extra = {}) => ({
  setup_check: setup,
  desktop_update_check: app,
  check_lerobot_update: library,
  ...extra,
});

describe('start page and mode guard of the desktop', { skip: skipWithoutFrontend }, () => {
  let studio;
  let dir;
  let replies;
  const answer = (value) => writeFileSync(replies, JSON.stringify(value));

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'studio-checks-'));
    replies = path.join(dir, 'replies.json');
    // Slow answers at start-up, so the start screen can be seen before it moves on.
    answer(answers(MISSING, NO_APP_UPDATE, LIBRARY_CURRENT, { delayMs: 2000 }));
    studio = await Studio.launch({ binary: APP_TEST, env: { STUDIO_TEST_CHECK_REPLIES: replies } });
  });
  after(async () => {
    await studio?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  it('opens on the start screen and, with the runtime missing, lands on the setup page', async () => {
    const first = await pageState(studio);
    assert.deepEqual(first, { path: '/index.html', title: prerendered('/').title, headings: ['Welcome to Tandrell!'] });
    await waitForPage(studio, '/desktop/setup/');
    assert.match(studio.output, /CONSOLE LOG Desktop mode: runtime setup required$/m);
  });

  const cases = [
    ['everything in order', answers(INSTALLED, NO_APP_UPDATE, LIBRARY_CURRENT), '/desktop/', 'Desktop mode: app and runtime are up to date'],
    ['runtime missing', answers(MISSING, NO_APP_UPDATE, LIBRARY_CURRENT), '/desktop/setup/', 'Desktop mode: runtime setup required'],
    ['setup status without "installed"', answers({ reply: { missing: [] } }, NO_APP_UPDATE, LIBRARY_CURRENT), '/desktop/setup/', 'Desktop mode: runtime setup required'],
    ['application update', answers(INSTALLED, { reply: { updateAvailable: true } }, LIBRARY_CURRENT), '/desktop/setup/', 'Desktop mode: update available'],
    ['library update', answers(INSTALLED, NO_APP_UPDATE, { reply: { state: 'update_available' } }), '/desktop/setup/', 'Desktop mode: update available'],
    ['one check fails while another needs attention', answers(MISSING, { error: 'Failed to check for updates: offline' }, LIBRARY_CURRENT),
      '/desktop/', 'Failed to check startup status: Failed to check for updates: offline'],
    ['a check that is not there', answers(INSTALLED, NO_APP_UPDATE, { error: 'command check_lerobot_update not found' }),
      '/desktop/', 'Failed to check startup status: command check_lerobot_update not found'],
  ];
  it('each start of / sends the user where the checks say, and the start lines stay in the console', async () => {
    for (const [name, value, destination, line] of cases) {
      answer(value);
      const before = studio.output.length;
      await studio.navigate(`${ORIGIN}/`);
      await studio.waitFor(() => studio.output.slice(before).includes(line), 10000, `${name}: console line "${line}"`);
      await waitForPage(studio, destination);
      await sleep(300);
      assert.equal((await pageState(studio)).path, destination, `${name}: stays`);
    }
    // No frame had started the log forwarding when the start page wrote them.
    assert.doesNotMatch(studio.frontendLog(), /Desktop mode:|Failed to check startup status/);
  });

  it('moves a kiosk page to its desktop twin', async () => {
    for (const [from, to] of [
      ['/kiosk/settings/logs/', '/desktop/settings/logs/'],
      ['/kiosk/setup/', '/desktop/setup/'],
      ['/kiosk/', '/desktop/'],
    ]) {
      await studio.navigate(`${ORIGIN}${from}`);
      await waitForPage(studio, to);
    }
  });

  it('writes console output of a desktop page to frontend.log, one line per entry, in order', async () => {
    await studio.navigate(`${ORIGIN}/desktop/settings/`);
    await waitForPage(studio, '/desktop/settings/');
    // The page's own start-up lines (failed commands) go first.
    await sleep(500);
    const before = studio.frontendLog().length;
    await studio.run(`
      console.log('first line\\nsecond line\\r\\nthird');
      console.info();
      console.info('');
      console.warn('warned', { count: 2 });
      console.error(new TypeError('broke'));
      console.log('x'.repeat(5000));
      setTimeout(() => { throw new RangeError('thrown late'); }, 0);
    `);
    const expected = [
      ['log', (m) => m === 'first line\\nsecond line\\r\\nthird'],
      ['warn', (m) => m === 'warned {"count":2}'],
      ['error', (m) => m.startsWith('TypeError: broke\\n')],
      ['log', (m) => m === `${'x'.repeat(4000)}...`],
      ['error', (m) => m.startsWith('window.error RangeError: thrown late ')],
    ];
    const newLines = () => studio.frontendLog().slice(before).split('\n').filter(Boolean);
    await studio.waitFor(() => newLines().length >= expected.length, 5000, 'forwarded lines');
    // Anything sent twice or split would arrive right behind.
    await sleep(300);
    const all = newLines();
    assert.equal(all.length, expected.length, all.join('\n'));
    all.forEach((line, i) => {
      const m = line.match(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[frontend\/(\w+)\] (.*)$/);
      assert.ok(m, `line ${i}: ${line}`);
      assert.equal(m[1], expected[i][0], line);
      assert.ok(expected[i][1](m[2]), `line ${i}: ${line.slice(0, 200)}`);
    });
  });
});
