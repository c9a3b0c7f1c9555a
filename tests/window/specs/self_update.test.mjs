// The application's self-update in the real window against a loopback release manifest: the
// offer read from the environment's manifest address, a release signed with the test's own
// minisign key installed over a file of the test's and started by the restart, and a badly
// signed release refused with the file left as it was.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { APP_TEST, Studio, capturing, isRunning } from '../lib/studio.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { loopbackServer } from './page_controls.mjs';

// A minisign key pair made here: the public key file's Base64 (the build setting's form) and
// a signer giving a signature file's Base64 (the manifest's form), pre-hashed with BLAKE2b-512.
function minisignKeyPair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const keyId = crypto.randomBytes(8);
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const keyLine = Buffer.concat([Buffer.from('Ed'), keyId, raw]).toString('base64');
  const setting = Buffer.from(`untrusted comment: minisign public key test\n${keyLine}\n`).toString('base64');
  const sign = (data, comment = 'timestamp:1765800000\tfile:halvex-studio.AppImage') => {
    const digest = crypto.createHash('blake2b512').update(data).digest();
    const signature = crypto.sign(null, digest, privateKey);
    const line = Buffer.concat([Buffer.from('ED'), keyId, signature]).toString('base64');
    const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(comment)]), privateKey).toString('base64');
    return Buffer.from(`untrusted comment: signature from minisign secret key\n${line}\ntrusted comment: ${comment}\n${global}\n`).toString('base64');
  };
  return { setting, sign };
}

const PLATFORM = `linux-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}`;

describe('application self-update against a loopback manifest', { skip: skipWithoutFrontend }, () => {
  let studio;
  let cdn;
  let work;
  let target;
  let marker;
  let manifest;
  const key = minisignKeyPair();
  // The "release": a program that, started by the restart, notes its arguments and ends.
  const release = () => `#!/bin/sh\necho "new release started $*" > "${marker}"\n`;
  const old = '#!/bin/sh\necho old release\n';

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'studio-update-'));
    target = path.join(work, 'halvex-studio');
    marker = path.join(work, 'started');
    writeFileSync(target, old);
    chmodSync(target, 0o755);
    cdn = await loopbackServer(http, {
      'GET /updater/latest.json': () => ({ body: JSON.stringify(manifest) }),
      'GET /updater/halvex-studio/HalvexStudio_0.1.5_amd64.AppImage': () => ({ type: 'application/octet-stream', body: release() }),
    });
    studio = await Studio.launch({
      binary: APP_TEST,
      env: { STUDIO_TEST_UPDATER_PUBKEY: key.setting, STUDIO_TEST_UPDATE_TARGET: target, STUDIO_TEST_DIALOG_ANSWER: 'ok' },
    });
    const saved = await studio.invoke('save_desktop_environment_settings', {
      settings: { environment: 'local', customUpdaterManifestUrl: `${cdn.origin}/updater/latest.json` },
    });
    assert.equal(saved.ok?.updaterManifestUrl, `${cdn.origin}/updater/latest.json`);
  });
  after(async () => {
    await studio?.close();
    await cdn?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));
  const offer = (signature) => {
    manifest = {
      version: '0.1.5',
      date: '2026-12-01T00:00:00Z',
      force: false,
      notes: 'Faster start.',
      platforms: { [PLATFORM]: { url: `${cdn.origin}/updater/halvex-studio/HalvexStudio_0.1.5_amd64.AppImage`, signature } },
    };
  };
  // Check, then download and install, collecting the progress the page receives.
  const install = () => studio.page(`
    const shell = window.__STUDIO__;
    const release = await shell.invoke('plugin:updater|check');
    if (!release) return { release };
    const events = [];
    const channel = 'updater://download-progress/test';
    const stop = await shell.listen(channel, (e) => events.push(e.event));
    try {
      await shell.invoke('plugin:updater|download_and_install', { version: release.version, channel });
      return { release, events, installed: true };
    } catch (error) {
      return { release, events, error };
    } finally {
      stop();
    }`);

  it('offers the loopback manifest\'s release and refuses it when badly signed', async () => {
    offer(key.sign('#!/bin/sh\necho something else\n'));
    const { ok } = await install();
    assert.equal(ok.release.version, '0.1.5');
    assert.equal(ok.release.currentVersion, '0.1.4');
    assert.equal(ok.release.body, 'Faster start.');
    assert.equal(ok.error, 'The update 0.1.5 was not installed: The update signature does not match the downloaded file.');
    assert.equal(readFileSync(target, 'utf8'), old);
    assert.deepEqual(ok.events.slice(-1), ['Finished']);
    await studio.screenshot('update-badly-signed-refused');
  });

  it('refuses an unsigned release before downloading it', async () => {
    offer('');
    const downloads = cdn.requests.filter((r) => r.path.endsWith('.AppImage')).length;
    const { ok } = await install();
    assert.equal(ok.error, 'The update 0.1.5 is not signed, so it was not installed.');
    assert.equal(cdn.requests.filter((r) => r.path.endsWith('.AppImage')).length, downloads);
    assert.equal(readFileSync(target, 'utf8'), old);
  });

  it('installs a release signed with the trusted key and starts it on restart', async () => {
    offer(key.sign(release()));
    const { ok } = await install();
    assert.equal(ok.installed, true, JSON.stringify(ok));
    assert.equal(ok.events[0], 'Started');
    assert.ok(ok.events.includes('Progress'));
    assert.equal(ok.events.at(-1), 'Finished');
    assert.equal(readFileSync(target, 'utf8'), release());
    await studio.screenshot('update-installed');
    const pid = studio.appPid();
    studio.invoke('plugin:process|restart').catch(() => {});
    await studio.waitFor(() => existsSync(marker), 10000, 'the installed release started');
    assert.match(readFileSync(marker, 'utf8'), /^new release started/);
    await studio.waitFor(() => !isRunning(pid), 10000, 'the old program ended');
  });
});
