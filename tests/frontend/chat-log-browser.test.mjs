// The chat log with a long history: the page draws a bounded window around
// what is in view, follows the reader to both ends and keeps the reader's
// place. The chat service is answered in the browser with one large room.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startClient, startBrowser, stubApi } from './harness.mjs';
import { bigRoomApi } from './big-room.mjs';

const COUNT = 1200;
let client;
let browser;
let page;

before(async () => {
  client = await startClient();
  browser = await startBrowser();
  page = await browser.page();
  await stubApi(page, bigRoomApi(COUNT));
  await page.goto(client.url);
  await page.waitForFunction(() => document.body.dataset.chat === '1', null, { timeout: 20000 });
});

after(async () => {
  if (page) assert.deepEqual(page.__errors || [], [], 'no page errors');
  if (browser) await browser.close();
  if (client) await client.stop();
});

const logState = () =>
  page.evaluate(() => {
    const log = document.querySelector('#chat-root .chat-log');
    const top = log.getBoundingClientRect().top;
    const msgs = [...log.querySelectorAll('.chat-msg')];
    const firstSeen = msgs.find((m) => m.getBoundingClientRect().bottom > top);
    return { drawn: msgs.length, first: msgs[0].dataset.event, last: msgs.at(-1).dataset.event, seen: firstSeen && firstSeen.dataset.event, seenAt: firstSeen && Math.round(firstSeen.getBoundingClientRect().top - top) };
  });
const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('a long conversation: a bounded window that follows the reader to the first message and back, keeping the place', async () => {
  await page.waitForFunction(() => window.QueltChatUI && document.body.dataset.chat === '1');
  await page.evaluate(() => {
    window.QueltShell.showView('chat');
    return window.QueltChatUI.openConversation('!big:corvel.test');
  });
  await page.waitForSelector('#chat-root .chat-msg');
  let s = await logState();
  assert.equal(s.last, '$m' + (COUNT - 1), 'opens at the newest message');
  assert.ok(s.drawn <= 160, 'drawn ' + s.drawn);
  assert.equal(await page.evaluate(() => { const l = document.querySelector('#chat-root .chat-log'); return l.scrollHeight - l.scrollTop - l.clientHeight < 2; }), true, 'scrolled to the end');

  // Up to the very first message: each step keeps the message at the top of
  // the view where it was, and the window stays bounded.
  let steps = 0;
  while (s.first !== '$m0' && steps++ < 200) {
    await page.evaluate(() => document.querySelector('#chat-root .chat-log').scrollBy(0, -250));
    await frames();
    const before = await logState();
    await page.evaluate(() => { document.querySelector('#chat-root .chat-log').scrollTop = 0; });
    await frames();
    s = await logState();
    assert.ok(s.drawn <= 160, 'drawn ' + s.drawn);
    if (before.first !== s.first) {
      // The window grew upwards: what was at the top at scroll position 0 is still drawn.
      const present = await page.$(`#chat-root .chat-msg[data-event="${before.first}"]`);
      assert.ok(present, 'kept ' + before.first);
    }
  }
  assert.equal(s.first, '$m0', 'reached the first message');
  assert.ok(steps < 200);
  // The place is kept when the window changes: reading from the top, the
  // message in view stays in view.
  await page.evaluate(() => document.querySelector('#chat-root .chat-log').scrollBy(0, 400));
  await frames();
  const reading = await logState();
  await page.evaluate(() => window.QueltChatUI.retranslate());
  await frames();
  const after = await logState();
  assert.equal(after.seen, reading.seen);
  assert.ok(Math.abs(after.seenAt - reading.seenAt) <= 2, `${reading.seenAt} -> ${after.seenAt}`);

  // And back down to the newest, by keyboard on the log.
  await page.focus('#chat-root .chat-log');
  steps = 0;
  while (s.last !== '$m' + (COUNT - 1) && steps++ < 400) {
    await page.keyboard.press('End');
    await frames();
    s = await logState();
    assert.ok(s.drawn <= 160, 'drawn ' + s.drawn);
  }
  assert.equal(s.last, '$m' + (COUNT - 1));
});
