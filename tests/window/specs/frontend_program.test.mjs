// The product executable with its own frontend: where a fresh data directory lands on the
// core's own start checks, every desktop page, and the query snapshot across a restart.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { APP, ORIGIN, SOURCE_DIR, Studio, capturing, freshHome, withInstalledRuntime } from '../lib/studio.mjs';
import { routeTable, skipWithoutFrontend, visitRoutes, waitForPage } from './frontend_helpers.mjs';

const SNAPSHOT_KEY = (() => {
  const source = readFileSync(path.join(SOURCE_DIR, 'frontend/shared/query/persistence.ts'), 'utf8');
  return source.match(/CACHE_SNAPSHOT_STORAGE_KEY\s*=\s*"([^"]+)"/)[1];
})();
const HOUR = 60 * 60 * 1000;

const PERSISTED = [
  [['wifi', 'saved-ssids'], ['lab-5g', 'workshop']],
  [['access-point', 'enabled'], true],
  [['access-point', 'ssid'], 'tandrell-arm7'],
  [['selected-robot'], { nickname: 'arm-7', robotType: 'so101' }],
  [['setup', 'desktop-extras'], { installed: true, missing: [] }],
  [['auth', 'session'], { isAuthenticated: true, email: 'op@example.com', updatedAt: '2026-01-01T00:00:00.000Z' }],
];
// Never stored, or only held in memory; the last two only look like persisted keys.
const NOT_PERSISTED = [
  [['access-point', 'password'], 'halvex-0a1b2c'],
  [['owned-robot'], [{ id: 'r1' }]],
  [['selected-robot', 'arm-7'], { nickname: 'arm-7' }],
  [['wifi'], ['lab-5g']],
];

function snapshot(entries, writtenAt) {
  return {
    buster: '',
    timestamp: writtenAt,
    clientState: {
      mutations: [],
      queries: entries.map(([queryKey, data]) => ({
        queryKey,
        queryHash: JSON.stringify(queryKey),
        dehydratedAt: writtenAt,
        state: {
          data, dataUpdateCount: 1, dataUpdatedAt: writtenAt, error: null, errorUpdateCount: 0, errorUpdatedAt: 0,
          fetchFailureCount: 0, fetchFailureReason: null, fetchMeta: null, isInvalidated: false, status: 'success', fetchStatus: 'idle',
        },
      })),
    },
  };
}

const stored = async (studio) => JSON.parse(await studio.run('return localStorage.getItem(arguments[0])', SNAPSHOT_KEY));
const entriesOf = (snap) => (snap?.clientState?.queries ?? []).map((q) => [q.queryKey, q.state.data]);
const byKey = (entries) => [...entries].sort((a, b) => JSON.stringify(a[0]).localeCompare(JSON.stringify(b[0])));

// Puts a snapshot in local storage from a page of the program's origin that runs none of the
// frontend (so no cache of an open page overwrites it), then loads `route` in full.
async function seedAndLoad(studio, snap, route) {
  await studio.navigate(`${ORIGIN}/assets/logo/TandrellLogo.png`);
  await studio.run('localStorage.setItem(arguments[0], arguments[1])', SNAPSHOT_KEY, JSON.stringify(snap));
  await studio.navigate(`${ORIGIN}${route}`);
  await waitForPage(studio, route);
}

// The next snapshot the page's cache writes after `since`, or null when it removed it.
async function nextSnapshot(studio, since) {
  return studio.waitFor(async () => {
    const snap = await stored(studio);
    if (snap === null) return { removed: true };
    return snap.timestamp > since ? { snap } : null;
  }, 10000, 'a snapshot written by the page');
}

describe('the program from a fresh data directory', { skip: skipWithoutFrontend }, () => {
  let studio;
  let home;
  before(async () => {
    home = freshHome();
    studio = await Studio.launch({ binary: APP, home });
  });
  after(async () => {
    await studio?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  it('lands on the runtime setup page on the core\'s own start checks, which all answer', async () => {
    await waitForPage(studio, '/desktop/setup/', { ms: 30000 });
    assert.doesNotMatch(studio.output, /Failed to check startup status/);
    const status = await studio.invoke('setup_check');
    assert.deepEqual(status, { ok: { installed: false, missing: ['modules/lerobot-halvex', 'lerobot-halvex/.venv', 'setup marker'] } });
  });
});

describe('the program with its own frontend and an installed runtime', { skip: skipWithoutFrontend }, () => {
  let studio;
  let home;
  before(async () => {
    home = withInstalledRuntime(freshHome());
    studio = await Studio.launch({ binary: APP, home });
  });
  after(async () => {
    await studio?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  it('lands on the desktop home when the runtime is set up and nothing needs an update', async () => {
    await waitForPage(studio, '/desktop/', { ms: 30000 });
    assert.doesNotMatch(studio.output, /Failed to check startup status/);
  });

  it('shows every desktop page and page without a frame with its heading and no uncaught error', async () => {
    const routes = routeTable().filter((r) => r.frame !== 'kiosk');
    assert.ok(routes.some((r) => r.path === '/') && routes.some((r) => r.notFound));
    await visitRoutes(studio, { kiosk: false, routes });
  });

  it('keeps exactly the persisted entries of the query snapshot across a restart', async () => {
    const seededAt = Date.now();
    await seedAndLoad(studio, snapshot([...PERSISTED, ...NOT_PERSISTED], seededAt), '/desktop/settings/');
    const first = await nextSnapshot(studio, seededAt);
    assert.deepEqual(byKey(entriesOf(first.snap)), byKey(PERSISTED), 'written after the restore');

    await studio.stop();
    const restartedAt = Date.now();
    studio = await Studio.launch({ binary: APP, home });
    await waitForPage(studio, '/desktop/');
    const second = await nextSnapshot(studio, restartedAt);
    assert.deepEqual(byKey(entriesOf(second.snap)), byKey(PERSISTED), 'written by the restarted program');
  });

  it('drops a snapshot written more than 24 hours ago and restores a younger one', async () => {
    for (const [age, restored] of [[25 * HOUR, false], [23 * HOUR, true]]) {
      const loadedAt = Date.now();
      await seedAndLoad(studio, snapshot(PERSISTED, loadedAt - age), '/desktop/settings/');
      const next = await nextSnapshot(studio, loadedAt);
      assert.deepEqual(byKey(entriesOf(next.snap)), restored ? byKey(PERSISTED) : [], `${age / HOUR} hours old`);
    }
  });
});
