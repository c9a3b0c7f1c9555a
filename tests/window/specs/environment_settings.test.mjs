// The desktop environment settings through the real commands in the product's window: the
// frontend's built-in addresses agree with the core's, a save is read back, and the file is
// owner-only. Only loopback addresses are saved.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { APP, SOURCE_DIR, Studio, capturing, freshHome, withInstalledRuntime } from '../lib/studio.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';

// The frontend's own idea of the production record (frontend/shared/environment.ts).
function frontendProductionRecord() {
  const source = readFileSync(path.join(SOURCE_DIR, 'frontend/shared/environment.ts'), 'utf8');
  const production = source.match(/production:\s*\{\s*graphqlApiUrl:\s*"([^"]+)",\s*studioWebUrl:\s*"([^"]+)",\s*updaterManifestUrl:\s*"([^"]+)"/);
  const host = source.match(/DEVELOPER_HOST\s*=\s*"([^"]+)"/)[1];
  return {
    environment: 'production',
    displayName: 'Production',
    badgeLabel: null,
    customGraphqlApiUrl: `http://${host}:5200/v1/graphql`,
    customStudioWebUrl: `http://${host}:3000`,
    customUpdaterManifestUrl: `http://${host}:3000/latest.json`,
    graphqlApiUrl: production[1],
    studioWebUrl: production[2],
    updaterManifestUrl: production[3],
    teleopLogLevel: 'warning',
  };
}

describe('desktop environment settings in the window', { skip: skipWithoutFrontend }, () => {
  let studio;
  let home;
  before(async () => {
    home = withInstalledRuntime(freshHome());
    studio = await Studio.launch({ binary: APP, home });
    await waitForPage(studio, '/desktop/');
  });
  after(async () => {
    await studio?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));
  const file = () => path.join(home, '.cache/huggingface/lerobot/settings/desktop_environment.json');

  it('reads the defaults the frontend shows without a settings file', async () => {
    const got = await studio.invoke('get_desktop_environment_settings');
    assert.deepEqual(got, { ok: frontendProductionRecord() });
    assert.doesNotMatch(studio.output, /get_desktop_environment_settings not found/);
  });

  it('saves the developer environment as the developer page sends it and reads it back', async () => {
    const input = {
      environment: 'local',
      customGraphqlApiUrl: '127.0.0.1:5200/v1/graphql/',
      customStudioWebUrl: 'http://127.0.0.1:3000/#login',
      customUpdaterManifestUrl: 'HTTP://127.0.0.1:3000/latest.json',
    };
    const saved = await studio.invoke('save_desktop_environment_settings', { settings: input });
    const expected = {
      environment: 'local',
      displayName: 'Developer',
      badgeLabel: 'DEV MODE',
      customGraphqlApiUrl: 'http://127.0.0.1:5200/v1/graphql',
      customStudioWebUrl: 'http://127.0.0.1:3000',
      customUpdaterManifestUrl: 'http://127.0.0.1:3000/latest.json',
      graphqlApiUrl: 'http://127.0.0.1:5200/v1/graphql',
      studioWebUrl: 'http://127.0.0.1:3000',
      updaterManifestUrl: 'http://127.0.0.1:3000/latest.json',
      teleopLogLevel: 'warning',
    };
    assert.deepEqual(saved, { ok: expected });
    assert.deepEqual(await studio.invoke('get_desktop_environment_settings'), { ok: expected });
    assert.equal(statSync(file()).mode & 0o777, 0o600);

    // The log level chosen on the robot page survives a save that leaves it out.
    await studio.invoke('save_desktop_environment_settings', { settings: { environment: 'local', teleopLogLevel: 'debug' } });
    const production = await studio.invoke('save_desktop_environment_settings', { settings: { environment: 'production' } });
    assert.equal(production.ok.teleopLogLevel, 'debug');
    assert.equal(production.ok.customStudioWebUrl, frontendProductionRecord().customStudioWebUrl);
  });

  it('refuses an empty custom address with the core message and keeps the file', async () => {
    const before = readFileSync(file(), 'utf8');
    const refused = await studio.invoke('save_desktop_environment_settings', {
      settings: { environment: 'local', customStudioWebUrl: 'ftp://127.0.0.1' },
    });
    assert.deepEqual(refused, { err: 'URL must use http or https' });
    assert.equal(readFileSync(file(), 'utf8'), before);
  });
});
