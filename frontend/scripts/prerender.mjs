// Writes one pre-rendered page per route into dist/, from the client build's index.html and
// the server build of the same components. Fails the build if a page would carry an inline
// script: the shell lists the pages' scripts by hash in its content security policy.
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const dist = path.join(root, "dist");
const ssrDist = path.join(root, "dist-ssr");

const NOT_FOUND_TITLE = "404: This page could not be found.";
const ROOT_PLACEHOLDER = '<div id="root" data-route="/"><!--app--></div>';
const HEAD_PLACEHOLDER = "<!--head-extra-->";

function escapeAttribute(text) {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

function pageFor(template, route, markupRoute = route) {
  if (!template.includes(ROOT_PLACEHOLDER) || !template.includes(HEAD_PLACEHOLDER)) {
    throw new Error("dist/index.html lacks the root or head placeholder");
  }
  let head = "";
  if (route.notFound) head += '<meta name="robots" content="noindex" />';
  // Only without scripts: the app forwards at once, and a refresh still pending then would load
  // the target again in full, after the user may have moved on.
  if (route.redirectTo) head += `<noscript><meta http-equiv="refresh" content="1;url=${escapeAttribute(route.redirectTo)}" /></noscript>`;
  let page = template
    .replace(HEAD_PLACEHOLDER, head)
    .replace(ROOT_PLACEHOLDER, () => `<div id="root" data-route="${escapeAttribute(markupRoute.path)}">${markupRoute.html}</div>`);
  if (route.notFound) page = page.replace(/<title>[^<]*<\/title>/, `<title>${NOT_FOUND_TITLE}</title>`);
  return page;
}

function assertNoInlineScripts(file, html) {
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    const [, attributes, body] = match;
    if (!/\bsrc=/.test(attributes) || body.trim() !== "") {
      throw new Error(`${file} would carry an inline script: ${match[0].slice(0, 120)}`);
    }
  }
}

async function writePage(relative, html) {
  assertNoInlineScripts(relative, html);
  const file = path.join(dist, relative);
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, html);
}

const template = await readFile(path.join(dist, "index.html"), "utf8");
const { renderAllRoutes } = await import(pathToFileURL(path.join(ssrDist, "entry-server.js")).href);
const rendered = await renderAllRoutes();

const notFound = rendered.find((route) => route.path === "/_not-found/");
if (!notFound) throw new Error("no not-found route was rendered");
// The three not-found pages are the same file, so any of them can answer an unknown path.
const notFoundPage = pageFor(template, notFound);

for (const route of rendered) {
  const relative = route.path === "/" ? "index.html" : path.join(route.path.slice(1), "index.html");
  await writePage(relative, route.notFound ? notFoundPage : pageFor(template, route));
}
await writePage("404.html", notFoundPage);
await rm(ssrDist, { recursive: true, force: true });

console.log(`pre-rendered ${rendered.length} routes and 404.html`);
