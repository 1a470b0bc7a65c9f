// The vault section in headless Chromium, through the real client, against
// the development appliance: reveal, copy and the clipboard wiped, an entry
// with a one-time code scanned from a QR code on the fake camera, history,
// permissions, a drag move without secrets, a sealed value that does not
// open, keyboard use, accessibility and screenshots in both themes and
// languages (written to $QUELT_VAULT_SHOTS, default /tmp/quelt-vault-shots).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startClient, startBrowser, startSim, stubApi, assertAccessible, localApi } from './harness.mjs';

// The QR code reads "otpauth://totp/Corvel:demo?secret=KRUGS4ZANFZSAYJAORSXG5BAONSWG4TF&issuer=Corvel"
// (qrencode -s 8 -m 4, centred on 640 x 480 white and saved as one JPEG frame).
const QR_SECRET = 'KRUGS4ZANFZSAYJAORSXG5BAONSWG4TF';
const camera = fileURLToPath(new URL('./fixtures/vault-otp-qr.mjpeg', import.meta.url));
const picture = fileURLToPath(new URL('./fixtures/vault-otp-qr.png', import.meta.url));
const shots = process.env.QUELT_VAULT_SHOTS || '/tmp/quelt-vault-shots';
// Secrets of the demo vault that must never reach storage or the console.
const SECRETS = ['correct horse battery staple', 'c0rvel-Admin-24', 'old-admin-2023', 'Generated-Pw-1'];

const user = 'vlt-' + Math.random().toString(36).slice(2, 8);
let sim;
let client;
let browser;
let page;
const consoleLines = [];

const local = (method, path, body) => localApi(client, method, path, body);

function totp(secret, at) {
  let bits = '';
  for (const c of secret) bits += 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(Math.floor(at / 30000)));
  const mac = createHmac('sha1', key).update(msg).digest();
  const off = mac[19] & 15;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, '0');
}

async function openVault(p) {
  await p.evaluate(() => window.QueltNav.showView('home'));
  await p.click('[data-tile="vault"]');
  await p.waitForSelector('#vault-root .vault-record');
}
// Opens an entry, first opening the folders on its way that are closed.
async function openEntry(p, id, folders = []) {
  if (await p.isVisible('#vault-root .vault-detail')) await p.keyboard.press('Escape');
  for (const f of folders) {
    const folder = p.locator(`#vault-root [data-folder="${f}"]`);
    if ((await folder.getAttribute('aria-expanded')) === 'false') await folder.click();
  }
  await p.waitForSelector(`#vault-root [data-record="${id}"]`);
  await p.click(`#vault-root [data-record="${id}"]`);
  await p.waitForSelector('#vault-root .vault-form');
}
const lineText = (p) => p.locator('#vault-root .vault-detail .gw-msg').textContent();

before(async () => {
  sim = await startSim({ user });
  if (!sim) return;
  client = await startClient();
  const saved = await local('POST', '/api/config', { corvel: sim.url, username: user, password: sim.password, vpnServer: '', pbxServer: '', serverCert: '' });
  assert.ok(saved.status < 300, 'settings saved: ' + JSON.stringify(saved.json));
  browser = await startBrowser({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--use-file-for-fake-video-capture=' + camera] });
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write', 'camera'], { origin: client.origin });
  page = await browser.page();
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.goto(client.url);
  await page.waitForFunction(() => document.body.dataset.vault === '1' && document.querySelector('[data-tile="vault"]').getAttribute('aria-disabled') === 'false', null, { timeout: 20000 });
});

after(async () => {
  if (page) {
    assert.deepEqual(page.__errors || [], [], 'no page errors');
    // Nothing secret in the page's storage or its console.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    for (const s of SECRETS) {
      assert.ok(!stored.includes(s), 'not in storage: ' + s);
      assert.ok(!consoleLines.some((l) => l.includes(s)), 'not in the console: ' + s);
      assert.ok(!client.log().includes(s), 'not in the client log: ' + s);
    }
  }
  if (browser) await browser.close();
  if (client) await client.stop();
  if (sim) await sim.stop();
});

test('by keyboard: open an entry, reveal its password, copy it and see the clipboard wiped', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await page.evaluate(() => window.QueltVaultUI.configure({ clipboardMs: 1500 }));
  await openVault(page);
  await assertAccessible(page, 'vault list');
  // The root, then down the rows to the personal bank entry (at the root).
  await page.focus('#vault-root .vault-root');
  let guard = 0;
  while ((await page.evaluate(() => document.activeElement.dataset.record)) !== 'r5' && guard++ < 20) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#vault-root .vault-form');
  assert.equal(await page.inputValue('#vault-root .vault-secret-input'), '', 'the password field of a stored entry starts empty');
  await page.focus('#vault-root .vault-reveal');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#vault-root .vault-revealed').textContent === 'correct horse battery staple');
  await assertAccessible(page, 'vault entry');
  await page.focus('#vault-root .vault-copy-password');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /30/.test(document.querySelector('#vault-root .vault-detail .gw-msg').textContent));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'correct horse battery staple');
  await page.waitForFunction(() => navigator.clipboard.readText().then((s) => s === ''), null, { timeout: 5000, polling: 200 });
  // Escape closes the entry and drops what it showed.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#vault-root .vault-form', { state: 'detached' });
  assert.equal(await page.locator('#vault-root .vault-revealed').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.record), 'r5', 'back on the row that was opened');
});

test('an idle entry closes by itself and drops the revealed password; one being typed into stays', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await page.evaluate(() => window.QueltVaultUI.configure({ idleMs: 1200 }));
  try {
    await openEntry(page, 'r5');
    await page.click('#vault-root .vault-reveal');
    await page.waitForFunction(() => document.querySelector('#vault-root .vault-revealed').textContent.includes('horse'));
    await page.waitForSelector('#vault-root .vault-form', { state: 'detached', timeout: 5000 });
    assert.equal(await page.locator('#vault-root .vault-revealed').count(), 0);
    await openEntry(page, 'r5');
    await page.fill('#vault-root input[type=text] >> nth=0', 'Bank (personal) edited');
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await page.locator('#vault-root .vault-form').count(), 1, 'typed: stays open');
  } finally {
    await page.evaluate(() => window.QueltVaultUI.configure({ idleMs: 30000 }));
    await page.keyboard.press('Escape');
  }
});

test('a new entry with a one-time code scanned from the camera, then a new password and its history', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await openVault(page);
  await page.click('#vault-root .vault-new');
  await page.waitForSelector('#vault-root .vault-form');
  await page.fill('#vault-root .vault-form input >> nth=0', 'Scanned service');
  await page.fill('#vault-root .vault-secret-input', 'Generated-Pw-1');
  await page.click('#vault-root .vault-scan-btn');
  await page.waitForFunction((s) => document.querySelector('#vault-root .vault-otp-input').value === s, QR_SECRET, { timeout: 15000 });
  await page.waitForSelector('#vault-root .vault-video', { state: 'detached' });
  assert.match(await lineText(page), /QR/);
  await assertAccessible(page, 'vault new entry');
  await page.click('#vault-root .vault-form button[type=submit]');
  await page.waitForSelector('#vault-root .vault-form', { state: 'detached' });
  const snap = (await local('GET', '/api/cofra/snapshot')).json;
  const rec = snap.records.find((r) => r.name === 'Scanned service');
  assert.ok(rec && rec.hasOtp && rec.hasSecret, JSON.stringify(rec));

  // Its code is the one of the scanned secret.
  await openEntry(page, rec.id);
  await page.waitForFunction(() => /^\d{3} \d{3}$/.test(document.querySelector('#vault-root .vault-otp-code').textContent));
  const shown = (await page.textContent('#vault-root .vault-otp-code')).replace(' ', '');
  const now = Date.now();
  assert.ok([now - 30000, now, now + 30000].map((at) => totp(QR_SECRET, at)).includes(shown), 'the code of the scanned secret');

  // A new password moves the old one to the history.
  await page.fill('#vault-root .vault-secret-input', 'Second-Pw-2');
  await page.click('#vault-root .vault-form button[type=submit]');
  await page.waitForSelector('#vault-root .vault-form', { state: 'detached' });
  await openEntry(page, rec.id);
  await page.click('#vault-root .vault-history');
  await page.waitForSelector('#vault-root .vault-history-row');
  await page.click('#vault-root .vault-history-row .vault-reveal');
  await page.waitForFunction(() => document.querySelector('#vault-root .vault-history-row .vault-revealed').textContent === 'Generated-Pw-1');
  await assertAccessible(page, 'vault history');
  await page.keyboard.press('Escape');
});

test('a QR picture that is not a one-time code set-up is refused, the field keeps what was typed', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await openVault(page);
  await page.click('#vault-root .vault-new');
  await page.fill('#vault-root .vault-otp-input', 'TYPED');
  // The fixture read as a picture works too.
  await page.setInputFiles('#vault-root .vault-form input[type=file]', picture);
  await page.waitForFunction((s) => document.querySelector('#vault-root .vault-otp-input').value === s, QR_SECRET);
  await page.fill('#vault-root .vault-otp-input', 'TYPED');
  await page.setInputFiles('#vault-root .vault-form input[type=file]', { name: 'blank.png', mimeType: 'image/png', buffer: Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64') });
  await page.waitForFunction(() => /No QR code/.test(document.querySelector('#vault-root .vault-detail .gw-msg').textContent));
  assert.equal(await page.inputValue('#vault-root .vault-otp-input'), 'TYPED');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
});

test('a permission change on a folder reaches the appliance', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await openVault(page);
  // The folder's details are one Tab away from its row.
  await page.focus('#vault-root [data-folder="f1"]');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#vault-root .vault-folder-form');
  await assertAccessible(page, 'vault folder');
  await page.click('#vault-root .vault-folder-form .vault-permissions');
  await page.waitForSelector('#vault-root .vault-acl-add:not([hidden])');
  await page.selectOption('#vault-root .vault-acl-who-select', 'anna.ferri');
  await page.check('#vault-root .vault-acl-add [data-right="update"]');
  await page.click('#vault-root .vault-acl-add button[type=submit]');
  await page.waitForSelector('#vault-root .vault-acl-row[data-principal="anna.ferri"]');
  await assertAccessible(page, 'vault permissions');
  // Take the change right away by its checkbox.
  await page.uncheck('#vault-root .vault-acl-row[data-principal="anna.ferri"] [data-right="update"]');
  await page.waitForFunction(() => /saved/i.test(document.querySelector('#vault-root .vault-detail .gw-msg').textContent));
  const acl = (await local('POST', '/api/cofra/op', { op: 'aclList', resourceType: 'folder', resourceId: 'f1' })).json;
  const anna = acl.entries.find((e) => e.principal === 'anna.ferri');
  assert.deepEqual([anna.read, anna.update], [true, false]);
  await page.keyboard.press('Escape');
});

test('folders: a new one inside another; one that is not empty is kept with the reason', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await openVault(page);
  await page.click('#vault-root .vault-new-folder');
  await page.fill('#vault-root .vault-folder-form input', 'Keys');
  await page.selectOption('#vault-root .vault-folder-form select', 'f3');
  await page.click('#vault-root .vault-folder-form button[type=submit]');
  await page.waitForSelector('#vault-root .vault-folder-form', { state: 'detached' });
  const snap = (await local('GET', '/api/cofra/snapshot')).json;
  const keys = snap.folders.find((f) => f.name === 'Keys');
  assert.equal(keys && keys.parentId, 'f3');
  await page.click('#vault-root [data-folder="f3"]');
  await page.waitForSelector(`#vault-root [data-folder="${keys.id}"]`);
  // Suppliers holds an entry and the new folder: the appliance refuses.
  await page.click('#vault-root [data-folder="f3"] + .vault-more');
  await page.click('#vault-root .vault-folder-form .btn.danger');
  await page.click('#ask-ok');
  await page.waitForFunction(() => /not empty/.test(document.querySelector('#vault-root .vault-detail .gw-msg').textContent));
  await page.keyboard.press('Escape');
});

test('a dragged entry moves with empty secrets', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await openVault(page);
  const sent = [];
  const watch = (req) => {
    if (req.url().endsWith('/api/cofra/op') && req.method() === 'POST') sent.push(JSON.parse(req.postData()));
  };
  page.on('request', watch);
  await page.dragAndDrop('#vault-root [data-record="r5"]', '#vault-root [data-folder="f3"]');
  await page.waitForFunction(() => /Moved/.test(document.querySelector('#vault-root .gw-list-pane .gw-msg').textContent));
  page.off('request', watch);
  const update = sent.find((b) => b.op === 'update');
  assert.equal(update.secret, '');
  assert.equal(update.otpSecret, '');
  assert.equal(update.folderId, 'f3');
  const snap = (await local('GET', '/api/cofra/snapshot')).json;
  assert.equal(snap.records.find((r) => r.id === 'r5').folderId, 'f3');
  // The secret survived the move.
  const again = await local('POST', '/api/cofra/op', { op: 'reveal', id: 'r5', field: 'secret', transportKey: 'a'.repeat(64) });
  assert.equal(again.json.phase, 'revealed');
});

test('bad input: a sealed value that does not open, a refused save, a QR reader that fails to load once', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  const p = await browser.page();
  await stubApi(p, { 'POST /api/cofra/op': (body) => (body.op === 'reveal' ? { json: { phase: 'revealed', value: Buffer.alloc(120, 7).toString('base64') } } : { json: { phase: 'validation-error', errors: { name: 'required' } } }) });
  await p.goto(client.url);
  await p.waitForFunction(() => document.body.dataset.vault === '1' && document.querySelector('[data-tile="vault"]').getAttribute('aria-disabled') === 'false', null, { timeout: 20000 });
  for (const [lang, want] of [['en', /cannot open/], ['it', /non riesce ad aprire/]]) {
    await p.click('#lang-' + lang);
    await openVault(p);
    await openEntry(p, 'r2', ['f1']);
    await p.click('#vault-root .vault-reveal');
    await p.waitForFunction((re) => new RegExp(re).test(document.querySelector('#vault-root .vault-detail .gw-msg').textContent), want.source);
    assert.equal(await p.textContent('#vault-root .vault-revealed'), '••••••••');
    // A refused save keeps the form as typed, with the refusal translated.
    await p.fill('#vault-root .vault-form input >> nth=1', 'https://typed.example');
    await p.click('#vault-root .vault-form button[type=submit]');
    await p.waitForFunction(() => document.querySelector('#vault-root .vault-detail .gw-msg').textContent.length > 0 && !/aprire|open/.test(document.querySelector('#vault-root .vault-detail .gw-msg').textContent));
    assert.equal(await p.inputValue('#vault-root .vault-form input >> nth=1'), 'https://typed.example');
    await p.keyboard.press('Escape');
  }
  // The QR reader that fails to load is asked for again at the next press.
  let loads = 0;
  await p.route('**/vendor/jsqr/jsQR.js', (route) => (++loads === 1 ? route.abort() : route.continue()));
  await p.click('#lang-en');
  await p.click('#vault-root .vault-new');
  await p.click('#vault-root .vault-scan-btn');
  await p.waitForFunction(() => /could not be loaded/.test(document.querySelector('#vault-root .vault-detail .gw-msg').textContent));
  await p.click('#vault-root .vault-scan-btn');
  await p.waitForFunction((s) => document.querySelector('#vault-root .vault-otp-input').value === s, QR_SECRET, { timeout: 15000 });
  assert.equal(loads, 2);
  assert.deepEqual(p.__errors || [], []);
  await p.close();
});

test('screenshots of the vault in both themes and languages', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  mkdirSync(shots, { recursive: true });
  for (const theme of ['dark', 'light']) {
    for (const lang of ['en', 'it']) {
      const b = await startBrowser({ colorScheme: theme, locale: lang === 'it' ? 'it-IT' : 'en-US' });
      try {
        const p = await b.page();
        await p.goto(client.url + '&theme=' + theme);
        await p.waitForFunction(() => document.querySelector('[data-tile="vault"]').getAttribute('aria-disabled') === 'false', null, { timeout: 20000 });
        await p.click('#lang-' + lang);
        await openVault(p);
        await p.click('#vault-root [data-folder="f1"]');
        await p.click('#vault-root [data-folder="f2"]');
        await p.screenshot({ path: join(shots, `vault-${theme}-${lang}.png`) });
        await openEntry(p, 'r2');
        await p.waitForFunction(() => /\d/.test(document.querySelector('#vault-root .vault-otp-code').textContent));
        await p.screenshot({ path: join(shots, `vault-entry-${theme}-${lang}.png`) });
        await p.click('#vault-root .vault-permissions');
        await p.waitForSelector('#vault-root .vault-acl-add:not([hidden])');
        await p.screenshot({ path: join(shots, `vault-permissions-${theme}-${lang}.png`) });
        assert.deepEqual(p.__errors || [], []);
      } finally {
        await b.close();
      }
    }
  }
});

test('an appliance of the older transport: its values open under the key pair\'s text', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  const older = await startSim({ user, env: { CORVEL_SIM_VAULT_SEALING: 'v1' } });
  try {
    const saved = await local('POST', '/api/config', { corvel: older.url, username: user, password: older.password, vpnServer: '', pbxServer: '', serverCert: '' });
    assert.ok(saved.status < 300, 'settings saved: ' + JSON.stringify(saved.json));
    // It answers a key pair in the older form: IV, ciphertext and tag only.
    const key = 'p256.BNnvGaZiZxWsulZ4DgWUENk0z8-0FvBlAPehed8cGgOyNIF3W8xBYG6ngYukoNyWrB8AKOsOs5kFbrRuA4JcguE';
    const raw = await local('POST', '/api/cofra/op', { op: 'reveal', id: 'r2', field: 'secret', transportKey: key });
    assert.equal(Buffer.from(raw.json.value, 'base64').length, 12 + 'c0rvel-Admin-24'.length + 16);
    const p = await browser.page();
    await p.goto(client.url);
    await p.waitForFunction(() => document.querySelector('[data-tile="vault"]').getAttribute('aria-disabled') === 'false', null, { timeout: 20000 });
    await openVault(p);
    await openEntry(p, 'r2', ['f1']);
    await p.click('#vault-root .vault-reveal');
    await p.waitForFunction(() => document.querySelector('#vault-root .vault-revealed').textContent === 'c0rvel-Admin-24');
    await p.waitForFunction(() => /^\d{3} \d{3}$/.test(document.querySelector('#vault-root .vault-otp-code').textContent));
    assert.deepEqual(p.__errors || [], []);
    await p.close();
  } finally {
    await older.stop();
  }
});
