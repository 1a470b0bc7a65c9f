// The sticky-note page in headless Chromium against the real client and the
// development appliance. The sticky routes answer only with a desktop host,
// so the browser answers them itself and records what the page sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startClient, startBrowser, startSim, stubApi, localApi } from './harness.mjs';

let sim;
let client;
let browser;
let collection;

const local = (method, path, body) => localApi(client, method, path, body);

before(async () => {
  sim = await startSim({ user: 'st-' + Math.random().toString(36).slice(2, 8) });
  if (!sim) return;
  client = await startClient();
  const saved = await local('POST', '/api/config', { corvel: sim.url, username: sim.user, password: sim.password, vpnServer: '', pbxServer: '', serverCert: '' });
  assert.ok(saved.status < 300, 'settings saved: ' + JSON.stringify(saved.json));
  const cols = await local('GET', '/api/groupware/collections?notes=1');
  collection = cols.json.notes.find((c) => c.href.endsWith('/personal/')).href;
  browser = await startBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (client) await client.stop();
  if (sim) await sim.stop();
});

async function newNote(text, title = 'Sticky') {
  const r = await local('POST', '/api/groupware/notes', { action: 'create', collection, note: { title, text, color: '', categories: [] } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.note;
}
async function stored(href) {
  const r = await local('GET', '/api/groupware/notes?collection=' + encodeURIComponent(collection));
  return r.json.notes.find((n) => n.href === href);
}

// A page of the note with the sticky routes answered in the browser.
async function openPage(href, options = {}) {
  const page = await browser.page();
  const calls = await stubApi(page, {
    'GET /api/sticky/list': () => ({ json: { notes: [], limit: 10, account: options.account || 'demo@corvel', ordinary: false } }),
    'POST /api/sticky/paint': () => ({ json: { painted: true } }),
    'POST /api/sticky/flushed': () => ({ json: { heard: true } }),
    'POST /api/sticky/drag': () => ({ json: { moving: true } }),
    'POST /api/sticky/close': () => ({ json: { closed: true } }),
    ...(options.handlers || {}),
  });
  if (options.before) await options.before(page);
  const q = new URLSearchParams({ token: client.token, note: href, collection, chrome: options.chrome || 'host' });
  await page.goto(client.origin + '/sticky.html?' + q);
  if (options.wait !== false) await page.waitForFunction(() => document.getElementById('st-notice').hidden && document.getElementById('st-lines').childElementCount > 0);
  return { page, calls };
}

const typeText = (page, text) =>
  page.evaluate((t) => {
    document.getElementById('st-edit').click();
    const b = document.getElementById('st-text');
    b.value = t;
    b.dispatchEvent(new Event('input'));
  }, text);

// Polls until fn answers true, for at most 4 s.
async function until(fn, what) {
  for (let i = 0; i < 40; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('timed out waiting for ' + what);
}

function skip(t) {
  if (!sim) t.skip('corvel-sim is not built');
  return !sim;
}

test('the note shows with its title, lines and paper; typing saves by itself', async (t) => {
  if (skip(t)) return;
  const n = await newNote('milk\n- [ ] bread\nhttps://example.org/list');
  const { page, calls } = await openPage(n.href);
  assert.equal(await page.textContent('#st-title'), 'Sticky');
  assert.equal(await page.title(), 'Sticky · Quelt Corvel');
  assert.equal(await page.locator('#st-lines input[type=checkbox]').count(), 1);
  assert.equal(await page.locator('#st-lines .gw-link').count(), 1);
  // The dark theme's default paper is reported for the window's frame.
  await until(() => calls.some((c) => c.key === 'POST /api/sticky/paint'), 'the paper reported');
  assert.deepEqual(calls.filter((c) => c.key === 'POST /api/sticky/paint').map((c) => c.body), [{ note: n.href, color: '#2a333c' }]);
  await typeText(page, 'milk\n- [ ] bread\neggs');
  assert.equal(await page.textContent('#st-hint'), 'Saved as you type. Esc or Ctrl+Enter to finish.');
  assert.equal((await stored(n.href)).text, 'milk\n- [ ] bread\nhttps://example.org/list', 'not saved before the pause');
  await until(async () => (await stored(n.href)).text === 'milk\n- [ ] bread\neggs', 'the saved text');
  assert.equal((await stored(n.href)).text, 'milk\n- [ ] bread\neggs');
  // Choosing a colour saves it and reports the new paper.
  await page.keyboard.press('Escape');
  await page.click('#st-color');
  await page.click('.st-swatch[data-color="khaki"]');
  await page.waitForFunction(() => document.body.dataset.paper === 'set');
  await until(async () => (await stored(n.href)).color === 'khaki', 'the saved color');
  assert.equal((await stored(n.href)).color, 'khaki');
  await until(() => calls.some((c) => c.key === 'POST /api/sticky/paint' && c.body.color === '#f0e68c'), 'the khaki paper reported');
  // The header asks the host to move the window; its buttons do not.
  await page.dispatchEvent('#st-head', 'pointerdown', { button: 0 });
  await page.dispatchEvent('#st-open', 'pointerdown', { button: 0 });
  await until(() => calls.some((c) => c.key === 'POST /api/sticky/drag'), 'the drag request');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(calls.filter((c) => c.key === 'POST /api/sticky/drag').length, 1);
  await page.close();
});

test('a tick saves at once; a native caption hides the close button', async (t) => {
  if (skip(t)) return;
  const n = await newNote('- [ ] one\n- [ ] two');
  const { page } = await openPage(n.href, { chrome: 'native' });
  assert.equal(await page.isHidden('#st-close'), true);
  await page.locator('#st-lines input[type=checkbox]').nth(1).check();
  await until(async () => (await stored(n.href)).text === '- [ ] one\n- [x] two', 'the saved text');
  assert.equal((await stored(n.href)).text, '- [ ] one\n- [x] two');
  await page.close();
});

test('edits survive a failed save and a new page life while the appliance is down, then save themselves', async (t) => {
  if (skip(t)) return;
  const n = await newNote('first');
  let down = true;
  const fail = (route) => (down ? route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"the appliance did not answer"}' }) : route.fallback());
  const first = await openPage(n.href);
  await first.page.route('**/api/groupware/notes**', fail);
  await typeText(first.page, 'typed while down');
  await first.page.keyboard.press('Escape');
  await first.page.waitForSelector('#st-fault:not([hidden])');
  assert.equal(await first.page.textContent('#st-fault-text'), 'The appliance is not answering.');
  assert.equal((await stored(n.href)).text, 'first');
  // The note's page starts again (the window reloaded, or the client
  // restarted) while the appliance is still down: nothing typed is lost.
  const { page } = await openPage(n.href, { wait: false, before: (p) => p.route('**/api/groupware/notes**', fail) });
  await page.waitForSelector('#st-fault:not([hidden])');
  down = false;
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForSelector('#st-info:not([hidden])');
  assert.equal(await page.textContent('#st-info'), 'An edit that had not been saved is back, and saves by itself.');
  await until(async () => (await stored(n.href)).text === 'typed while down', 'the saved text');
  const keys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('quelt.sticky.unsaved:')));
  assert.deepEqual(keys.filter((k) => k.endsWith(':' + n.href)), [], 'the saved edit is no longer kept');
  await first.page.close();
  await page.close();
});

test('a change elsewhere: the save is refused as a conflict and Reload keeps the edit on top', async (t) => {
  if (skip(t)) return;
  const n = await newNote('base text', 'Title');
  const { page } = await openPage(n.href);
  const other = await local('POST', '/api/groupware/notes', { action: 'update', collection, href: n.href, etag: n.etag, note: { title: 'Renamed', text: 'base text', color: '', categories: [] } });
  assert.equal(other.status, 200);
  await typeText(page, 'my text');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#st-fault:not([hidden])');
  assert.equal(await page.textContent('#st-fault-text'), 'Changed elsewhere meanwhile: Reload keeps your edits on top.');
  await page.click('#st-reload');
  await page.waitForFunction(() => document.getElementById('st-info').textContent.startsWith('Saved version reloaded'));
  await until(async () => (await stored(n.href)).text === 'my text', 'the saved text');
  const s = await stored(n.href);
  assert.deepEqual([s.title, s.text], ['Renamed', 'my text']);
  await page.close();
});

test('the host’s save request: saved with its number, refused for text over the limit', async (t) => {
  if (skip(t)) return;
  const n = await newNote('before');
  const { page, calls } = await openPage(n.href);
  await typeText(page, 'typed just before closing');
  assert.equal(await page.evaluate(() => window.QueltSticky.flush('close', 7)), true);
  assert.equal((await stored(n.href)).text, 'typed just before closing');
  assert.equal(await page.isHidden('#st-text'), true, 'the text box closes for a close');
  await typeText(page, 'x'.repeat(100001));
  assert.equal(await page.evaluate(() => window.QueltSticky.flush('quit', 0)), false);
  assert.equal(await page.getAttribute('#st-hint', 'data-kind'), 'error');
  const answers = calls.filter((c) => c.key === 'POST /api/sticky/flushed').map((c) => c.body);
  assert.deepEqual(answers, [{ note: n.href, saved: true, request: 7 }, { note: n.href, saved: false }]);
  // What could not be saved is kept for the next time this note opens.
  const kept = await page.evaluate((key) => localStorage.getItem(key), 'quelt.sticky.unsaved:demo%40corvel:' + n.href);
  assert.equal(JSON.parse(kept).edited.text.length, 100001);
  await page.close();
});

test('kept edits belong to their account; a read-only note drops them; a deleted note is gone', async (t) => {
  if (skip(t)) return;
  const n = await newNote('shared');
  const key = (account) => 'quelt.sticky.unsaved:' + encodeURIComponent(account) + ':' + n.href;
  const { page } = await openPage(n.href, { account: 'other@corvel' });
  await page.evaluate(([k, etag]) => localStorage.setItem(k, JSON.stringify({ etag, base: { text: 'shared' }, edited: { text: 'from the first account' }, conflict: false })), [key('demo@corvel'), n.etag]);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('st-lines').textContent.includes('shared')).catch(async (e) => {
    throw new Error(e.message + ' ' + (await page.evaluate(() => document.body.innerText)));
  });
  assert.equal(await page.isHidden('#st-info'), true, 'another account’s edit came back');
  await page.close();
  const ro = await openPage(n.href, {
    handlers: {
      'GET /api/groupware/notes': async () => {
        const r = await local('GET', '/api/groupware/notes?collection=' + encodeURIComponent(collection));
        return { json: { notes: r.json.notes.map((x) => Object.assign({}, x, { writable: false })) } };
      },
    },
    wait: false,
  });
  await ro.page.waitForFunction(() => document.getElementById('st-lines').textContent.includes('shared'));
  assert.equal(await ro.page.textContent('#st-notice'), 'Read-only: shared with you for reading.');
  assert.equal(await ro.page.isHidden('#st-edit'), true);
  assert.equal(await ro.page.isHidden('#st-color'), true);
  assert.equal(await ro.page.evaluate((k) => localStorage.getItem(k), key('demo@corvel')), null, 'the kept edit of a read-only note stays');
  await ro.page.close();
  const del = await local('POST', '/api/groupware/notes', { action: 'delete', href: n.href, etag: (await stored(n.href)).etag });
  assert.equal(del.status, 200);
  const gone = await openPage(n.href, { wait: false });
  await gone.page.waitForFunction(() => document.getElementById('st-notice').textContent.startsWith('This note is no longer there'));
  assert.equal(await gone.page.isHidden('#st-open'), true);
  await gone.page.close();
});
