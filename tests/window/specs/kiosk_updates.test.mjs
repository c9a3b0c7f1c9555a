// The kiosk setup and update page in the product's window, in kiosk mode against the real core
// and its real update commands: a real git checkout of the application with the library fork as
// submodule, made here, its tag listings on a loopback server, and a fake sudo in place of the
// setup script as administrator. Each state leaves a screenshot among the test artefacts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { APP, ORIGIN, Studio, capturing, freshHome, withTimeout, writeTool } from '../lib/studio.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';
import { pageControls } from './page_controls.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');

// The update checks that every address it fetches from is reached over an authenticated
// transport before it fetches or runs the setup script as administrator; the origins here are
// local folders, so the remotes' and submodules' addresses are told as the code host's.
// Everything else is the real git.
const GIT = `#!/bin/sh
if [ "$1" = remote ] && [ "$2" = get-url ]; then echo "https://git.example.invalid/$(basename "$PWD").git"; exit 0; fi
if [ "$1" = ls-remote ] && [ "$2" = --get-url ]; then echo "https://git.example.invalid/$(basename "$4").git"; exit 0; fi
exec /usr/bin/git "$@"
`;

// Records where and how it ran; prints like the setup script; holds while asked to; fails
// as sudo does without a password when asked to.
const SUDO = `#!/bin/sh
printf '%s\\n' "$PWD $*" >> "$FAKE_DIR/sudo-runs"
if [ -e "$FAKE_DIR/sudo-fail" ]; then echo "sudo: a password is required" >&2; exit 1; fi
echo "setup.py: refreshing the kiosk environment"
while [ -e "$FAKE_DIR/sudo-hold" ]; do sleep 0.1; done
echo "setup.py: done"
`;

// The application's origin with the library fork as submodule (pinned at halvex/0.1.0, with
// halvex/0.2.0 released after), cloned as the kiosk's checkout; then the application moves on
// to kiosk/1.1.0. Returns the commits the tag listings name.
function makeCheckout(root, env) {
  const git = (dir, ...args) => {
    mkdirSync(dir, { recursive: true });
    return execFileSync('git', ['-C', dir, ...args], { env, encoding: 'utf8' }).trim();
  };
  const release = (dir, tag, file = 'VERSION') => {
    writeFileSync(path.join(dir, file), tag);
    git(dir, 'add', '.');
    git(dir, 'commit', '-qm', tag);
    git(dir, 'tag', tag);
    return git(dir, 'rev-parse', 'HEAD');
  };
  const lib = path.join(root, 'lib-origin');
  const app = path.join(root, 'app-origin');
  git(lib, 'init', '-q', '-b', 'main');
  const lib010 = release(lib, 'halvex/0.1.0');
  git(app, 'init', '-q', '-b', 'main');
  mkdirSync(path.join(app, 'setup/kiosk'), { recursive: true });
  writeFileSync(path.join(app, 'setup/kiosk/setup.py'), "print('setup')\n");
  git(app, 'submodule', 'add', '-q', lib, 'modules/lerobot-halvex');
  const app100 = release(app, 'kiosk/1.0.0');
  const lib020 = release(lib, 'halvex/0.2.0');
  git(root, 'clone', '-q', '--recurse-submodules', app, path.join(root, 'project'));
  const app110 = release(app, 'kiosk/1.1.0', 'NEWS');
  return {
    app: [{ name: 'kiosk/1.1.0', commit: { sha: app110 } }, { name: 'kiosk/1.0.0', commit: { sha: app100 } }],
    lib: [{ name: 'halvex/0.2.0', commit: { sha: lib020 } }, { name: 'halvex/0.1.0', commit: { sha: lib010 } }],
  };
}

describe('kiosk updates against the real core', { skip: skipWithoutFrontend }, () => {
  let studio;
  let root;
  let home;
  let tags;
  const fake = () => path.join(root, 'fake');

  before(async () => {
    root = freshHome();
    home = freshHome();
    writeFileSync(path.join(root, 'gitconfig'), '[user]\n\tname = t\n\temail = t@t\n[protocol "file"]\n\tallow = always\n[advice]\n\tdetachedHead = false\n');
    const gitEnv = { GIT_CONFIG_GLOBAL: path.join(root, 'gitconfig'), GIT_CONFIG_NOSYSTEM: '1' };
    const listings = makeCheckout(root, { ...process.env, ...gitEnv });
    tags = http.createServer((req, res) => {
      const body = req.url === '/app-tags' ? listings.app : req.url === '/lib-tags' ? listings.lib : null;
      res.writeHead(body ? 200 : 404, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body ?? {}));
    });
    await new Promise((resolve) => tags.listen(0, '127.0.0.1', resolve));
    const tagsUrl = `http://127.0.0.1:${tags.address().port}`;
    mkdirSync(fake(), { recursive: true });
    writeTool(path.join(root, 'bin/git'), GIT);
    writeTool(path.join(root, 'bin/sudo'), SUDO);
    // No stray host processes of other programs count.
    writeTool(path.join(root, 'bin/pgrep'), '#!/bin/sh\nexit 1\n');
    studio = await Studio.launch({
      binary: APP,
      kiosk: true,
      home,
      env: {
        PATH: `${path.join(root, 'bin')}:${process.env.PATH}`,
        TANDRELL_PROJECT_ROOT: path.join(root, 'project'),
        FAKE_DIR: fake(),
        ...gitEnv,
        TANDRELL_KIOSK_APP_TAGS_URL: `${tagsUrl}/app-tags`,
        TANDRELL_KIOSK_LEROBOT_TAGS_URL: `${tagsUrl}/lib-tags`,
      },
    });
  });
  after(async () => {
    await studio?.close();
    tags?.close();
    for (const dir of [root, home]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));

  const shot = (name) => studio.screenshot(`kiosk-${name}`);
  const { button } = pageControls(() => studio, { enabledOnly: true, names: ['text'] });
  const click = async (label) => withTimeout((await button(label)).click(), 10000, `click ${label}`);

  const sectionText = (action) => studio.run(`return document.querySelector('[data-testid="section-${action}"]').textContent`);
  const sectionButton = (action) => studio.run(`return document.querySelector('[data-testid="section-${action}"] button')`);
  const sudoRuns = () => read(path.join(fake(), 'sudo-runs')).split('\n').filter(Boolean);
  const gitOf = (dir, ...args) => execFileSync('/usr/bin/git', ['-C', path.join(root, dir), ...args], { encoding: 'utf8' }).trim();

  it('shows the setup page with both updates offered', async () => {
    await studio.navigate(`${ORIGIN}/kiosk/setup/`);
    await waitForPage(studio, '/kiosk/setup/');
    assert.equal(await studio.run('return document.querySelector("nav") === null'), true, 'no side navigation on setup');
    await studio.waitFor(async () => /Version 1\.1\.0 is ready to install/.test(await sectionText('app')), 20000, 'the kiosk app update offered');
    assert.match(await sectionText('app'), /Update available.*Installed1\.0\.0Latest1\.1\.0/);
    assert.match(await sectionText('modules'), /Version 0\.2\.0 is ready to install.*Installed0\.1\.0Latest0\.2\.0/);
    await button('Update runtime to 0.2.0');
    await shot('setup-updates-offered');
  });

  it('follows a kiosk app update through its steps to its end', async () => {
    writeFileSync(path.join(fake(), 'sudo-hold'), '');
    await click('Update kiosk app to 1.1.0');
    // The long setup step as administrator: the output streams, the other run waits.
    await studio.waitFor(async () => (await sectionText('app')).includes('setup.py: refreshing the kiosk environment'), 60000, 'the setup script running');
    const running = await sectionText('app');
    assert.match(running, /Updating kiosk app… ~\d+%/);
    const percent = Number(running.match(/~(\d+)%/)[1]);
    assert.ok(percent >= 35 && percent <= 94, `percent ${percent} during the setup step`);
    for (const line of ['$ git fetch', '$ git reset', '$ git submodule update', '$ git fetch lerobot-halvex tags', '$ git checkout latest lerobot-halvex tag', '$ kiosk setup']) {
      assert.ok(running.includes(line), line);
    }
    assert.match(running, /Streaming/);
    assert.match(running, /Update in progress/);
    assert.equal(await (await sectionButton('modules')).isEnabled(), false, 'no second run while one is going');
    await shot('setup-update-running');

    rmSync(path.join(fake(), 'sudo-hold'));
    await studio.waitFor(async () => /Up to date/.test(await sectionText('app')), 60000, 'the kiosk app up to date');
    const done = await sectionText('app');
    assert.match(done, /Your kiosk app is up to date\..*Installed1\.1\.0Latest1\.1\.0/);
    assert.match(done, /kiosk setup completed/);
    assert.doesNotMatch(done, /Streaming/);
    await studio.waitFor(async () => /Your robot runtime is up to date\..*Installed0\.2\.0/.test(await sectionText('modules')), 10000, 'the runtime on its newest release');
    assert.equal(await studio.run('return document.querySelector("[data-testid=setup-error]")'), null);
    assert.deepEqual(sudoRuns(), [`${path.join(root, 'project')} -n python3 setup/kiosk/setup.py --skip-system --no-clean --use-https --skip-submodules`]);
    assert.equal(gitOf('project', 'rev-parse', 'HEAD'), gitOf('app-origin', 'rev-parse', 'HEAD'));
    assert.equal(gitOf('project/modules/lerobot-halvex', 'describe', '--tags'), 'halvex/0.2.0');
    await button('Reinstall kiosk app');
    await shot('setup-update-done');
  });

  it('shows a runtime refresh that fails as administrator as an error', async () => {
    writeFileSync(path.join(fake(), 'sudo-fail'), '');
    await click('Refresh runtime');
    await studio.waitFor(() => studio.run('return document.querySelector("[data-testid=setup-error]")?.textContent || null'), 60000, 'the failure shown')
      .then((text) => assert.equal(text, 'kiosk Python setup failed: sudo: a password is required'));
    await button('Refresh runtime');
    assert.match(await sectionText('modules'), /\$ kiosk Python setup.*sudo: a password is required/);
    assert.equal(sudoRuns().at(-1), `${path.join(root, 'project')} -n python3 setup/kiosk/setup.py --python-only --use-https`);
    // The error sits under the output; the frame's main area is what scrolls.
    await studio.run('const main = document.querySelector("main"); main.style.scrollBehavior = "auto"; main.scrollTop = main.scrollHeight;');
    await shot('setup-refresh-failed');
    rmSync(path.join(fake(), 'sudo-fail'));
  });
});
