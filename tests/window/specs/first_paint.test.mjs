// Before the page paints, the window shows the configured background, not white. The page
// here blocks its own first paint for three seconds and then paints itself white.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ARTIFACTS_DIR, FIXTURE_APP, homeEnv, screenPixel, sleep } from '../lib/studio.mjs';

const BACKGROUND = [15, 23, 42];
const WHITE = [255, 255, 255];
const same = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 1);

test('window shows #0f172a before the first paint', async () => {
  const home = mkdtempSync(path.join(os.tmpdir(), 'studio-paint-'));
  const app = spawn(FIXTURE_APP, [], {
    env: { ...process.env, ...homeEnv(home), STUDIO_TEST_START_PATH: '/test/slow-paint/' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  app.stdout.on('data', (d) => { output += d; });
  app.stderr.on('data', (d) => { output += d; });
  const samples = [];
  try {
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      const pixel = screenPixel(640, 400);
      samples.push(pixel);
      if (same(pixel, WHITE)) break;
      await sleep(100);
    }
    const firstShown = samples.findIndex((p) => !same(p, [0, 0, 0]));
    assert.ok(firstShown >= 0, 'the window never showed');
    assert.deepEqual(samples[firstShown], BACKGROUND, `first colour shown: ${samples[firstShown]}`);
    assert.ok(samples.some((p) => same(p, WHITE)), 'the page never painted');
    const shownBeforePaint = samples.slice(firstShown, samples.findIndex((p) => same(p, WHITE)));
    assert.ok(shownBeforePaint.length >= 3 && shownBeforePaint.every((p) => same(p, BACKGROUND)),
      JSON.stringify(shownBeforePaint));
  } catch (error) {
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    writeFileSync(path.join(ARTIFACTS_DIR, 'first_paint.log'), `${output}\nsamples: ${JSON.stringify(samples)}\n`);
    throw error;
  } finally {
    app.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
});
