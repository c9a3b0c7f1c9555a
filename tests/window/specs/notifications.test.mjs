// The notification area of the program's own frontend in the real window: several
// notifications at once are each readable, the newest below the older ones; a page's toast
// is drawn in the shared dark style.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { APP_TEST, ORIGIN, Studio, capturing, freshHome, withInstalledRuntime } from '../lib/studio.mjs';
import { DRAWN_COLOURS_SCRIPT, contrast } from '../lib/contrast.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';

describe('notifications in the window', { skip: skipWithoutFrontend }, () => {
  let studio;
  let home;
  before(async () => {
    // Set up, so the start page's checks go on to the desktop home and stay there: a page
    // load after the notifications were raised would take them away.
    home = withInstalledRuntime(freshHome());
    studio = await Studio.launch({ binary: APP_TEST, home });
    await waitForPage(studio, '/desktop/', { ms: 30000 });
  });
  after(async () => {
    await studio?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  it('stacks three notifications top right, newest lowest, none covering another', async () => {
    await studio.waitFor(() => studio.run('return !!document.querySelector(\'[aria-label="Notifications Alt+T"]\')'), 10000, 'notification area');
    // Emitted and measured inside the page: each lasts a few seconds, and a round trip of the
    // driver per step could outlast the first on a loaded machine.
    const r = await studio.page(`
      for (const message of ['first', 'second', 'third']) {
        const sent = await window.__STUDIO__.invoke('window_test_emit', { event: 'replay-process-shutdown', payload: { nickname: 'arm', exit_code: 2, message } });
        if (sent !== null) return { sent };
      }
      const shown = () => [...document.querySelectorAll('[data-notification]')];
      for (let i = 0; i < 200 && shown().length < 3; i++) await new Promise((r) => requestAnimationFrame(r));
      return shown().map((n) => {
        const r = n.getBoundingClientRect();
        return { text: n.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      });`);
    const items = r.ok;
    assert.deepEqual(items.map((i) => i.text), ['first', 'second', 'third'].map((m) => `Replay process failed: ${m}`));
    const width = await studio.run('return innerWidth');
    for (let i = 0; i < items.length; i++) {
      assert.ok(items[i].right <= width && items[i].right > width - 40, JSON.stringify(items[i]));
      assert.ok(items[i].top >= 0, JSON.stringify(items[i]));
      if (i > 0) assert.ok(items[i].top >= items[i - 1].bottom, `${JSON.stringify(items[i - 1])} covers ${JSON.stringify(items[i])}`);
    }
  });

  it('draws the account page\'s toast in the shared style', async () => {
    await studio.navigate(`${ORIGIN}/desktop/account/`);
    await waitForPage(studio, '/desktop/account/');
    // Raised and read inside the page: the toast lasts three seconds.
    const r = await studio.page(`
      const signIn = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Sign in');
      if (!signIn) return { missing: 'Sign in' };
      signIn.click();
      const toast = () => [...document.querySelectorAll('[data-notification]')].find((n) => n.textContent === 'Enter both email and password.');
      for (let i = 0; i < 200 && !toast(); i++) await new Promise((r) => requestAnimationFrame(r));
      return toast() ? { className: toast().className, border: getComputedStyle(toast()).borderTopWidth } : { missing: 'toast' };`);
    await studio.screenshot('toast-account-sign-in');
    assert.match(r.ok?.className ?? JSON.stringify(r), /studio-toast/);
    assert.equal(r.ok.border, '3px');
    const drawn = await studio.run(DRAWN_COLOURS_SCRIPT, '[data-notification]');
    for (const toast of drawn) assert.ok(contrast(toast.text, toast.background) >= 4.5 && contrast(toast.background, [255, 255, 255]) > 4.5, JSON.stringify(toast));
  });
});
