// Finding, clicking and filling the controls of a page the way an operator does.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { ORIGIN, withTimeout } from '../lib/studio.mjs';

// `studio` is the Studio, or a function giving the current one for specs that launch it later.
// Which shown buttons a label names:
//   enabledOnly  a disabled button does not count;
//   names        what the label is compared with: 'text' (the trimmed text) or an attribute;
//   selector     the elements that are buttons;
//   prefixed     selectors of buttons the label also names by the start of their text, tried in
//                order once no button matches it whole.
// `button(label, { prefix, within })` also takes any button by the start of its text (`prefix`),
// and looks only inside the element an expression of the page gives (`within`).
export function pageControls(studio, { enabledOnly = false, names = ['text', 'aria-label'], selector = 'button', prefixed = [], shownText = false } = {}) {
  const current = typeof studio === 'function' ? studio : () => studio;
  const run = (script, ...args) => current().run(script, ...args);
  const waitFor = (check, ms, what) => current().waitFor(check, ms, what);
  // innerText leaves out what is hidden; textContent keeps it.
  const bodyText = () => run(`return document.body.${shownText ? 'innerText' : 'textContent'}`);
  const waitForText = (text, ms = 30000) => waitFor(async () => (await bodyText()).includes(text), ms, `text "${text}"`);
  const button = (label, { prefix = false, within = 'document' } = {}) => waitFor(() => run(`
    const [label, selector, enabledOnly, names, prefixed] = arguments;
    const shown = [...${within}.querySelectorAll(selector)].filter((b) => b.getClientRects().length > 0 && !(enabledOnly && b.disabled));
    const named = (b) => names.some((n) => (n === 'text' ? b.textContent.trim() : b.getAttribute(n)) === label);
    const begun = (css) => shown.find((b) => b.matches(css) && b.textContent.trim().startsWith(label));
    return shown.find(named) || prefixed.map(begun).find(Boolean) || null;`, label, selector, enabledOnly, names, prefix ? [...prefixed, '*'] : prefixed),
  20000, `button "${label}"`);
  const toasts = () => run('return [...document.querySelectorAll("[data-notification]")].map((t) => t.textContent.trim())');
  const toastsGone = () => waitFor(() => run('return document.querySelectorAll("[data-notification]").length === 0'), 20000, 'notifications gone');
  // Clicks what `find` gives; a notification over it takes the click, so once the notifications
  // have gone it is found and clicked again. A button the page drew anew between finding and
  // clicking (a panel that re-renders as fresh state arrives) is found again, as a finger's tap
  // would land on the new one.
  const clickOn = async (find, what) => {
    for (let attempt = 1; ; attempt += 1) {
      try {
        await withTimeout((await find()).click(), 10000, `click ${what}`);
        return;
      } catch (error) {
        if (error?.name === 'ElementClickInterceptedError' && attempt < 5) await toastsGone();
        else if (error?.name !== 'StaleElementReferenceError' || attempt >= 5) throw error;
      }
    }
  };
  const click = (label, options) => clickOn(() => button(label, options), label);
  // Sets a field the way typing does, so the page's change handlers run.
  const fill = (name, value) => run(`
    const field = document.querySelector('[name="' + arguments[0] + '"]');
    const proto = field instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, arguments[1]);
    field.dispatchEvent(new Event(field instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
    return true;`, name, value);
  const badge = (title) => run(`return document.querySelector('[data-testid="${title}-badge"]')?.textContent ?? null`);
  return { bodyText, waitForText, button, click, clickOn, fill, badge, toasts, toastsGone };
}

// In the page: taps `start` (none: the stop shows already), waits for `stop` to show enabled
// (with `shownWith`, also for that element to read that text), then taps it `delay` ms later, no
// sooner than `notBefore` ms after the start tap. Gives {ok} with when each happened and every
// text the button showed after the stop tap, or {err}.
const TAP_STOP_AFTER = `
  const [startLabel, stopLabel, delay, notBefore, shownWith] = arguments;
  const find = (label) => [...document.querySelectorAll('button')].find((b) => !b.disabled && b.textContent.trim() === label);
  const start = startLabel ? find(startLabel) : null;
  if (startLabel && !start) throw new Error('no ' + startLabel);
  const startedAt = Date.now();
  const shown = () => find(stopLabel) && (!shownWith || document.querySelector(shownWith.selector)?.textContent === shownWith.text);
  const shownAt = await new Promise((resolve) => {
    if (!startLabel && shown()) return resolve(Date.now());
    const observer = new MutationObserver(() => {
      if (!shown()) return;
      observer.disconnect();
      resolve(Date.now());
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    start?.click();
  });
  const at = Math.max(shownAt + delay, startedAt + notBefore);
  await new Promise((resolve) => setTimeout(resolve, Math.max(0, at - Date.now())));
  const stop = find(stopLabel);
  if (!stop) throw new Error(stopLabel + ' went before its tap');
  const labels = [];
  const watch = new MutationObserver(() => {
    const text = stop.textContent.trim();
    if (labels.at(-1) !== text) labels.push(text);
  });
  watch.observe(stop, { subtree: true, childList: true, characterData: true });
  const tappedAt = Date.now();
  stop.click();
  await new Promise((resolve) => setTimeout(resolve, 1500));
  watch.disconnect();
  return { sinceStart: tappedAt - startedAt, sinceShown: tappedAt - shownAt, label: labels[0] ?? stop.textContent.trim(), labels };`;

export function tapStopSoonAfterItShows(studio, start, stop, { delay = 300, notBefore = 0, shownWith = null } = {}) {
  return studio.page(TAP_STOP_AFTER, start, stop, delay, notBefore, shownWith);
}

// A loopback HTTP server whose routes are functions of (request, body) → {status, type, headers, body}.
export async function loopbackServer(http, routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body });
      const route = routes[`${req.method} ${url.pathname}`];
      const answer = route ? route({ url, body }) : { status: 404, body: 'not found' };
      res.writeHead(answer.status ?? 200, { 'Content-Type': answer.type ?? 'application/json', ...answer.headers });
      res.end(answer.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

const readText = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');

// The datagrams a fake kiosk robot's bridge got so far, in order.
export const bridgePackets = (fake) => () => readText(path.join(fake, 'packets')).split('\n').filter(Boolean).map((l) => JSON.parse(l));

// The kiosk robot page with the host and manual control started by taps; given the bridge's
// `packets`, N latched too, until "w" reaches the bridge. `ms` bounds each step after the first.
export async function startKioskManualDrive(studio, { badge, click }, { packets = null, ms = 30000 } = {}) {
  await studio.navigate(`${ORIGIN}/kiosk/robot/`);
  await studio.waitFor(async () => (await badge('Robot Control')) === 'Stopped', 30000, 'robot control shown stopped');
  await click('Start Robot');
  await studio.waitFor(async () => (await badge('Robot Control')) === 'Running', ms, 'running badge');
  await click('Start Manual Control');
  await studio.waitFor(async () => (await badge('manual-control')) === 'Ready', ms, 'manual control ready');
  if (!packets) return;
  await click('N');
  await studio.waitFor(() => packets().filter((p) => p.pressed_keys.join() === 'w').length >= 2, ms, '"w" held at the bridge');
}

// A desktop robot's teleoperation started from its page (its uv the fake `fake`), "w" held from
// the driver's keyboard until the key-state file has it. Returns that file and the page's `click`.
export async function startDesktopTeleopHoldingW(studio, fake) {
  const template = (await studio.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' })).ok;
  const robotId = (await studio.invoke('add_owned_robot', { request: { robot_id: template.id, nickname: 'arm' } })).ok.id;
  await studio.invoke('write_remote_config', { nickname: 'arm', config: { remote_ip: '127.0.0.5', remote_port: '22', left_arm_port: '', right_arm_port: '', keyboard: 'keyboard', fps: 30, display_data: false, record_rollout_data: true } });
  await studio.navigate(`${ORIGIN}/desktop/robot/?id=${robotId}`);
  const { click } = pageControls(studio, { enabledOnly: true, names: ['text'] });
  await click('Start Control');
  await studio.waitFor(() => studio.run('return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Stop Control")'), 30000, 'teleoperation running');
  const [args] = fake.runsOf('lerobot-teleoperate');
  const keyFile = args.find((a) => a.startsWith('--teleop_keyboard.input_state_path=')).split('=').slice(1).join('=');
  await withTimeout(studio.wd.actions({ async: true }).keyDown('w').perform(), 10000, 'key w down');
  await studio.waitFor(() => readText(keyFile) === '["w"]', 30000, `"w" in the key-state file (reads ${readText(keyFile)})`);
  return { keyFile, click };
}
