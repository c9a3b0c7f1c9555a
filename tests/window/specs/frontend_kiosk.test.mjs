// The frontend in a kiosk-mode window: landing, mode guard, every kiosk page, and the
// on-screen keyboard driven by real clicks.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { APP_TEST, ORIGIN, Studio, capturing, sleep, withTimeout } from '../lib/studio.mjs';
import { pageState, routeTable, skipWithoutFrontend, visitRoutes, waitForPage } from './frontend_helpers.mjs';

describe('the frontend in kiosk mode', { skip: skipWithoutFrontend }, () => {
  let studio;
  let dir;
  // The documents the window committed, in order, as the shell saw them.
  let loads;
  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'studio-kiosk-loads-'));
    loads = path.join(dir, 'loads');
    studio = await Studio.launch({ binary: APP_TEST, kiosk: true, env: { STUDIO_TEST_LOAD_LOG: loads } });
  });
  after(async () => {
    await studio?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));
  const committed = () => (existsSync(loads) ? readFileSync(loads, 'utf8').split('\n').filter(Boolean) : []);

  it('lands on /kiosk/, and the start page sends a kiosk to /kiosk/', async () => {
    await waitForPage(studio, '/kiosk/');
    // The window opens on the start page; the set-up hook's redirect then loads the kiosk home
    // as a document of its own. Opened on the kiosk page directly, the window would commit that
    // alone; moved on by the start page's router, it would commit nothing after the start page.
    assert.deepEqual(committed(), [`main ${ORIGIN}/index.html`, `main ${ORIGIN}/kiosk/`]);
    assert.equal(await studio.run('return history.length'), 1, 'the redirect replaced the start page');
    await studio.navigate(`${ORIGIN}/`);
    await studio.waitFor(() => /CONSOLE LOG Kiosk mode: pushing to \/kiosk$/m.test(studio.output), 10000, 'start page line');
    await waitForPage(studio, '/kiosk/');
  });

  it('moves a desktop page to its kiosk twin, or to the not-found page when there is none', async () => {
    for (const [from, to, shows] of [
      ['/desktop/settings/developer/', '/kiosk/settings/developer/', '/kiosk/settings/developer/'],
      ['/desktop/', '/kiosk/', '/kiosk/'],
      ['/desktop/models/', '/kiosk/models/', '/404/'],
    ]) {
      await studio.navigate(`${ORIGIN}${from}`);
      await waitForPage(studio, to, { shows });
    }
  });

  it('shows every kiosk page with its heading and no uncaught error, though most commands are not there yet', async () => {
    const routes = routeTable().filter((r) => r.frame === 'kiosk');
    assert.ok(routes.length > 0);
    await visitRoutes(studio, { kiosk: true, routes });
  });

  // A field the page would have; the keyboard opens for any editable field of the document.
  const addField = (type, value) => studio.run(`
    document.getElementById('vk-probe')?.remove();
    const field = document.createElement('input');
    field.id = 'vk-probe';
    field.type = arguments[0];
    field.value = arguments[1];
    field.style.cssText = 'position: fixed; top: 90px; left: 320px; width: 300px; z-index: 10';
    window.__seen = [];
    field.addEventListener('input', () => window.__seen.push(field.value));
    document.body.appendChild(field);
    return field;`, type, value);
  const click = async (element) => withTimeout(element.click(), 10000, 'click');
  const panelButton = (name) => studio.run(`
    const panel = document.querySelector('[data-testid="virtual-keyboard"]');
    const button = panel && [...panel.parentElement.querySelectorAll('button')]
      .find((b) => b.getAttribute('aria-label') === arguments[0] || b.textContent === arguments[0]);
    return button || null;`, name);
  const keyboard = () => studio.run(`
    const mirror = document.querySelector('[data-vk-mirror="true"]');
    const field = document.getElementById('vk-probe');
    return {
      open: !!document.querySelector('[data-testid="virtual-keyboard"]'),
      mirror: mirror && { type: mirror.type, value: mirror.value, focused: document.activeElement === mirror },
      field: { value: field.value, selection: [field.selectionStart, field.selectionEnd] },
      seen: window.__seen,
    };`);

  // open: a real click on the field, or focus from a script with a selection already made;
  // keys are named as the panel shows them (upper case while shift is on).
  const cases = [
    { name: 'typing then ×', type: 'text', value: 'abc', open: 'click', keys: ['x', 'Shift', 'Y'], typed: ['abcx', 'abcxY'], end: 'Close keyboard', kept: false },
    { name: 'password then Confirm', type: 'password', value: '', open: 'click', keys: ['Show password', 'a', 'b'], typed: ['a', 'ab'], end: 'Confirm', kept: true },
    { name: 'editing a selection then the backdrop', type: 'text', value: 'hello', open: { select: [1, 3] }, keys: ['Backspace', 'Space'], typed: ['hlo', 'h lo'], end: 'Close keyboard backdrop', kept: false },
  ];
  it('types into a kiosk text field and restores the field when dismissed', async () => {
    await studio.navigate(`${ORIGIN}/kiosk/settings/`);
    await waitForPage(studio, '/kiosk/settings/');
    for (const c of cases) {
      const field = await addField(c.type, c.value);
      if (c.open === 'click') await click(field);
      else await studio.run('arguments[0].setSelectionRange(...arguments[1]); arguments[0].focus();', field, c.open.select);
      const opened = await studio.waitFor(async () => {
        const k = await keyboard();
        return k.open && k.mirror?.focused ? k : null;
      }, 5000, `${c.name}: keyboard open with the mirror focused`);
      assert.deepEqual(opened.mirror, { type: c.type, value: c.value, focused: true }, c.name);
      for (const key of c.keys) await click(await panelButton(key));
      const typed = await keyboard();
      assert.equal(typed.field.value, c.typed.at(-1), c.name);
      assert.equal(typed.mirror.value, c.typed.at(-1), c.name);
      assert.ok(typed.mirror.focused, `${c.name}: the keys leave the focus on the mirror`);
      if (c.type === 'password') assert.equal(typed.mirror.type, 'text', `${c.name}: revealed`);
      assert.deepEqual(typed.seen, c.typed, `${c.name}: the page saw each change`);

      await click(await panelButton(c.end));
      const closed = await studio.waitFor(async () => {
        const k = await keyboard();
        return k.open ? null : k;
      }, 5000, `${c.name}: keyboard closed`);
      if (c.kept) {
        assert.equal(closed.field.value, c.typed.at(-1), c.name);
        assert.deepEqual(closed.seen, c.typed, c.name);
      } else {
        assert.equal(closed.field.value, c.value, c.name);
        if (c.open.select) assert.deepEqual(closed.field.selection, c.open.select, `${c.name}: former selection`);
        assert.deepEqual(closed.seen, [...c.typed, c.value], c.name);
      }
      await studio.run('document.activeElement?.blur(); document.getElementById("vk-probe").remove();');
    }
    assert.equal((await pageState(studio)).path, '/kiosk/settings/');
  });
});

// A navigation begun at once stops the first page's loads, its code among them; the page must
// not then load itself again over that navigation. Without the guard most launches here
// ended back on /kiosk/.
describe('a navigation while the first page still fetches its code', { skip: skipWithoutFrontend }, () => {
  test('reaches its page on every launch', async () => {
    for (let launch = 1; launch <= 3; launch++) {
      const studio = await Studio.launch({ binary: APP_TEST, kiosk: true });
      try {
        await capturing(() => studio, async () => {
          await studio.navigate(`${ORIGIN}/kiosk/setup/`);
          await waitForPage(studio, '/kiosk/setup/');
          await sleep(500);
          assert.equal((await pageState(studio)).path, '/kiosk/setup/', `launch ${launch}: stays`);
          if (launch === 1) await studio.screenshot('kiosk-navigation-at-start');
        })({ name: `navigation at start, launch ${launch}` });
      } finally {
        await studio.close();
      }
    }
  });
});
