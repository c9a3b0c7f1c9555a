// Sign-in on the account page in the product window against a loopback web studio: e-mail and
// password through the core's login relay, and social sign-in in its child window, where a
// callback without this attempt's state value is refused, a sign-in the studio ends with a
// redirect to the callback address completes, and a window closed without a result lets the
// button go.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { rmSync } from 'node:fs';
import { APP, ORIGIN, Studio, capturing, freshHome, withInstalledRuntime } from '../lib/studio.mjs';
import { skipWithoutFrontend, waitForPage } from './frontend_helpers.mjs';
import { loopbackServer, pageControls } from './page_controls.mjs';

describe('account sign-in against a loopback studio', { skip: skipWithoutFrontend }, () => {
  let studio;
  let studioWeb;
  let ui;
  let home;
  // What the fake studio's social sign-in does with the window: honour the redirect address
  // from a script or with a 302 answer, send it to the callback with a result of its own
  // making, or keep it on a page of its own until the user closes the window.
  let socialMode = 'honest';

  before(async () => {
    studioWeb = await loopbackServer(http, {
      'POST /api/relay-auth/login': ({ body }) => {
        const { email, password } = JSON.parse(body);
        if (password !== 'correct horse')
          return { status: 400, body: JSON.stringify({ error: { message: 'bad password', code: 'INVALID_CREDENTIALS' } }) };
        return { body: JSON.stringify({ account: { id: 'acc-mail-1', email, role: 'owner', profile: { name: 'Op Erator', handle: 'operator' } } }) };
      },
      'GET /api/v1/auth/google': ({ url }) => {
        const redirect = url.searchParams.get('redirect_uri');
        const result = 'status=success&provider=google&accountId=acc-google-7&email=op%40example.com';
        const honest = `${redirect}${redirect.includes('?') ? '&' : '?'}${result}`;
        if (socialMode === 'redirect') return { status: 302, type: 'text/plain', headers: { Location: honest }, body: '' };
        if (socialMode === 'stay') return { type: 'text/html', body: '<!doctype html><title>Studio</title><p>Choose an account</p>' };
        const target = socialMode === 'honest' ? honest : `${ORIGIN}/desktop/auth/callback/?${result.replace('acc-google-7', 'acc-forged')}`;
        return { type: 'text/html', body: `<!doctype html><title>Studio</title><p>Signing in...</p><script>setTimeout(() => location.replace(${JSON.stringify(target)}), 300)</script>` };
      },
    });
    // An operator whose runtime is set up. The start page moves the window once its checks
    // answer, so a page opened before that would be left for the setup page.
    home = withInstalledRuntime(freshHome());
    studio = await Studio.launch({ binary: APP, home });
    await waitForPage(studio, '/desktop/', { ms: 30000 });
    ui = pageControls(studio);
    const saved = await studio.invoke('save_desktop_environment_settings', {
      settings: { environment: 'local', customStudioWebUrl: studioWeb.origin, customGraphqlApiUrl: `${studioWeb.origin}/v1/graphql` },
    });
    assert.equal(saved.ok?.studioWebUrl, studioWeb.origin);
  });
  after(async () => {
    await studio?.close();
    await studioWeb?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });
  const it = (name, body) => test(name, capturing(() => studio, body));
  // The account card's text while signed in, else null.
  const session = () => studio.run(`
    const card = document.querySelector('[data-testid="account-card"]');
    return card ? card.innerText : null;`);
  const windows = async () => (await studio.invoke('plugin:window|get_all_windows')).ok;

  it('shows the callback page opened without a result inside the frame, waiting, with nothing to scroll', async () => {
    await studio.navigate(`${ORIGIN}/desktop/auth/callback/`);
    await ui.waitForText('Finishing sign-in...');
    // The frame's scrolling area under the header bar holds the page whole, and so does the window.
    const overflow = await studio.run(`const main = document.querySelector('main');
      return { frame: main.scrollHeight - main.clientHeight, window: document.documentElement.scrollHeight - innerHeight };`);
    assert.deepEqual(overflow, { frame: 0, window: 0 });
    await studio.screenshot('account-callback-waiting');
    assert.equal(await studio.run('return localStorage.getItem("desktop-oauth-result")'), null);
  });

  it('signs in with e-mail through the relay, shows the studio error table, and signs out', async () => {
    await studio.navigate(`${ORIGIN}/desktop/account/`);
    await ui.waitForText('Welcome back');
    await studio.screenshot('account-signed-out');
    await ui.fill('email', ' op@example.com ');
    await ui.fill('password', 'wrong');
    await ui.click('Sign in');
    await ui.waitForText('Invalid email or password.');
    await studio.screenshot('account-login-error');
    assert.equal(await session(), null);

    await ui.fill('password', 'correct horse');
    await ui.click('Sign in');
    await studio.waitFor(session, 15000, 'account card');
    const card = await session();
    assert.match(card, /Email & Password/);
    assert.match(card, /acc-mail-1/);
    assert.match(card, /Op Erator/);
    const relayed = studioWeb.requests.filter((r) => r.path === '/api/relay-auth/login').map((r) => JSON.parse(r.body));
    assert.deepEqual({ ...relayed.at(-1), intent: null }, { email: 'op@example.com', password: 'correct horse', provider: 0, intent: null });
    await studio.screenshot('account-signed-in-email');
    // Neither the typed password nor the rejected one reaches the logs.
    assert.doesNotMatch(studio.frontendLog(), /correct horse|"password":"wrong"/);
    assert.match(studio.frontendLog(), /studio credentials login failed/);

    await ui.click('Sign Out');
    await ui.waitForText('Welcome back');
  });

  it('refuses a callback that does not carry the attempt\'s state value', async () => {
    socialMode = 'forged';
    await ui.click('Continue with Google');
    await studio.waitFor(async () => (await windows()).includes('desktop-oauth-google'), 10000, 'sign-in window');
    await ui.waitForText('Redirecting...');
    await studio.screenshot('account-social-pending');
    // The callback page hides and closes its window; the forged result is not taken.
    await studio.waitFor(async () => !(await windows()).includes('desktop-oauth-google'), 20000, 'sign-in window closed');
    // Refused once it came, by whichever way, and its stored copy gone.
    await studio.waitFor(() => /does not belong to this sign-in attempt/.test(studio.frontendLog()), 20000, 'the refusal in the log');
    await studio.waitFor(async () => (await studio.run('return localStorage.getItem("desktop-oauth-result")')) === null,
      20000, 'the stored result removed');
    assert.equal(await session(), null);
    await ui.waitForText('Continue with Google');
    await studio.screenshot('account-social-forged-refused');
  });

  // The hand-over takes a new window, two pages in it and the result's way back, each of them
  // slow on a loaded machine: every step has a bound of its own, and a stall names its step.
  const signInThroughTheWindow = async (how) => {
    await ui.click('Continue with Google');
    await studio.waitFor(async () => (await session()) || (await windows()).includes('desktop-oauth-google'), 30000,
      `the sign-in window (${how})`);
    await studio.waitFor(async () => !(await windows()).includes('desktop-oauth-google'), 30000,
      `the sign-in window closed by the callback page (${how})`);
    await studio.waitFor(session, 30000, `the account card after the sign-in (${how})`);
  };

  it('signs in with Google through the child window and the callback page', async () => {
    socialMode = 'honest';
    await signInThroughTheWindow('the studio sends the window to the callback page');
    const card = await session();
    assert.match(card, /Google/);
    assert.match(card, /acc-google-7/);
    assert.match(card, /op@example\.com/);
    const start = studioWeb.requests.filter((r) => r.path === '/api/v1/auth/google').at(-1);
    assert.match(start.query.redirect_uri, /^halvex:\/\/localhost\/desktop\/auth\/callback\/\?state=[0-9a-f]{32}$/);
    assert.equal(start.query.state, start.query.redirect_uri.split('state=')[1]);
    await studio.screenshot('account-signed-in-google');
  });

  // The button's text while no attempt is under way.
  const socialButtonIdle = () => studio.waitFor(async () => {
    const text = await ui.bodyText();
    return text.includes('Continue with Google') && !text.includes('Redirecting...');
  }, 30000, 'the Google button idle again');

  it('signs in when the studio ends the sign-in with a redirect to the callback address', async () => {
    await ui.click('Sign Out');
    await ui.waitForText('Welcome back');
    socialMode = 'redirect';
    await signInThroughTheWindow('the studio answers with a redirect to the callback address');
    const card = await session();
    assert.match(card, /acc-google-7/);
    assert.match(card, /op@example\.com/);
    await studio.screenshot('account-signed-in-by-redirect');
  });

  it('lets the button go when the user closes the sign-in window without a result', async () => {
    if (await session()) await ui.click('Sign Out');
    await ui.waitForText('Welcome back');
    socialMode = 'stay';
    await ui.click('Continue with Google');
    await studio.waitFor(async () => (await windows()).includes('desktop-oauth-google'), 10000, 'sign-in window');
    await ui.waitForText('Redirecting...');
    // As the window's close button does: through the close request of that window.
    assert.equal((await studio.invoke('plugin:window|close', { label: 'desktop-oauth-google' })).err, undefined);
    await studio.waitFor(async () => !(await windows()).includes('desktop-oauth-google'), 10000, 'sign-in window closed');
    await socialButtonIdle();
    assert.equal(await session(), null);
    await studio.screenshot('account-social-closed-without-result');
  });
});
