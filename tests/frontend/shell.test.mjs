// The shell in headless Chromium against the real `quelt-client --serve`.
// Tests whose endpoints are not served yet skip and say which one is missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startClient, startBrowser, stubApi, configAnswer, needEndpoints, startSim } from './harness.mjs';

let client;
let browser;

before(async () => {
  client = await startClient();
  browser = await startBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (client) await client.stop();
});

// A page with the API calls it makes.
async function openPage(url) {
  const page = await browser.page();
  // Each test starts with no stored language or theme; a reload keeps them.
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('quelt.test.fresh')) {
      localStorage.clear();
      sessionStorage.setItem('quelt.test.fresh', '1');
    }
  });
  const apiCalls = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/') || u.pathname.startsWith('/ws')) apiCalls.push(`${r.method()} ${u.pathname}`);
  });
  if (url) await page.goto(url);
  return { page, apiCalls };
}

const bannerText = (page) => page.locator('#banner-text').textContent();

test('without a token: only the token banner, and no request at all', async () => {
  const { page, apiCalls } = await openPage(client.origin + '/');
  await page.waitForSelector('#banner:not([hidden])');
  assert.equal(await bannerText(page), 'Session token missing: restart the application.');
  assert.equal(await page.getAttribute('#banner', 'data-kind'), 'error');
  await page.waitForTimeout(2200); // two poll periods
  assert.deepEqual(apiCalls, []);
  assert.deepEqual(page.__errors || [], []);
  await page.close();
});

test('with a token every API call carries it as a bearer token', async () => {
  const { page } = await openPage();
  const seen = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) seen.push(r.headers()['authorization']);
  });
  await page.goto(client.url);
  await page.waitForTimeout(1500);
  assert.ok(seen.length >= 2, 'config, features and status were asked');
  for (const h of seen) assert.equal(h, 'Bearer ' + client.token);
  assert.deepEqual(page.__errors || [], []);
  await page.close();
});

test('hub, views and Escape walk back', async () => {
  const { page } = await openPage();
  await stubApi(page, {
    'GET /api/config': () => ({ json: configAnswer() }),
    'GET /api/features': () => ({ json: { vpn: true, phone: true, known: true } }),
    'GET /api/status': () => ({ json: { state: 'disconnected', windowVisible: true } }),
    'GET /api/sso': () => ({ json: { signedIn: false } }),
  });
  await page.goto(client.url);
  const vpnTile = page.locator('[data-tile="vpn"]');
  await page.waitForSelector('[data-tile="vpn"][aria-disabled="false"]');
  assert.equal(await page.getAttribute('[data-tile="contacts"]', 'aria-disabled'), 'true');

  // A disabled tile does nothing.
  await page.click('[data-tile="contacts"]', { force: true });
  assert.equal(await page.getAttribute('body', 'data-view'), 'home');

  await vpnTile.click();
  assert.equal(await page.getAttribute('body', 'data-view'), 'vpn');
  assert.ok(await page.isVisible('#ring'));
  assert.ok(!(await page.isVisible('#tiles')), 'one view at a time');

  // Settings from the VPN view; Escape returns to the VPN view, then the hub.
  await page.click('#btn-settings');
  assert.equal(await page.getAttribute('body', 'data-view'), 'settings');
  await page.fill('#cfg-password', 'typed');
  await page.keyboard.press('Escape');
  assert.equal(await page.getAttribute('body', 'data-view'), 'vpn');
  assert.equal(await page.inputValue('#cfg-password'), '', 'leaving Settings forgets the typed password');
  await page.keyboard.press('Escape');
  assert.equal(await page.getAttribute('body', 'data-view'), 'home');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.tile), 'vpn', 'focus returns to the tile');
  await page.keyboard.press('Escape');
  assert.equal(await page.getAttribute('body', 'data-view'), 'home');

  // The home button, and keyboard use of a tile.
  await vpnTile.focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('body', 'data-view'), 'vpn');
  await page.click('#btn-home');
  assert.equal(await page.getAttribute('body', 'data-view'), 'home');
  assert.deepEqual(page.__errors || [], []);
  await page.close();
});

test('language and theme switch and persist across a reload', async () => {
  // A configured account: the first-start set-up offer is not the subject here.
  const { page } = await openPage();
  await stubApi(page, {
    'GET /api/config': () => ({ json: configAnswer() }),
    'GET /api/features': () => ({ json: { vpn: true, phone: true, known: true } }),
  });
  await page.goto(client.url);
  await page.waitForSelector('.hub-title');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark', 'auto follows the dark system scheme');
  assert.equal(await page.textContent('.hub-title'), 'Your workspace');

  await page.click('#lang-it');
  assert.equal(await page.getAttribute('html', 'lang'), 'it');
  assert.equal(await page.textContent('.hub-title'), 'Il tuo spazio di lavoro');
  assert.equal(await page.getAttribute('#btn-settings', 'aria-label'), 'Impostazioni');
  assert.equal(await page.getAttribute('#lang-it', 'aria-pressed'), 'true');

  await page.click('#btn-theme'); // auto -> light
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.getAttribute('#btn-theme', 'aria-label'), 'Tema: Chiaro');
  const bgLight = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);

  await page.reload();
  await page.waitForSelector('.hub-title');
  assert.equal(await page.getAttribute('html', 'lang'), 'it');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.textContent('.hub-title'), 'Il tuo spazio di lavoro');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('quelt.lang'), localStorage.getItem('quelt.theme')]), ['it', 'light']);

  await page.click('#btn-theme'); // light -> dark
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), bgLight);
  await page.click('#btn-theme'); // dark -> auto
  assert.equal(await page.evaluate(() => window.QueltTheme.mode), 'auto');

  // theme= in the address wins and is stored.
  await page.goto(client.url + '&theme=light');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('quelt.theme')), 'light');

  await page.click('#lang-en');
  await page.evaluate(() => window.QueltTheme.set('auto'));
  assert.deepEqual(page.__errors || [], []);
  await page.close();
});

// A page whose configuration is complete, on the VPN view.
async function configuredVpnPage(extra = {}) {
  const { page } = await openPage();
  const calls = await stubApi(page, {
    'GET /api/config': () => ({ json: configAnswer() }),
    'GET /api/features': () => ({ json: { vpn: true, phone: true, known: true } }),
    'GET /api/status': () => ({ json: { state: 'disconnected', windowVisible: true } }),
    ...extra,
  });
  await page.goto(client.url);
  await page.waitForSelector('[data-tile="vpn"][aria-disabled="false"]');
  await page.click('[data-tile="vpn"]');
  await page.waitForFunction(() => document.body.dataset.state !== 'loading');
  return { page, calls };
}

const cells = (page) => page.$$eval('.otp-cell', (ns) => ns.map((n) => n.value));
const focusedCell = (page) => page.evaluate(() => [...document.querySelectorAll('.otp-cell')].indexOf(document.activeElement));

test('one-time code: typing, Backspace, arrows, paste, and the empty warning', async () => {
  const { page, calls } = await configuredVpnPage({
    'POST /api/connect': () => ({ status: 202, json: { state: 'connecting' } }),
  });
  assert.equal(await page.textContent('#vpn-hint'), 'Tap to connect');
  await page.click('#ring');
  assert.ok(await page.isVisible('#otp-overlay'));
  assert.equal(await focusedCell(page), 0);

  // Empty submit: the warning, and nothing sent.
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#otp-warning'), 'Enter your one-time code.');
  assert.ok(await page.isVisible('#otp-warning'));

  await page.keyboard.type('12a3');
  assert.deepEqual(await cells(page), ['1', '2', '3', '', '', '']);
  assert.equal(await focusedCell(page), 3);

  await page.keyboard.press('Backspace'); // empty cell: clears the one before and moves there
  assert.deepEqual(await cells(page), ['1', '2', '', '', '', '']);
  assert.equal(await focusedCell(page), 2);

  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await focusedCell(page), 0);
  await page.keyboard.type('9'); // overwrites and moves on
  assert.deepEqual(await cells(page), ['9', '2', '', '', '', '']);
  assert.equal(await focusedCell(page), 1);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await focusedCell(page), 5, 'arrows stop at the last cell');

  // Paste "12 34 56" into the first cell fills all six.
  await page.locator('.otp-cell').first().focus();
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', '12 34 56');
    document.querySelector('.otp-cell').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(await cells(page), ['1', '2', '3', '4', '5', '6']);

  // Escape closes the prompt first, without leaving the view.
  await page.keyboard.press('Escape');
  assert.ok(!(await page.isVisible('#otp-overlay')));
  assert.equal(await page.getAttribute('body', 'data-view'), 'vpn');
  assert.ok(!calls.some((c) => c.key === 'POST /api/connect'), 'nothing was sent');

  // A fresh prompt starts empty; submitting sends the joined digits.
  await page.click('#ring');
  assert.deepEqual(await cells(page), ['', '', '', '', '', '']);
  await page.keyboard.type('654321');
  await page.keyboard.press('Enter');
  await page.waitForSelector('body[data-state="connecting"]');
  const connect = calls.find((c) => c.key === 'POST /api/connect');
  assert.deepEqual(connect.body, { otp: '654321' });
  assert.equal(connect.auth, 'Bearer ' + client.token);
  assert.equal(await page.textContent('#ring-label'), 'CONNECTING…');
  assert.equal(await page.textContent('#vpn-session'), 'Authenticating…');
  assert.deepEqual(page.__errors || [], []);
  await page.close();
});

test('connect refusals are shown in the user\'s words and render as error', async () => {
  const refusals = [
    ['vpnInUse: another user holds the tunnel', 'The VPN is in use by another user of this computer.'],
    ['serverNotAllowed: vpn.example.test', "This computer's administrator does not allow the VPN server in Settings."],
    ['the control channel is down', 'the control channel is down'],
  ];
  for (const [error, shown] of refusals) {
    const { page } = await configuredVpnPage({ 'POST /api/connect': () => ({ status: 400, json: { error } }) });
    await page.click('#ring');
    await page.keyboard.type('111111');
    const seen = page.evaluate(() => new Promise((done) => {
      new MutationObserver(() => {
        if (document.body.dataset.state === 'error') done(document.getElementById('ring-label').textContent);
      }).observe(document.body, { attributes: true });
    }));
    await page.keyboard.press('Enter');
    assert.equal(await seen, 'ERROR');
    assert.equal(await bannerText(page), shown);
    // The service's next "disconnected" keeps the refusal readable.
    await page.waitForSelector('body[data-state="disconnected"]');
    await page.waitForTimeout(1200);
    assert.equal(await bannerText(page), shown);
    await page.close();
  }
});

test('status render: readout, session line, Italian decimal comma, info banner in use', async () => {
  let status = { state: 'connected', ip: '10.8.0.14', uptime: 3725, downBps: 1500000, upBps: 999, latencyMs: 0, windowVisible: true };
  const { page } = await configuredVpnPage({ 'GET /api/status': () => ({ json: status }) });
  await page.waitForSelector('body[data-state="connected"]');
  assert.equal(await page.textContent('#vpn-session'), 'Session 01:02:05 · 10.8.0.14');
  assert.equal(await page.textContent('#down-value'), '1.5');
  assert.equal(await page.textContent('#up-value'), '0');
  assert.equal(await page.textContent('#up-unit'), 'Mb/s');
  assert.equal(await page.textContent('#latency'), 'Latency —');
  assert.equal(await page.getAttribute('[data-tile="vpn"]', 'aria-label'), 'Roadwarrior VPN — CONNECTED');
  await page.click('#lang-it');
  assert.equal(await page.textContent('#down-value'), '1,5');
  assert.equal(await page.textContent('#ring-label'), 'CONNESSO');
  await page.click('#lang-en');

  status = { state: 'disconnected', inUse: true, windowVisible: true };
  await page.waitForSelector('body[data-state="disconnected"]');
  assert.equal(await page.textContent('#vpn-hint'), 'In use by another user');
  assert.equal(await page.textContent('#down-value'), '—');
  await page.click('#ring');
  assert.ok(!(await page.isVisible('#otp-overlay')), 'no prompt while another user holds the VPN');
  assert.equal(await bannerText(page), 'The VPN is in use by another user of this computer.');
  assert.equal(await page.getAttribute('#banner', 'data-kind'), 'info');

  status = { state: 'error', error: 'openconnect exited', windowVisible: true };
  await page.waitForSelector('body[data-state="error"]');
  assert.equal(await bannerText(page), 'openconnect exited');
  assert.equal(await page.textContent('#vpn-session'), 'Connection interrupted');
  await page.close();
});

test('banner: info expires, an error shown meanwhile stays, the environment fault comes back', async () => {
  const { page } = await openPage();
  await stubApi(page, {
    'GET /api/config': () => ({ json: configAnswer({ service: false }) }),
    'GET /api/features': () => ({ json: { vpn: true, phone: true, known: true } }),
    'GET /api/status': () => ({ json: { state: 'disconnected', windowVisible: true } }),
  });
  await page.clock.install();
  await page.goto(client.url);
  await page.waitForSelector('#banner:not([hidden])');
  const fault = 'The QUELT VPN service is not running. Reinstall the app, or start the “quelt-client” service.';
  assert.equal(await bannerText(page), fault);
  await page.evaluate(() => window.QueltShell.banner('info', 'Settings saved.'));
  assert.equal(await bannerText(page), 'Settings saved.');
  await page.clock.runFor(10500);
  assert.equal(await bannerText(page), fault, 'clearing falls back to the fault');

  await page.evaluate(() => window.QueltShell.banner('info', 'first'));
  await page.clock.runFor(4000);
  await page.evaluate(() => window.QueltShell.banner('error', 'kept'));
  await page.clock.runFor(12000);
  assert.equal(await bannerText(page), 'kept');
  await page.click('#lang-it');
  await page.evaluate(() => window.QueltShell.clearBanner());
  assert.match(await bannerText(page), /^Il servizio VPN QUELT non è in esecuzione/);
  await page.close();
});

test('settings: saving sends the fields, refusals keep what was typed, certificate notice', async () => {
  let config = configAnswer({ hasPassword: false, configured: false, corvelCert: 'public' });
  let saveAnswer = { status: 500, json: { error: 'passwordNotStored: the keyring is locked' } };
  const { page } = await openPage();
  const calls = await stubApi(page, {
    'GET /api/config': () => ({ json: config }),
    'POST /api/config': () => saveAnswer,
    'GET /api/features': () => ({ json: { vpn: true, phone: true, known: true } }),
    'GET /api/status': () => ({ json: { state: 'disconnected', windowVisible: true } }),
    'GET /api/sso': () => ({ json: { signedIn: true } }),
  });
  await page.goto(client.url);
  await page.waitForSelector('[data-tile="vpn"][aria-disabled="false"]');
  await page.click('#btn-settings');
  await page.waitForSelector('#row-signout:not([hidden])');
  assert.equal(await page.inputValue('#cfg-corvel'), 'corvel.example.test');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-password');

  // Required fields.
  await page.fill('#cfg-username', '  ');
  await page.click('#btn-save');
  assert.equal(await bannerText(page), 'Server and username are required.');
  await page.fill('#cfg-username', 'mrossi');
  await page.click('#btn-save');
  assert.equal(await bannerText(page), 'Enter your AD password.');
  assert.ok(!calls.some((c) => c.key === 'POST /api/config'));

  // Placeholders follow the typed address.
  await page.click('#cfg-advanced summary');
  await page.fill('#cfg-corvel', ' https://corvel.acme.test:8443 ');
  assert.equal(await page.getAttribute('#cfg-vpn', 'placeholder'), 'vpn.corvel.acme.test');
  assert.equal(await page.getAttribute('#cfg-pbx', 'placeholder'), 'corvel.acme.test');

  // The password could not be stored: the configuration is read again and
  // nothing typed is lost.
  await page.fill('#cfg-password', 'S3cret! ');
  await page.click('#btn-save');
  await page.waitForFunction(() => document.getElementById('banner-text').textContent.includes('could not be stored'));
  assert.equal(
    await bannerText(page),
    'The address and the username were saved, but the password could not be stored. The keyring (Secret Service) refused it. the keyring is locked',
  );
  const sent = calls.find((c) => c.key === 'POST /api/config').body;
  assert.deepEqual(sent, { corvel: 'https://corvel.acme.test:8443', username: 'mrossi', password: 'S3cret! ', vpnServer: '', pbxServer: '', serverCert: '' });
  assert.equal(await page.getAttribute('body', 'data-view'), 'settings');
  assert.equal(await page.inputValue('#cfg-password'), 'S3cret! ');

  saveAnswer = { status: 400, json: { error: 'passwordNotMoved: no stored password' } };
  await page.click('#btn-save');
  await page.waitForFunction(() => document.getElementById('banner-text').textContent.startsWith('Nothing was saved'));
  assert.equal(await bannerText(page), 'Nothing was saved: the password stored for the previous username could not be carried over to the new one. Enter it and save again. no stored password');

  // Success: Settings closes and "Settings saved." shows. The save cleared
  // the Corvel record ("public"); the same record coming back for the same
  // host is not news, the PBX record that appears is.
  await page.fill('#cfg-corvel', 'corvel.example.test');
  saveAnswer = { json: configAnswer({ corvelCert: '', pbxCert: '' }) };
  const fp = 'ab'.repeat(32);
  let featureCalls = 0;
  await page.route('**/api/features', async (route) => {
    featureCalls++;
    config = configAnswer({ corvelCert: ' PUBLIC ', pbxCert: fp });
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ vpn: true, phone: true, known: true }) });
  });
  await page.click('#btn-save');
  await page.waitForFunction(() => document.getElementById('banner-text').textContent.includes('certificate recorded'));
  assert.ok(featureCalls >= 1, 'the features were asked again');
  assert.notEqual(await page.getAttribute('body', 'data-view'), 'settings');
  assert.equal(await bannerText(page), 'Appliance certificate recorded — corvel.example.test: ' + 'AB:'.repeat(31) + 'AB');
  assert.equal(calls.filter((c) => c.key === 'POST /api/config').length, 3);
  assert.deepEqual(page.__errors || [], []);
  await page.close();
});

test('a question: one at a time, focus and backdrop', async () => {
  // A configured account: the first-start set-up offer is not the subject here.
  const { page } = await openPage();
  await stubApi(page, {
    'GET /api/config': () => ({ json: configAnswer() }),
    'GET /api/features': () => ({ json: { vpn: true, phone: true, known: true } }),
  });
  await page.goto(client.url);
  await page.waitForSelector('.hub-title');
  await page.click('#btn-settings');
  await page.waitForSelector('body[data-view="settings"]');
  const before = await page.evaluate(() => document.activeElement.id);
  assert.match(before, /^cfg-/, 'Settings puts focus in a field');
  const first = page.evaluate(() => window.QueltAsk.prompt('Name?', { value: 'draft' }));
  await page.waitForSelector('#ask-overlay:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ask-input');
  assert.equal(await page.evaluate(() => window.QueltAsk.confirm('second')), false, 'a second question is dismissed at once');
  assert.equal(await page.textContent('#ask-title'), 'Quelt Corvel');
  await page.keyboard.type('final');
  await page.keyboard.press('Enter');
  assert.equal(await first, 'final');
  assert.equal(await page.evaluate(() => document.activeElement.id), before, 'focus goes back');

  const choice = page.evaluate(() => window.QueltAsk.choose('Replace?', { allLabel: 'All', altLabel: 'Keep both', altValue: 'both', cancelValue: 'skip' }));
  await page.waitForSelector('#ask-overlay:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ask-cancel');
  await page.check('#ask-all');
  await page.click('#ask-alt');
  assert.deepEqual(await choice, { choice: 'both', all: true });

  const confirm = page.evaluate(() => window.QueltAsk.confirm('Delete?', { danger: true }));
  await page.waitForSelector('#ask-overlay:not([hidden])');
  assert.equal(await page.textContent('#ask-title'), 'Are you sure?');
  assert.ok(await page.evaluate(() => document.getElementById('ask-ok').classList.contains('danger')));
  await page.mouse.click(5, 870); // the backdrop
  assert.equal(await confirm, false);

  // Escape dismisses a question before it leaves Settings.
  const again = page.evaluate(() => window.QueltAsk.confirm('Sure?'));
  await page.waitForSelector('#ask-overlay:not([hidden])');
  await page.keyboard.press('Escape');
  assert.equal(await again, false);
  assert.equal(await page.getAttribute('body', 'data-view'), 'settings');
  await page.close();
});

test('section modules: started by the shell, targets held until the features, Escape pops details', async () => {
  const { page } = await openPage();
  // A section module registers itself before app.js, as the real ones do.
  await page.addInitScript(() => {
    const log = (window.__notesLog = []);
    let detail = false;
    // The real notes.js loads later and would replace this stand-in.
    const stub = {
      strings: { en: { 'notes.hello': 'Hello' }, it: { 'notes.hello': 'Ciao' } },
      init: () => log.push('init'),
      open: () => log.push('open'),
      close: () => log.push('close'),
      inDetail: () => detail,
      popOne: () => { log.push('pop'); detail = false; },
      retranslate: () => log.push('retranslate'),
      openNote: (id) => { log.push('note:' + id); detail = true; },
    };
    Object.defineProperty(window, 'QueltNotesUI', { get: () => stub, set: () => {}, configurable: true });
  });
  let polls = 0;
  let releaseFeatures;
  const featuresHeld = new Promise((r) => (releaseFeatures = r));
  await stubApi(page, {
    'GET /api/config': () => ({ json: configAnswer() }),
    'GET /api/features': async () => {
      await featuresHeld;
      return { json: { vpn: true, phone: true, notes: true, known: true } };
    },
    'GET /api/status': () => {
      polls++;
      const open = polls === 1 ? { view: 'notes', id: 'first' } : polls === 2 ? { view: 'notes', id: 'second' } : undefined;
      return { json: { state: 'disconnected', windowVisible: true, ...(open ? { open } : {}) } };
    },
  });
  await page.goto(client.url);
  await page.waitForFunction(() => document.body.dataset.state === 'disconnected');
  while (polls < 3) await page.waitForTimeout(200);
  assert.equal(await page.getAttribute('body', 'data-view'), 'home', 'held until the features answer');
  releaseFeatures();
  await page.waitForSelector('body[data-view="notes"]');
  const log = await page.evaluate(() => window.__notesLog);
  assert.deepEqual(log.filter((x) => x.startsWith('note:')), ['note:second'], 'only the newest target is opened');
  assert.ok(log.indexOf('init') < log.indexOf('open'));
  assert.equal(await page.getAttribute('[data-tile="notes"]', 'aria-disabled'), 'false');
  assert.equal(await page.evaluate(() => window.QueltShell.t('notes.hello')), 'Hello', 'the module\'s texts are merged');

  await page.keyboard.press('Escape'); // the detail pops first
  assert.equal(await page.getAttribute('body', 'data-view'), 'notes');
  await page.keyboard.press('Escape');
  assert.equal(await page.getAttribute('body', 'data-view'), 'home');
  await page.click('#lang-it');
  const after = await page.evaluate(() => window.__notesLog);
  assert.deepEqual(after.slice(-3), ['pop', 'close', 'retranslate']);
  await page.close();
});

// ---- against the real endpoints -------------------------------------------------

test('first start opens Settings as set-up', async (t) => {
  if (!(await needEndpoints(t, client, ['/api/config', '/api/features', '/api/status']))) return;
  const fresh = await startClient();
  try {
    const { page } = await openPage();
    await page.goto(fresh.url);
    await page.waitForSelector('body[data-view="settings"]', { timeout: 10000 });
    assert.ok(await page.isVisible('#setup-note'));
    assert.equal(await page.getAttribute('body', 'data-set-up'), '0');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-corvel');
    await page.keyboard.press('Escape');
    assert.equal(await page.getAttribute('body', 'data-view'), 'home');
    assert.equal(await page.getAttribute('[data-tile="vpn"]', 'aria-disabled'), 'true');
    assert.equal(await page.textContent('#hub-empty'), 'This client is not set up yet. Enter the appliance address and your credentials in Settings.');
    await page.close();
  } finally {
    await fresh.stop();
  }
});

test('saving settings reaches the appliance and shows the certificate notice', async (t) => {
  if (!(await needEndpoints(t, client, ['/api/config', '/api/features', '/api/status']))) return;
  const sim = await startSim();
  if (!sim) return t.skip('the development appliance (corvel-sim) is not built or printed no address');
  const fresh = await startClient();
  try {
    const { page } = await openPage();
    await page.goto(fresh.url);
    await page.waitForSelector('body[data-view="settings"]', { timeout: 10000 });
    await page.fill('#cfg-corvel', sim.url);
    await page.fill('#cfg-username', sim.user);
    await page.fill('#cfg-password', sim.password);
    await page.click('#btn-save');
    await page.waitForFunction(() => document.getElementById('banner-text').textContent.includes('certificate recorded'), null, { timeout: 20000 });
    const text = await bannerText(page);
    assert.match(text, /^Appliance certificate recorded — 127\.0\.0\.1:\d+: ([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
    if (sim.fingerprint) assert.ok(text.endsWith(sim.fingerprint.toUpperCase().match(/../g).join(':')), 'the served certificate');
    assert.notEqual(await page.getAttribute('body', 'data-view'), 'settings');
    await page.close();
  } finally {
    await fresh.stop();
    await sim.stop();
  }
});

test('the hub enables tiles from the features', async (t) => {
  if (!(await needEndpoints(t, client, ['/api/config', '/api/features', '/api/status']))) return;
  const sim = await startSim();
  const fresh = await startClient();
  try {
    if (sim) {
      const res = await fetch(fresh.origin + '/api/config', {
        method: 'POST',
        headers: { Authorization: 'Bearer ' + fresh.token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ corvel: sim.url, username: sim.user, password: sim.password, vpnServer: '', pbxServer: '', serverCert: '' }),
      });
      await res.text();
    }
    const features = await (await fetch(fresh.origin + '/api/features', { headers: { Authorization: 'Bearer ' + fresh.token } })).json();
    const { page } = await openPage();
    await page.goto(fresh.url);
    await page.waitForFunction(() => document.querySelector('[data-tile="vpn"]').getAttribute('aria-disabled') !== null);
    await page.waitForTimeout(500);
    const attr = (n) => page.getAttribute('body', 'data-' + n);
    assert.equal(await attr('groupware'), features.groupware === true ? '1' : '0');
    assert.equal(await attr('vault'), features.cofra === true ? '1' : '0');
    assert.equal(await attr('vpn'), features.vpn === false ? '0' : '1');
    const setUp = features.reason === 'notConfigured' || features.reason === 'noCredentials' ? '0' : '1';
    assert.equal(await attr('set-up'), setUp);
    const vpnOn = features.vpn !== false && setUp === '1';
    assert.equal(await page.getAttribute('[data-tile="vpn"]', 'aria-disabled'), String(!vpnOn));
    await page.close();
  } finally {
    await fresh.stop();
    if (sim) await sim.stop();
  }
});

test('the ring asks for the code, sends it, and shows the refusal when no VPN server answers', async (t) => {
  if (!(await needEndpoints(t, client, ['/api/config', '/api/connect', '/api/status']))) return;
  const fresh = await startClient();
  try {
    const res = await fetch(fresh.origin + '/api/config', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + fresh.token, 'Content-Type': 'application/json' },
      // Port 9 of loopback: nothing answers there.
      body: JSON.stringify({ corvel: '127.0.0.1:9', username: 'demo', password: 'pw', vpnServer: '127.0.0.1:9', pbxServer: '', serverCert: '' }),
    });
    const saved = await res.json();
    if (!saved.hasPassword) return t.skip('no credential store in this session: ' + (saved.error || saved.keyringProblem || 'no password stored'));
    const { page } = await openPage();
    await page.goto(fresh.url);
    await page.waitForSelector('body[data-state="disconnected"]');
    await page.evaluate(() => window.QueltNav.showView('vpn', 'home'));
    await page.click('#ring');
    await page.waitForSelector('#otp-overlay:not([hidden])');
    const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/connect');
    await page.keyboard.type('123456');
    await page.keyboard.press('Enter');
    const r = await answer;
    assert.equal(JSON.parse(r.request().postData()).otp, '123456');
    if (r.status() >= 400) {
      const { error } = await r.json();
      await page.waitForFunction(() => document.getElementById('banner-text').textContent !== '');
      const shown = await bannerText(page);
      if (error.startsWith('vpnInUse:')) assert.equal(shown, 'The VPN is in use by another user of this computer.');
      else if (error.startsWith('serverNotAllowed:')) assert.equal(shown, "This computer's administrator does not allow the VPN server in Settings.");
      else if (!error.startsWith('noKeyring:')) assert.equal(shown, error);
    } else {
      // Accepted by the service: the tunnel fails to come up and ends in error.
      await page.waitForSelector('body[data-state="error"]', { timeout: 60000 });
      assert.notEqual(await bannerText(page), '');
    }
    await page.close();
  } finally {
    await fresh.stop();
  }
});
