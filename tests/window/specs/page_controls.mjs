// Finding, clicking and filling the controls of a page the way an operator does.
import { withTimeout } from '../lib/studio.mjs';

export function pageControls(studio) {
  const bodyText = () => studio.run('return document.body.textContent');
  const waitForText = (text, ms = 30000) => studio.waitFor(async () => (await bodyText()).includes(text), ms, `text "${text}"`);
  const button = (label) => studio.waitFor(() => studio.run(`
    const shown = [...document.querySelectorAll('button')].filter((b) => b.getClientRects().length > 0);
    return shown.find((b) => b.textContent.trim() === arguments[0] || b.getAttribute('aria-label') === arguments[0]) || null`, label),
  10000, `button "${label}"`);
  const click = async (label) => {
    try {
      await withTimeout((await button(label)).click(), 10000, `click ${label}`);
    } catch (error) {
      if (error?.name !== 'ElementClickInterceptedError') throw error;
      await studio.waitFor(() => studio.run('return document.querySelectorAll("[data-notification]").length === 0'), 15000, 'notifications gone');
      await withTimeout((await button(label)).click(), 10000, `click ${label}`);
    }
  };
  const fill = (name, value) => studio.run(`
    const field = document.querySelector('[name="' + arguments[0] + '"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[1]);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return true;`, name, value);
  const toasts = () => studio.run('return [...document.querySelectorAll("[data-notification]")].map((t) => t.textContent.trim())');
  return { bodyText, waitForText, button, click, fill, toasts };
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
