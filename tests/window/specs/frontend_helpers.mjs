// Shared pieces of the frontend's window tests: the route table as the frontend declares it,
// what each pre-rendered page shows, and a visit that watches for uncaught errors.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { FIXTURE_BUNDLE_DIR, ORIGIN, SOURCE_DIR, appBundleDir, sleep } from '../lib/studio.mjs';

export const bundleDir = appBundleDir();
// Before the frontend is built the program carries the fixture bundle; these tests need the real one.
export const skipWithoutFrontend = bundleDir === FIXTURE_BUNDLE_DIR ? 'the program carries the fixture bundle (no frontend build)' : false;

export const PAGE_TITLE = 'Halvex Studio - The #1 Hub of Robotics Control';

// The routes of frontend/app/routeTable.ts: path, frame, forward target, not-found flag.
export function routeTable() {
  const source = readFileSync(path.join(SOURCE_DIR, 'frontend/app/routeTable.ts'), 'utf8');
  const table = source.slice(source.indexOf('export const ROUTES'));
  const routes = [];
  for (const m of table.matchAll(/\{\s*path:\s*"([^"]+)",\s*frame:\s*(null|"desktop"|"kiosk")([^}]*)\}/g)) {
    routes.push({
      path: m[1],
      frame: m[2] === 'null' ? null : m[2].slice(1, -1),
      redirectTo: (m[3].match(/redirectTo:\s*"([^"]+)"/) || [])[1],
      notFound: /notFound:\s*true/.test(m[3]),
    });
  }
  assert.ok(routes.length > 10, `route table not understood (${routes.length} routes)`);
  return routes;
}

// Pages whose static shell is blank until the core has answered (or, for the account page, until
// the stored session is read): the heading they then show.
const LIVE_HEADINGS = { '/desktop/setup/': 'Desktop Setup & Updates', '/desktop/account/': 'Welcome back' };
// Pages without a heading: the text they show instead.
const PLAIN_TEXTS = { '/desktop/auth/callback/': 'Finishing sign-in...' };

// The page shows text; the file holds it with HTML's escapes.
function decodeEntities(text) {
  if (text === undefined) return text;
  const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m, e) =>
    e[0] === '#' ? String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : Number(e.slice(1))) : named[e.toLowerCase()] ?? m);
}

// The document title and first heading that the pre-rendered page of a route carries.
export function prerendered(route) {
  const file = route === '/' ? 'index.html' : path.join(route.slice(1), 'index.html');
  const html = readFileSync(path.join(bundleDir, file), 'utf8');
  const title = (html.match(/<title>([^<]*)<\/title>/) || [])[1];
  const heading = (html.match(/<h1\b[^>]*>([^<]*)<\/h1>/) || [])[1];
  if (heading === undefined && PLAIN_TEXTS[route]) return { title: decodeEntities(title), heading: PLAIN_TEXTS[route], plain: true };
  return { title: decodeEntities(title), heading: decodeEntities(heading) ?? LIVE_HEADINGS[route] };
}

export async function pageState(studio) {
  return studio.run(`return {
    path: location.pathname,
    title: document.title,
    headings: [...document.querySelectorAll('h1')].map((h) => h.textContent.trim()),
  }`);
}

// Waits until the window is at `pathname` and shows the heading of the page of route `shows`.
export async function waitForPage(studio, pathname, { shows = pathname, ms = 30000 } = {}) {
  const { heading, plain } = prerendered(shows);
  return studio.waitFor(async () => {
    const state = await pageState(studio);
    return state.path === pathname && (await showsHeading(studio, state, heading, plain)) ? state : null;
  }, ms, `page ${pathname} showing "${heading}"`, { survivesPageLoss: true });
}

// Whether the page shows its heading (or, for a page without one, its text).
async function showsHeading(studio, state, heading, plain) {
  if (!plain) return state.headings.includes(heading);
  return (await studio.run('return document.body.innerText')).includes(heading);
}

// Uncaught errors the web view reports on its console (written to the program's output) or
// that the frontend forwarded to its log.
export function uncaughtErrors(output, log) {
  return [
    ...output.split('\n').filter((line) => /CONSOLE JS ERROR/.test(line)),
    ...log.split('\n').filter((line) => /\] (window\.error|unhandledrejection)\b/.test(line)),
  ];
}

// Loads a route in full and waits until the page `expectPath` shows `heading`; then checks that
// nothing was thrown on the way.
export async function visitRoute(studio, route, { expectPath, heading, title, plain = false }) {
  const outputBefore = studio.output.length;
  const logBefore = studio.frontendLog().length;
  await studio.navigate(`${ORIGIN}${route}`);
  const state = await studio.waitFor(async () => {
    const s = await pageState(studio);
    return s.path === expectPath && (await showsHeading(studio, s, heading, plain)) ? s : null;
  }, 10000, `${route} showing "${heading}" at ${expectPath}`);
  assert.equal(state.title, title, route);
  // Failed commands answer at once; give their handlers a moment to run.
  await sleep(300);
  assert.deepEqual(uncaughtErrors(studio.output.slice(outputBefore), studio.frontendLog().slice(logBefore)), [], route);
  assert.equal((await pageState(studio)).path, expectPath, `${route} stayed`);
}

// Visits the given routes in a program of the given mode; a route lands on its forward target,
// / on the mode's home, every other route on itself.
export async function visitRoutes(studio, { kiosk, routes }) {
  const home = kiosk ? '/kiosk/' : '/desktop/';
  const visited = [];
  for (const route of routes) {
    const expectPath = route.redirectTo ?? (route.path === '/' ? home : route.path);
    const shown = prerendered(expectPath);
    assert.ok(shown.heading, `pre-rendered ${expectPath} has a heading`);
    await visitRoute(studio, route.path, { expectPath, heading: shown.heading, title: shown.title, plain: shown.plain });
    if (route.redirectTo) {
      // The page forwarded in place; its static page's refresh (meant for a window without
      // scripts) must not load the target again once its time has passed.
      await sleep(1500);
      const document = await studio.run(`return [location.pathname, performance.getEntriesByType('navigation')[0].name]`);
      assert.deepEqual(document, [expectPath, `${ORIGIN}${route.path}`], `${route.path} forwarded without a second load`);
    }
    visited.push(route.path);
  }
  return visited;
}
