// The groupware sections in headless Chromium against the real client and
// the development appliance: one client, one appliance and one browser serve
// every check, in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startClient, startBrowser, startSim, assertAccessible, localApi } from './harness.mjs';

let sim;
let client;
let browser;
let page;

const local = (method, path, body) => localApi(client, method, path, body);

before(async () => {
  sim = await startSim({ user: 'gw-' + Math.random().toString(36).slice(2, 8) });
  if (!sim) return;
  client = await startClient();
  const saved = await local('POST', '/api/config', { corvel: sim.url, username: sim.user, password: sim.password, vpnServer: '', pbxServer: '', serverCert: '' });
  assert.ok(saved.status < 300, 'settings saved: ' + JSON.stringify(saved.json));
  browser = await startBrowser();
  page = await browser.page();
  await page.goto(client.url);
  await page.waitForFunction(() => document.body.dataset.groupware === '1' && document.querySelector('[data-tile="contacts"]').getAttribute('aria-disabled') === 'false', null, { timeout: 20000 });
});

after(async () => {
  if (page) assert.deepEqual(page.__errors || [], [], 'no page errors');
  if (browser) await browser.close();
  if (client) await client.stop();
  if (sim) await sim.stop();
});

function skipWithoutSim(t) {
  if (!sim) {
    t.skip('corvel-sim is not built');
    return true;
  }
  return false;
}

async function openSection(name) {
  await page.evaluate(() => window.QueltNav.showView('home'));
  await page.click(`[data-tile="${name}"]`);
  await page.waitForSelector(`#${name}-root .gw-list-pane:not([hidden])`);
  await page.waitForFunction((n) => !document.querySelector(`#${n}-root .gw-list-pane`).hasAttribute('aria-busy'), name);
}

async function axe(label) {
  return assertAccessible(page, label);
}

test('contacts: search folds accents, the jump bar, create, edit and delete by keyboard', async (t) => {
  if (skipWithoutSim(t)) return;
  await openSection('contacts');
  // Lists are read off the page's thread.
  assert.ok(await page.evaluate(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/groupware-list.js'))));
  await page.fill('#contacts-root .gw-search', 'odeg');
  await page.waitForFunction(() => document.querySelectorAll('#contacts-root .gw-row').length === 1);
  assert.match(await page.textContent('#contacts-root .gw-row'), /Søren Ødegaard/);
  await page.fill('#contacts-root .gw-search', '');
  // Jump bar: a card without a name is shown under "#"; X has no names; R jumps to a name in R.
  assert.equal(await page.getAttribute('#contacts-root [data-letter="#"]', 'aria-disabled'), 'false');
  assert.equal(await page.getAttribute('#contacts-root [data-letter="X"]', 'aria-disabled'), 'true');
  await page.click('#contacts-root [data-letter="#"]');
  assert.match(await page.evaluate(() => document.activeElement.textContent), /\(no name\)\+39 340 000 1234/);
  await page.click('#contacts-root [data-letter="R"]');
  assert.match(await page.evaluate(() => document.activeElement.textContent), /^R/);

  // Create with the keyboard only.
  await page.focus('#contacts-root .gw-new');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Zoë');
  await page.keyboard.press('Tab');
  await page.keyboard.type('Quaglia');
  await page.click('#contacts-root [data-key="contacts.add.phone"]');
  await page.keyboard.type('+39 333 000 1111');
  await page.keyboard.press('Enter'); // submits the form
  await page.waitForSelector('#contacts-root .gw-detail-pane', { state: 'hidden' });
  await page.fill('#contacts-root .gw-search', 'zoe quag');
  await page.waitForFunction(() => document.querySelectorAll('#contacts-root .gw-row').length === 1);
  const stored = (await local('GET', '/api/groupware/contacts?collection=' + encodeURIComponent(await page.$eval('#contacts-root select', (s) => s.value)))).json.contacts;
  const card = stored.find((c) => c.last === 'Quaglia');
  assert.equal(card.fn, 'Zoë Quaglia');
  assert.deepEqual(card.phones, [{ type: 'cell', value: '+39 333 000 1111' }]);

  // Edit: the organisation, and the caller directory finds the name.
  await page.keyboard.press('Tab'); // from the search to the list
  await page.click('#contacts-root .gw-row');
  await page.fill('#contacts-root .gw-detail-pane input >> nth=2', 'Quaglia & Figli');
  await page.click('#contacts-root [data-key="gw.save"]');
  await page.waitForSelector('#contacts-root .gw-detail-pane', { state: 'hidden' });
  assert.match(await page.textContent('#contacts-root .gw-row'), /Quaglia & Figli/);
  assert.equal(await page.evaluate(() => window.QueltGroupware.callerName('0039 3330001111')), 'Zoë Quaglia');

  await axe('contacts list');
  await page.click('#contacts-root .gw-row');
  await axe('contacts form');
  await page.click('#contacts-root [data-key="gw.delete"]');
  await page.click('#ask-ok');
  await page.waitForSelector('#contacts-root .gw-detail-pane', { state: 'hidden' });
  await page.waitForFunction(() => document.querySelectorAll('#contacts-root .gw-row').length === 0);
  await page.fill('#contacts-root .gw-search', '');
});

test('contacts: a failed save keeps every typed character, and the appliance error is translated', async (t) => {
  if (skipWithoutSim(t)) return;
  await openSection('contacts');
  await page.click('#contacts-root .gw-row >> nth=0');
  const href = await page.evaluate(() => document.activeElement && document.querySelector('#contacts-root .gw-row').dataset.href);
  // Someone else deletes the card meanwhile.
  const book = await page.$eval('#contacts-root select', (s) => s.value);
  const before = (await local('GET', '/api/groupware/contacts?collection=' + encodeURIComponent(book))).json.contacts.find((c) => c.href === href);
  await page.fill('#contacts-root .gw-detail-pane textarea', 'typed ✓ here');
  assert.equal((await local('POST', '/api/groupware/contacts', { action: 'update', href, etag: before.etag, contact: { note: 'changed elsewhere' } })).status, 200);
  await page.click('#contacts-root [data-key="gw.save"]');
  await page.waitForSelector('#contacts-root .gw-detail-pane .gw-msg:not([hidden])');
  assert.match(await page.textContent('#contacts-root .gw-detail-pane .gw-msg'), /Someone else changed this/);
  assert.equal(await page.inputValue('#contacts-root .gw-detail-pane textarea'), 'typed ✓ here');
  await page.click('#contacts-root .gw-detail-pane [data-key="gw.reload"]');
  await page.waitForSelector('#contacts-root .gw-detail-pane [data-key="gw.reload"]', { state: 'hidden' });
  assert.equal(await page.inputValue('#contacts-root .gw-detail-pane textarea'), 'typed ✓ here');
  await page.click('#contacts-root [data-key="gw.save"]');
  await page.waitForSelector('#contacts-root .gw-detail-pane', { state: 'hidden' });
  const after = (await local('GET', '/api/groupware/contacts?collection=' + encodeURIComponent(book))).json.contacts.find((c) => c.href === href);
  assert.equal(after.note, 'typed ✓ here');
});

test('calendar: week by default and remembered, create, edit, delete, and an event without an end', async (t) => {
  if (skipWithoutSim(t)) return;
  await openSection('calendar');
  assert.equal(await page.getAttribute('#calendar-root [data-key="calendar.week"]', 'aria-pressed'), 'true');
  await page.click('#calendar-root [data-key="calendar.month"]');
  await page.waitForSelector('#calendar-root .gw-month:not([hidden])');
  assert.equal(await page.evaluate(() => localStorage.getItem('quelt.gw.mode')), 'month');
  await axe('calendar month');
  // The open-ended event is in the demo data and is shown.
  await page.waitForFunction(() => [...document.querySelectorAll('#calendar-root .gw-row-title')].some((n) => n.textContent === 'Open-ended reminder') || document.querySelector('#calendar-root .gw-scroll').scrollHeight > 0);
  const names = await page.evaluate(async () => {
    const box = document.querySelector('#calendar-root .gw-scroll');
    const seen = new Set();
    for (let y = 0; y <= box.scrollHeight; y += 200) {
      box.scrollTop = y;
      await new Promise((r) => requestAnimationFrame(() => r()));
      for (const n of box.querySelectorAll('.gw-row-title')) seen.add(n.textContent);
    }
    return [...seen];
  });
  const r = await page.evaluate(() => {
    const d = new Date();
    return { inMonth: new Date(d.getFullYear(), d.getMonth(), d.getDate() + 2).getMonth() === d.getMonth() };
  });
  if (r.inMonth) assert.ok(names.includes('Open-ended reminder'), 'event without an end: ' + names.join(', '));

  await page.click('#calendar-root [data-key="calendar.week"]');
  await page.click('#calendar-root .gw-new');
  await page.keyboard.type('Budget review');
  await page.fill('#calendar-root .gw-detail-pane input[type="time"] >> nth=0', '10:00');
  await page.fill('#calendar-root .gw-detail-pane input[type="time"] >> nth=1', '11:15');
  await page.selectOption('#calendar-root .gw-detail-pane select >> nth=0', 'Asia/Tokyo');
  await page.click('#calendar-root [data-key="gw.save"]');
  await page.waitForSelector('#calendar-root .gw-detail-pane', { state: 'hidden' });
  const cal = await page.$eval('#calendar-root .gw-list-pane select', (s) => s.value);
  const from = new Date(Date.now() - 30 * 86400000).toISOString();
  const to = new Date(Date.now() + 30 * 86400000).toISOString();
  const list = async () => (await local('GET', `/api/groupware/events?collection=${encodeURIComponent(cal)}&from=${from}&to=${to}`)).json.events;
  const made = (await list()).find((e) => e.summary === 'Budget review');
  assert.equal(made.tzid, 'Asia/Tokyo');
  assert.match(made.start, /T01:00:00/, 'ten in Tokyo is one in UTC');
  assert.deepEqual(made.reminders.map((x) => x.minutes), [15]);

  await page.click(`#calendar-root .gw-row[data-href="${made.href}"]`);
  await axe('calendar form');
  await page.fill('#calendar-root .gw-detail-pane input >> nth=1', 'Room 4');
  await page.click('#calendar-root [data-key="calendar.addReminder"]');
  await page.selectOption('#calendar-root .gw-typed select >> nth=1', '1440');
  await page.click('#calendar-root [data-key="gw.save"]');
  await page.waitForSelector('#calendar-root .gw-detail-pane', { state: 'hidden' });
  const edited = (await list()).find((e) => e.href === made.href);
  assert.equal(edited.location, 'Room 4');
  assert.deepEqual(edited.reminders.map((x) => x.minutes), [15, 1440]);
  assert.equal(edited.start, made.start);

  await page.click(`#calendar-root .gw-row[data-href="${made.href}"]`);
  await page.click('#calendar-root [data-key="gw.delete"]');
  await page.click('#ask-ok');
  await page.waitForSelector('#calendar-root .gw-detail-pane', { state: 'hidden' });
  assert.equal((await list()).some((e) => e.href === made.href), false);
});

test('calendar: an occurrence edits its series by the same shift; an occurrence changed on its own is refused', async (t) => {
  if (skipWithoutSim(t)) return;
  const cols = (await local('GET', '/api/groupware/collections')).json.calendars;
  const team = cols.find((c) => /\/team\/$/.test(c.href)).href;
  const from = new Date(Date.now() - 20 * 86400000).toISOString();
  const to = new Date(Date.now() + 60 * 86400000).toISOString();
  const list = async () => (await local('GET', `/api/groupware/events?collection=${encodeURIComponent(team)}&from=${from}&to=${to}`)).json.events.filter((e) => e.summary === 'Riunione settimanale');
  const before = await list();
  assert.ok(before.some((e) => e.exception), 'the demo series has a changed occurrence');
  const exception = before.find((e) => e.exception);
  const plain = before.filter((e) => !e.exception)[2];
  await page.evaluate(() => window.QueltNav.showView('home'));
  await page.evaluate(({ id, at }) => {
    window.QueltNav.showView('calendar');
    return window.QueltCalendarUI.goTo(id, at);
  }, { id: exception.href, at: exception.start });
  await page.waitForSelector('#calendar-root .gw-detail-pane:not([hidden])');
  assert.equal(await page.inputValue('#calendar-root .gw-detail-pane input >> nth=1'), 'Online');
  await page.click('#calendar-root [data-key="gw.save"]');
  assert.match(await page.textContent('#calendar-root .gw-detail-pane .gw-msg'), /changed on its own/);
  await page.keyboard.press('Escape');

  await page.evaluate(({ id, at }) => window.QueltCalendarUI.goTo(id, at), { id: plain.href, at: plain.start });
  await page.waitForSelector('#calendar-root .gw-detail-pane:not([hidden])');
  const time = await page.inputValue('#calendar-root .gw-detail-pane input[type="time"] >> nth=0');
  const [h, m] = time.split(':').map(Number);
  const later = String(h + 1).padStart(2, '0') + ':' + String(m).padStart(2, '0');
  await page.fill('#calendar-root .gw-detail-pane input[type="time"] >> nth=0', later);
  const endTime = await page.inputValue('#calendar-root .gw-detail-pane input[type="time"] >> nth=1');
  const [eh, em] = endTime.split(':').map(Number);
  await page.fill('#calendar-root .gw-detail-pane input[type="time"] >> nth=1', String(eh + 1).padStart(2, '0') + ':' + String(em).padStart(2, '0'));
  await page.click('#calendar-root [data-key="gw.save"]');
  await page.waitForSelector('#calendar-root .gw-detail-pane', { state: 'hidden' });
  const after = await list();
  const moved = after.map((e) => Date.parse(e.start));
  // A changed occurrence keeps its own time; the others move with the series.
  const was = before.filter((e) => !e.exception).map((e) => Date.parse(e.start));
  assert.equal(after.length, before.length, 'the exceptions moved with the series');
  for (const s of was.slice(0, -1)) assert.ok(moved.includes(s + 3600000), 'every occurrence moved one hour');
  assert.ok(after.some((e) => e.exception && e.location === 'Online'));
});

test('a due reminder becomes one /api/notify call with the calendar target', async (t) => {
  if (skipWithoutSim(t)) return;
  const cal = (await local('GET', '/api/groupware/collections')).json.calendars.find((c) => /\/personal\/$/.test(c.href)).href;
  const start = new Date(Math.floor(Date.now() / 60000) * 60000 + 5 * 60000).toISOString();
  const end = new Date(Date.parse(start) + 30 * 60000).toISOString();
  const made = await local('POST', '/api/groupware/events', { action: 'create', collection: cal, event: { summary: 'Call the bank', location: 'Phone', start, end, allDay: false, reminders: [{ minutes: 10 }] } });
  assert.equal(made.status, 200);
  const calls = [];
  await page.route('**/api/notify', async (route) => {
    calls.push(JSON.parse(route.request().postData()));
    await route.fulfill({ status: 202, contentType: 'application/json', body: '{"shown":true}' });
  });
  await page.evaluate(() => window.QueltReminders.refresh());
  await page.evaluate(() => window.QueltReminders.refresh());
  await page.unroute('**/api/notify');
  const mine = calls.filter((c) => c.title === 'Call the bank');
  assert.equal(mine.length, 1, JSON.stringify(calls));
  const listed = (await local('GET', `/api/groupware/events?collection=${encodeURIComponent(cal)}&from=${start}&to=${end}`)).json.events.find((e) => e.href === made.json.event.href);
  assert.deepEqual(mine[0].target, { view: 'calendar', id: listed.href, at: listed.start });
  assert.match(mine[0].body, /Phone/);
  const shown = await page.evaluate(() => JSON.parse(localStorage.getItem('quelt.gw.alarmsShown')));
  assert.ok(Object.keys(shown).some((k) => k.startsWith(made.json.event.href + '|')));
  await local('POST', '/api/groupware/events', { action: 'delete', href: made.json.event.href, etag: made.json.event.etag });
});

test('notes: create, tick behind the tick, links, conflict Reload keeps what was typed, delete', async (t) => {
  if (skipWithoutSim(t)) return;
  await openSection('notes');
  await page.click('#notes-root .gw-new');
  await page.keyboard.type('Trip');
  await page.keyboard.press('Tab');
  await page.keyboard.type('- [ ] passport\n  - [ ] tickets\nsee www.example.com/trip.');
  await page.click('#notes-root .gw-color[data-color="lightblue"]');
  await page.fill('#notes-root input[aria-describedby="notes-cat-hint"]', 'Travel, Home');
  assert.equal(await page.textContent('#notes-root .gw-link'), 'www.example.com/trip');
  await axe('notes editor');
  await page.click('#notes-root [data-key="gw.save"]');
  await page.waitForSelector('#notes-root .gw-detail-pane', { state: 'hidden' });
  const col = await page.evaluate(() => localStorage.getItem('quelt.gw.notesCollection') || document.querySelector('#notes-root select').value);
  const listed = async () => (await local('GET', '/api/groupware/notes?collection=' + encodeURIComponent(col))).json.notes.find((n) => n.title === 'Trip');
  const made = await listed();
  assert.deepEqual([made.color, made.categories], ['lightblue', ['Travel', 'Home']]);

  // Ticking saves at once.
  await page.click(`#notes-root .gw-row[data-href="${made.href}"]`);
  await page.click('#notes-root .gw-checkline input >> nth=1');
  await page.waitForFunction(async () => true);
  for (let i = 0; i < 50 && !(await listed()).text.includes('  - [x] tickets'); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal((await listed()).text, '- [ ] passport\n  - [x] tickets\nsee www.example.com/trip.');

  // Changed on the appliance while the user types.
  await page.fill('#notes-root .gw-detail-pane textarea', 'my own text');
  const stored = await listed();
  assert.equal((await local('POST', '/api/groupware/notes', { action: 'update', collection: col, href: stored.href, etag: stored.etag, note: { title: 'Trip to Rome', text: stored.text, color: 'pink', categories: stored.categories } })).status, 200);
  await page.click('#notes-root [data-key="gw.save"]');
  await page.waitForSelector('#notes-root .gw-detail-pane [data-key="gw.reload"]:not([hidden])');
  assert.equal(await page.inputValue('#notes-root .gw-detail-pane textarea'), 'my own text');
  await page.click('#notes-root [data-key="gw.reload"]');
  await page.waitForSelector('#notes-root [data-key="gw.reload"]', { state: 'hidden' });
  assert.equal(await page.inputValue('#notes-root .gw-detail-pane input >> nth=0'), 'Trip to Rome');
  assert.equal(await page.inputValue('#notes-root .gw-detail-pane textarea'), 'my own text');
  assert.equal(await page.getAttribute('#notes-root .gw-color[data-color="pink"]', 'aria-checked'), 'true');
  await page.click('#notes-root [data-key="gw.save"]');
  await page.waitForSelector('#notes-root .gw-detail-pane', { state: 'hidden' });
  const merged = (await local('GET', '/api/groupware/notes?collection=' + encodeURIComponent(col))).json.notes.find((n) => n.href === made.href);
  assert.deepEqual([merged.title, merged.text, merged.color], ['Trip to Rome', 'my own text', 'pink']);

  // Text stored longer than the input limit by another program goes back unchanged.
  const long = 'x'.repeat(100005);
  const big = (await local('POST', '/api/groupware/notes', { action: 'create', collection: col, note: { title: 'Long', text: long } })).json.note;
  await page.click('#notes-root [aria-label="Refresh"]');
  await page.click(`#notes-root .gw-row[data-href="${big.href}"]`);
  await page.fill('#notes-root .gw-detail-pane input >> nth=0', 'Long, renamed');
  await page.click('#notes-root [data-key="gw.save"]');
  await page.waitForSelector('#notes-root .gw-detail-pane', { state: 'hidden' });
  const bigAfter = (await local('GET', '/api/groupware/notes?collection=' + encodeURIComponent(col))).json.notes.find((n) => n.href === big.href);
  assert.deepEqual([bigAfter.title, bigAfter.text === long], ['Long, renamed', true]);
  await local('POST', '/api/groupware/notes', { action: 'delete', href: big.href, etag: bigAfter.etag });

  // Changed elsewhere in a field the user is not editing: taken silently.
  await page.click(`#notes-root .gw-row[data-href="${made.href}"]`);
  await page.fill('#notes-root .gw-detail-pane input >> nth=0', 'Trip to Rome, typed');
  const now = (await local('GET', '/api/groupware/notes?collection=' + encodeURIComponent(col))).json.notes.find((n) => n.href === made.href);
  await local('POST', '/api/groupware/notes', { action: 'update', collection: col, href: now.href, etag: now.etag, note: { title: now.title, text: 'from the sticky note', color: now.color, categories: now.categories } });
  await page.evaluate(() => window.QueltNotesUI.checkStored());
  assert.equal(await page.inputValue('#notes-root .gw-detail-pane textarea'), 'from the sticky note');
  assert.equal(await page.inputValue('#notes-root .gw-detail-pane input >> nth=0'), 'Trip to Rome, typed');
  await page.click('#notes-root [data-key="gw.save"]');
  await page.waitForSelector('#notes-root .gw-detail-pane', { state: 'hidden' });
  const both = (await local('GET', '/api/groupware/notes?collection=' + encodeURIComponent(col))).json.notes.find((n) => n.href === made.href);
  assert.deepEqual([both.title, both.text], ['Trip to Rome, typed', 'from the sticky note']);

  // A note without title and text is refused on the page.
  await page.click('#notes-root .gw-new');
  await page.click('#notes-root [data-key="gw.save"]');
  assert.match(await page.textContent('#notes-root .gw-detail-pane .gw-msg'), /needs a title or a text/);
  await page.keyboard.press('Escape');

  await page.click('#notes-root [data-key="notes.board"]');
  await page.waitForSelector('#notes-root .gw-card');
  await axe('notes board');
  // Alt and the arrows move a card, and the place is saved.
  const uid = 'note-shopping'; // saved on the demo board at 16, 16
  const from = (await local('GET', '/api/groupware/notes-board')).json.board[uid];
  assert.deepEqual([from.x, from.y], [16, 16]);
  await page.focus(`#notes-root .gw-card-wrap[data-uid="${uid}"] .gw-card`);
  await page.keyboard.press('Alt+ArrowRight');
  await page.keyboard.press('Alt+ArrowDown');
  let to;
  for (let i = 0; i < 30; i++) {
    to = (await local('GET', '/api/groupware/notes-board')).json.board[uid];
    if (to.y !== from.y) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual([to.x, to.y, to.w, to.h], [32, 32, 240, 200]);
  await page.click('#notes-root [data-key="notes.list"]');
  await axe('notes list');

  await page.click(`#notes-root .gw-row[data-href="${made.href}"]`);
  await page.click('#notes-root [data-key="gw.delete"]');
  await page.click('#ask-ok');
  await page.waitForSelector('#notes-root .gw-detail-pane', { state: 'hidden' });
  assert.equal(await page.$(`#notes-root .gw-row[data-href="${made.href}"]`), null);
});

test('notes: "On the desktop" is offered only when the desktop host answers', async (t) => {
  if (skipWithoutSim(t)) return;
  // The serving client has no desktop: the sticky list answers 409.
  assert.equal((await local('GET', '/api/sticky/list')).status, 409);
  await openSection('notes');
  await page.click('#notes-root .gw-row >> nth=0');
  assert.equal(await page.$('#notes-root .gw-desk'), null);
  await page.keyboard.press('Escape');
  // With a host that answers, the switch is there and posts open and close.
  const posted = [];
  let full = false;
  await page.route('**/api/sticky/**', async (route) => {
    const path = new URL(route.request().url()).pathname;
    const onDesk = full ? Array.from({ length: 10 }, (_, i) => ({ note: '/n/' + i, collection: '/n/' })) : [];
    if (path.endsWith('/list')) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ notes: onDesk, limit: 10, account: 'x', ordinary: false }) });
    posted.push([path, JSON.parse(route.request().postData())]);
    if (full) return route.fulfill({ status: 409, contentType: 'application/json', body: '{"error":"stickyLimit"}' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: path.endsWith('/open') ? '{"open":true}' : '{"closed":true}' });
  });
  await page.click('#notes-root [aria-label="Refresh"]');
  await page.waitForFunction(() => !document.querySelector('#notes-root .gw-list-pane').hasAttribute('aria-busy'));
  await page.click('#notes-root .gw-row >> nth=0');
  await page.click('#notes-root .gw-desk input');
  await page.click('#notes-root .gw-desk input');
  // The desktop holds as many as it may: the limit message, the switch back off.
  full = true;
  await page.click('#notes-root .gw-desk input');
  await page.waitForFunction(() => /as many sticky notes as it may/.test(document.querySelector('#notes-root .gw-detail-pane .gw-msg').textContent));
  assert.equal(await page.isChecked('#notes-root .gw-desk input'), false);
  await page.unroute('**/api/sticky/**');
  assert.deepEqual(posted.map((p) => p[0]), ['/api/sticky/open', '/api/sticky/close', '/api/sticky/open']);
  assert.ok(posted[0][1].note && posted[0][1].collection);
  await page.keyboard.press('Escape');
});

test('tasks: order, completion from the row, create, edit, delete, and an unreadable due date shown', async (t) => {
  if (skipWithoutSim(t)) return;
  await openSection('tasks');
  await page.selectOption('#tasks-root .gw-toolbar select >> nth=0', 'all');
  const titles = await page.$$eval('#tasks-root .gw-row-title', (n) => n.map((x) => x.textContent));
  assert.equal(titles[0], 'Renew the parking permit', 'overdue first: ' + titles.join(' | '));
  assert.equal(titles[titles.length - 1], 'File the expense report', 'completed last');
  assert.ok(titles.includes("Rinnovare l'abbonamento"));
  assert.match(await page.textContent('#tasks-root .gw-vrow:has-text("Rinnovare") .gw-row-sub'), /next week/);
  await axe('tasks list');

  await page.click('#tasks-root .gw-new');
  await page.keyboard.type('Order toner');
  await page.fill('#tasks-root .gw-detail-pane input[type="date"]', '2030-01-15');
  await page.selectOption('#tasks-root .gw-detail-pane select >> nth=2', '1');
  await axe('tasks form');
  await page.click('#tasks-root [data-key="gw.save"]');
  await page.waitForSelector('#tasks-root .gw-detail-pane', { state: 'hidden' });
  const row = '#tasks-root .gw-vrow:has-text("Order toner")';
  await page.waitForSelector(row);
  await page.check(row + ' .gw-task-check');
  await page.waitForFunction((r) => document.querySelector(r.replace(':has-text("Order toner")', '.done')) !== null, row);
  const cols = (await local('GET', '/api/groupware/collections')).json.calendars;
  const all = (await Promise.all(cols.map((c) => local('GET', '/api/groupware/tasks?collection=' + encodeURIComponent(c.href))))).flatMap((r) => (r.json && r.json.tasks) || []);
  const made = all.find((x) => x.summary === 'Order toner');
  assert.deepEqual([made.due, made.allDay, made.priority, made.completed], ['2030-01-15', true, 1, true]);

  await page.click(row + ' .gw-row');
  await page.fill('#tasks-root .gw-detail-pane textarea', 'Two black cartridges');
  await page.click('#tasks-root [data-key="gw.save"]');
  await page.waitForSelector('#tasks-root .gw-detail-pane', { state: 'hidden' });
  await page.click(row + ' .gw-row');
  assert.equal(await page.inputValue('#tasks-root .gw-detail-pane textarea'), 'Two black cartridges');
  await page.click('#tasks-root [data-key="gw.delete"]');
  await page.click('#ask-ok');
  await page.waitForSelector('#tasks-root .gw-detail-pane', { state: 'hidden' });
  assert.equal(await page.$(row), null);
});

test('keyboard only: lists move with the arrows, Enter opens, Escape returns to the row, Space completes a task', async (t) => {
  if (skipWithoutSim(t)) return;
  const active = () => page.evaluate(() => document.activeElement && (document.activeElement.dataset.href || document.activeElement.className));
  for (const name of ['notes', 'calendar']) {
    await openSection(name);
    const first = await page.$eval(`#${name}-root .gw-vrow [data-focus]`, (n) => n.focus() || n.dataset.href || n.className);
    await page.keyboard.press('ArrowDown');
    const second = await active();
    assert.notEqual(second, first, name + ': the arrow moved');
    await page.keyboard.press('ArrowUp');
    assert.equal(await active(), first);
    await page.keyboard.press('End');
    const last = await page.evaluate(() => document.activeElement.closest('[data-index]').dataset.index);
    assert.ok(Number(last) > 0);
    // Find a row that opens something and open it.
    await page.keyboard.press('Home');
    for (let i = 0; i < 10 && !(await page.evaluate(() => !!document.activeElement.dataset.href)); i++) await page.keyboard.press('ArrowDown');
    const href = await active();
    await page.keyboard.press('Enter');
    await page.waitForSelector(`#${name}-root .gw-detail-pane:not([hidden])`);
    await page.keyboard.press('Escape');
    await page.waitForSelector(`#${name}-root .gw-detail-pane`, { state: 'hidden' });
    assert.equal(await active(), href, name + ': focus back on the row');
  }
  await openSection('tasks');
  await page.selectOption('#tasks-root .gw-toolbar select >> nth=0', 'open');
  await page.focus('#tasks-root .gw-vrow:has-text("Book the team dinner") .gw-task-check');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => ![...document.querySelectorAll('#tasks-root .gw-row-title')].some((n) => n.textContent === 'Book the team dinner'));
  await page.selectOption('#tasks-root .gw-toolbar select >> nth=0', 'done');
  await page.focus('#tasks-root .gw-vrow:has-text("Book the team dinner") .gw-task-check');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => ![...document.querySelectorAll('#tasks-root .gw-row-title')].some((n) => n.textContent === 'Book the team dinner'));
  await page.selectOption('#tasks-root .gw-toolbar select >> nth=0', 'open');
});

test('an appliance error shows as the translated word in the message line', async (t) => {
  if (skipWithoutSim(t)) return;
  await openSection('tasks');
  await page.route('**/api/groupware/tasks?*', (route) => route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"cannot reach Corvel at x: refused"}' }));
  await page.click('#tasks-root [aria-label="Refresh"]');
  await page.waitForSelector('#tasks-root .gw-list-pane .gw-msg:not([hidden])');
  assert.match(await page.textContent('#tasks-root .gw-list-pane .gw-msg'), /The appliance is not answering/);
  await page.unroute('**/api/groupware/tasks?*');
  await page.click('#tasks-root [aria-label="Refresh"]');
  await page.waitForFunction(() => document.querySelectorAll('#tasks-root .gw-vrow').length > 2);
});

test('every section in Italian and in the light theme passes the accessibility check', async (t) => {
  if (skipWithoutSim(t)) return;
  await page.click('#lang-it');
  await page.evaluate(() => window.QueltTheme.set('light'));
  for (const name of ['contacts', 'calendar', 'notes', 'tasks']) {
    await openSection(name);
    await axe(name + ' it light');
  }
  assert.equal(await page.textContent('#tasks-root .view-title'), 'Attività');
  await page.click('#lang-en');
  await page.evaluate(() => window.QueltTheme.set('dark'));
});
