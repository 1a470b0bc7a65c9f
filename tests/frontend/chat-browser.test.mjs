// The chat section in headless Chromium: two users of the development
// appliance, each with a real client of their own, talk to each other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, truncateSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startClient, startBrowser, startSim, stubApi, assertAccessible, localApi } from './harness.mjs';

// A 1 x 1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

const tag = Math.random().toString(36).slice(2, 8);
const userA = 'cha-' + tag;
const userB = 'chb-' + tag;
let sim;
let browser;
const users = {};

const local = localApi;

async function person(user) {
  const client = await startClient();
  const saved = await local(client, 'POST', '/api/config', { corvel: sim.url, username: user, password: sim.password, vpnServer: '', pbxServer: '', serverCert: '' });
  assert.ok(saved.status < 300, 'settings saved: ' + JSON.stringify(saved.json));
  const page = await browser.page();
  // Notifications are recorded here: the client serves no desktop.
  const notes = await stubApi(page, { 'POST /api/notify': () => ({ json: { shown: true } }) });
  await page.goto(client.url);
  await page.waitForFunction(() => document.body.dataset.chat === '1' && document.querySelector('[data-tile="chat"]').getAttribute('aria-disabled') === 'false', null, { timeout: 20000 });
  return { client, page, notes };
}

before(async () => {
  sim = await startSim({ user: userA, args: ['--add-user', userB] });
  if (!sim) return;
  browser = await startBrowser();
  users.a = await person(userA);
  users.b = await person(userB);
});

after(async () => {
  for (const u of Object.values(users)) assert.deepEqual(u.page.__errors || [], [], 'no page errors');
  if (browser) await browser.close();
  for (const u of Object.values(users)) await u.client.stop();
  if (sim) await sim.stop();
});

async function axe(page, label) {
  return assertAccessible(page, label);
}

test('two users: a new direct conversation, a message with its notification, an attachment, an answer and a deletion', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  const { a, b } = users;
  // B's first sync has run (it announces nothing): the demo history is not announced.
  await b.page.waitForFunction(() => document.querySelector('#chat-root') && window.QueltChatUI);
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(b.notes.length, 0, 'the first sync announces nothing');

  // A starts a conversation with B, by keyboard.
  await a.page.click('[data-tile="chat"]');
  await a.page.waitForSelector('#chat-root .chat-row');
  await a.page.click('#chat-root .gw-new');
  const box = a.page.locator('#chat-root .chat-person', { hasText: userB });
  await box.locator('input').focus();
  await a.page.keyboard.press('Space');
  await a.page.keyboard.press('Enter');
  await a.page.waitForSelector('#chat-root .chat-input');
  assert.equal(await a.page.evaluate(() => document.activeElement.className), 'chat-input');
  await a.page.keyboard.type('Hello from A');
  await a.page.keyboard.press('Enter');
  // Local echo at once, then the server's copy.
  await a.page.waitForSelector('#chat-root .chat-msg.mine');
  await a.page.waitForFunction(() => {
    const m = document.querySelector('#chat-root .chat-msg.mine');
    return m && !m.classList.contains('pending') && m.dataset.event.startsWith('$');
  });
  assert.equal(await a.page.inputValue('#chat-root .chat-input'), '');

  // B, with the section closed, is told by a notification naming the room.
  await b.page.waitForFunction(() => true);
  const deadline = Date.now() + 20000;
  while (!b.notes.some((n) => n.body && n.body.body.includes('Hello from A')) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  const note = b.notes.find((n) => n.body && n.body.body.includes('Hello from A'));
  assert.ok(note, 'notification: ' + JSON.stringify(b.notes));
  assert.equal(note.body.target.view, 'chat');
  assert.match(note.body.target.id, /^!/);
  assert.equal(b.notes.filter((n) => n.body.body.includes('Hello from A')).length, 1, 'announced once');

  // B opens the conversation as the notification's target would, answers with a picture.
  await b.page.evaluate((id) => {
    window.QueltShell.showView('chat');
    return window.QueltChatUI.openConversation(id);
  }, note.body.target.id);
  await b.page.waitForSelector('#chat-root .chat-msg:not(.mine) >> text=Hello from A');
  // The actions show on focus, for the keyboard.
  await b.page.focus('#chat-root .chat-msg:not(.mine)');
  await b.page.keyboard.press('Tab');
  assert.equal(await b.page.evaluate(() => document.activeElement.className), 'btn small chat-answer');
  await b.page.keyboard.press('Enter');
  await b.page.fill('#chat-root .chat-input', 'Hi A, here it is');
  await b.page.click('#chat-root .chat-send');
  await b.page.setInputFiles('#chat-root input[type=file]', { name: 'dot.png', mimeType: 'image/png', buffer: PNG });
  await b.page.waitForSelector('#chat-root .chat-msg.mine img.chat-image[src^="blob:"]', { timeout: 15000 });

  // A sees both, the answer with its quote, and the picture.
  await a.page.waitForSelector('#chat-root .chat-msg:not(.mine) >> text=Hi A, here it is', { timeout: 15000 });
  assert.match(await a.page.textContent('#chat-root .chat-msg:not(.mine) .chat-quote'), /Hello from A/);
  await a.page.waitForSelector('#chat-root .chat-msg:not(.mine) img.chat-image[src^="blob:"]', { timeout: 15000 });
  // B has read A's message while it was open: A sees the receipt.
  await a.page.waitForSelector('#chat-root .chat-msg.mine .chat-read', { timeout: 15000 });
  await axe(a.page, 'chat conversation');
  if (process.env.QUELT_SHOTS) {
    for (const scheme of ['dark', 'light']) {
      await a.page.emulateMedia({ colorScheme: scheme });
      await a.page.screenshot({ path: join(process.env.QUELT_SHOTS, `chat-${scheme}.png`) });
    }
  }

  // A deletes its message: a tombstone on both sides.
  await a.page.hover('#chat-root .chat-msg.mine');
  await a.page.click('#chat-root .chat-msg.mine .chat-delete');
  await a.page.click('#ask-ok');
  await a.page.waitForSelector('#chat-root .chat-msg.mine.gone');
  await b.page.waitForSelector('#chat-root .chat-msg.gone >> text=Message deleted', { timeout: 15000 });
  assert.equal(await b.page.locator('#chat-root .chat-msg >> text=Hello from A').count(), 0);
});

test('an attachment over the limit is refused with the message and nothing is sent', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  const { b } = users;
  const before = await b.page.locator('#chat-root .chat-msg').count();
  await b.page.fill('#chat-root .chat-input', 'draft kept');
  const limit = await b.page.evaluate(() => fetch('/api/chat/config', { headers: { Authorization: 'Bearer ' + new URLSearchParams(location.search).get('token') } }).then((r) => r.json()).then((c) => c.maxAttachmentBytes));
  assert.ok(limit > 0 && limit < 200 * 1048576, 'a limit is configured: ' + limit);
  // A sparse file one byte over the limit.
  const dir = mkdtempSync(join(tmpdir(), 'quelt-chat-'));
  const big = join(dir, 'big.bin');
  writeFileSync(big, '');
  truncateSync(big, limit + 1);
  try {
    await b.page.setInputFiles('#chat-root input[type=file]', big);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await b.page.waitForSelector('#chat-root .gw-msg:not([hidden]) >> text=larger than the limit');
  assert.equal(await b.page.inputValue('#chat-root .chat-input'), 'draft kept');
  assert.equal(await b.page.locator('#chat-root .chat-msg').count(), before);
});

test('a sync answer that is not JSON shows the message, keeps the draft, and the next sync recovers', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  const { a, b } = users;
  await b.page.fill('#chat-root .chat-input', 'still here');
  let broken = 0;
  await b.page.route('**/api/chat/_matrix/client/v3/sync*', (route) => {
    broken++;
    return route.fulfill({ status: 200, contentType: 'application/json', body: '<html>not json' });
  });
  // A's message ends B's long poll; the next one gets the broken answer.
  await a.page.fill('#chat-root .chat-input', 'are you there?');
  await a.page.keyboard.press('Enter');
  await b.page.waitForSelector('#chat-root .gw-detail-pane .gw-msg >> text=cannot be read', { timeout: 40000 });
  assert.ok(broken >= 1);
  await b.page.unroute('**/api/chat/_matrix/client/v3/sync*');
  await b.page.waitForSelector('#chat-root .chat-msg >> text=are you there?', { timeout: 20000 });
  assert.equal(await b.page.inputValue('#chat-root .chat-input'), 'still here');
});
