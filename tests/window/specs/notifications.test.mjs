// The notification area of the program's own frontend in the real window: several
// notifications at once are each readable, the newest below the older ones.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { APP_TEST, Studio, capturing } from '../lib/studio.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';

describe('notifications in the window', { skip: skipWithoutFrontend }, () => {
  let studio;
  before(async () => { studio = await Studio.launch({ binary: APP_TEST, startPath: '/desktop/' }); });
  after(async () => { await studio?.close(); });
  const it = (name, body) => test(name, capturing(() => studio, body));

  it('stacks three notifications top right, newest lowest, none covering another', async () => {
    await studio.waitFor(() => studio.run('return !!document.querySelector(\'[aria-label="Notifications Alt+T"]\')'), 10000, 'notification area');
    for (const message of ['first', 'second', 'third']) {
      const payload = { nickname: 'arm', exit_code: 2, message };
      assert.deepEqual(await studio.invoke('window_test_emit', { event: 'replay-process-shutdown', payload }), { ok: null });
    }
    const items = await studio.waitFor(async () => {
      const shown = await studio.run(`return [...document.querySelectorAll('[data-notification]')].map((n) => {
        const r = n.getBoundingClientRect();
        return { text: n.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      });`);
      return shown.length === 3 ? shown : null;
    }, 5000, 'three notifications');
    assert.deepEqual(items.map((i) => i.text), ['first', 'second', 'third'].map((m) => `Replay process failed: ${m}`));
    const width = await studio.run('return innerWidth');
    for (let i = 0; i < items.length; i++) {
      assert.ok(items[i].right <= width && items[i].right > width - 40, JSON.stringify(items[i]));
      assert.ok(items[i].top >= 0, JSON.stringify(items[i]));
      if (i > 0) assert.ok(items[i].top >= items[i - 1].bottom, `${JSON.stringify(items[i - 1])} covers ${JSON.stringify(items[i])}`);
    }
  });
});
