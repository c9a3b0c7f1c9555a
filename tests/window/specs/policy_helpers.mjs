// What the completed policy of a page must hold, computed from the bundle's source folder
// independently of the program's packer.
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { inlineScripts, listFiles } from '../lib/studio.mjs';

export const BASE_POLICY =
  "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; object-src 'none'; " +
  "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost ws://localhost:* ws://127.0.0.1:* " +
  'http://localhost:* http://127.0.0.1:* https://* wss://*; ' +
  "img-src 'self' asset: http://asset.localhost data: blob: https:; media-src 'self' data: blob:; " +
  "font-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self' 'unsafe-inline' https://www.google.com https://www.gstatic.com; " +
  "frame-src 'self' https://www.google.com; worker-src 'self' blob:;";

export const hashSource = (text) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;

export function directives(policy) {
  const map = new Map();
  for (const part of policy.split(';')) {
    const words = part.trim().split(/\s+/).filter(Boolean);
    if (words.length) map.set(words[0], words.slice(1));
  }
  return map;
}

export function expectedPages(bundleDir) {
  const files = listFiles(bundleDir);
  const globalHashes = files.filter((f) => /\.m?js$/.test(f)).map((f) => hashSource(readFileSync(path.join(bundleDir, f))));
  return files.filter((f) => f.endsWith('.html')).map((page) => {
    const html = readFileSync(path.join(bundleDir, page), 'utf8');
    return { page, hashes: [...globalHashes, ...inlineScripts(html).map(hashSource)], styleNonces: (html.match(/__STUDIO_STYLE_NONCE__/g) || []).length };
  });
}

// Checks one served policy against the fixed one and the page's hashes.
export function checkPolicy(assert, served, expected) {
  const got = directives(served);
  const base = directives(BASE_POLICY);
  assert.deepEqual([...got.keys()], [...base.keys()], `${expected.page}: directives`);
  for (const [name, sources] of base) {
    if (name === 'script-src' || name === 'style-src') continue;
    assert.deepEqual(got.get(name), sources, `${expected.page}: ${name}`);
  }
  const scripts = got.get('script-src');
  assert.deepEqual(scripts.slice(0, base.get('script-src').length), base.get('script-src'), `${expected.page}: script-src base`);
  const added = scripts.slice(base.get('script-src').length);
  assert.deepEqual(added.filter((s) => s.startsWith("'sha256-")), expected.hashes, `${expected.page}: script hashes`);
  const styleNonces = got.get('style-src').filter((s) => s.startsWith("'nonce-"));
  assert.equal(styleNonces.length, expected.styleNonces, `${expected.page}: style nonces`);
}
