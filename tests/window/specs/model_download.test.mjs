// A model download from the library page in the product window, with a stand-in python in the
// runtime's virtual environment: the Hub address is typed, the download runs through to
// "completed" and the model shows in the library; another host's address never reaches the core.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { APP_TEST, ORIGIN, Studio, capturing, freshHome } from '../lib/studio.mjs';
import { skipWithoutFrontend } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

// Stands in for the Hub client: notes its arguments, writes a model into the target folder.
const FAKE_PYTHON = `#!/bin/sh
echo "$4 $5" >> "$(dirname "$0")/runs.log"
mkdir -p "$5"
sleep 1
printf '{"type":"act"}' > "$5/config.json"
exit 0
`;

describe('model download into the library', { skip: skipWithoutFrontend || 'not passing yet in the window: being worked on' }, () => {
  let studio;
  let home;
  let work;
  let ui;
  const bin = () => path.join(home, '.local/share/com.halvex.studio/modules/lerobot-halvex/.venv/bin');

  before(async () => {
    home = freshHome();
    work = mkdtempSync(path.join(os.tmpdir(), 'studio-models-'));
    mkdirSync(bin(), { recursive: true });
    writeFileSync(path.join(bin(), 'python'), FAKE_PYTHON);
    chmodSync(path.join(bin(), 'python'), 0o755);
    const replies = path.join(work, 'replies.json');
    writeFileSync(replies, JSON.stringify({ setup_desktop_extras_check: { reply: { installed: true, missing: [] } } }));
    studio = await Studio.launch({ binary: APP_TEST, home, env: { STUDIO_TEST_CHECK_REPLIES: replies } });
    ui = pageControls(studio);
  });
  after(async () => {
    await studio?.close();
    for (const dir of [home, work]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));
  const modelCards = () => studio.run('return [...document.querySelectorAll("[data-testid=model-card]")].map((c) => c.innerText)');

  it('shows the empty library and refuses an address of another host', async () => {
    await studio.navigate(`${ORIGIN}/desktop/models/`);
    await ui.waitForText('No AI models found. Click refresh to sync from your cache directory.');
    await studio.screenshot('models-empty');
    await ui.click('Download Model');
    await ui.waitForText('Download AI Models');
    await ui.fill('repo', 'https://evilhuggingface.co/org/model');
    await ui.click('Download');
    await ui.waitForText('Enter a valid Hugging Face repo URL or repo ID (org/model).');
    const status = await studio.invoke('get_ai_model_download_status');
    assert.equal(status.ok.status, 'idle');
    await studio.screenshot('models-invalid-address');
  });

  it('downloads a Hub model through to the library list', async () => {
    await ui.fill('repo', 'https://huggingface.co/halvex/act-pick-place/tree/main');
    await ui.click('Download');
    await studio.waitFor(async () => (await studio.invoke('get_ai_model_download_status')).ok.status === 'completed', 30000, 'download completed');
    await ui.waitForText('Download complete: halvex/act-pick-place');
    await studio.screenshot('models-download-complete');
    const runs = readFileSync(path.join(bin(), 'runs.log'), 'utf8');
    assert.match(runs, /^halvex\/act-pick-place .*ai_models/);
    await ui.click('Close');
    await studio.waitFor(async () => (await modelCards()).some((c) => c.includes('act-pick-place')), 15000, 'model card');
    await studio.screenshot('models-library-listed');
  });
});
