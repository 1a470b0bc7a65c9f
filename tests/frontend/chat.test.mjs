// Pure rules of the chat section, loaded exactly as the page loads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const C = require('../../static/chat.js');
const G = require('../../static/groupware.js');

test('local and transaction identifiers: prefix, milliseconds, base-36 text, and unique', () => {
  assert.match(C.localId(1700000000123), /^local-1700000000123-[0-9a-z]+$/);
  assert.match(C.txnId(1700000000123), /^quelt-1700000000123-[0-9a-z]+$/);
  assert.equal(C.txnId(5, () => 0.5), 'quelt-5-i');
  // A random source of 0 still gives a non-empty text.
  assert.match(C.localId(5, () => 0), /^local-5-.+$/);
  const seen = new Set(Array.from({ length: 200 }, () => C.txnId(1)));
  assert.equal(seen.size, 200);
  // The relay's transaction rule: 1 to 64 of letters, digits and "._-".
  assert.match(C.txnId(Date.now()), /^[A-Za-z0-9._-]{1,64}$/);
});

test('sync: 30-second long poll after the first, the filter, and 5 seconds after a failure only', () => {
  const first = new URLSearchParams(C.syncQuery('', true));
  assert.equal(first.get('timeout'), '0');
  assert.equal(first.has('since'), false);
  const next = new URLSearchParams(C.syncQuery('s42_7', false));
  assert.equal(next.get('timeout'), '30000');
  assert.equal(next.get('since'), 's42_7');
  const f = JSON.parse(next.get('filter'));
  assert.equal(f.room.timeline.limit, 30);
  assert.equal(f.room.state.lazy_load_members, true);
  assert.deepEqual(f.presence, { not_types: ['*'] });
  assert.equal(C.syncDelay(true), 5000);
  assert.equal(C.syncDelay(false), 0);
});

test('answers carry only the relation; fallbacks are stripped; forwards drop the relation', () => {
  assert.deepEqual(C.messageContent('ok', '$abc'), { msgtype: 'm.text', body: 'ok', 'm.relates_to': { 'm.in_reply_to': { event_id: '$abc' } } });
  assert.deepEqual(C.messageContent('plain'), { msgtype: 'm.text', body: 'plain' });
  const cases = [
    ['> <@anna:x> where?\n> second line\n\nhere', 'here'],
    ['no quote', 'no quote'],
    ['>not a fallback marker without space', '>not a fallback marker without space'],
    ['line\n> quoted later stays', 'line\n> quoted later stays'],
  ];
  for (const [inText, out] of cases) assert.equal(C.stripFallback(inText), out, inText);
  const file = { msgtype: 'm.file', body: 'a.pdf', url: 'mxc://srv/abc', 'm.relates_to': { 'm.in_reply_to': { event_id: '$x' } } };
  assert.deepEqual(C.forwardContent(file), { msgtype: 'm.file', body: 'a.pdf', url: 'mxc://srv/abc' });
  assert.equal('m.relates_to' in file, true, 'the original is not changed');
});

test('notifications: not the user own, not twice, at most 3 per room then one line', () => {
  const ev = (id, sender, type = 'm.room.message') => ({ event_id: id, sender, type, content: { body: id } });
  const arrived = [
    { room: '!a:x', event: ev('$1', '@me:x') },
    { room: '!a:x', event: ev('$2', '@anna:x') },
    { room: '!a:x', event: ev('$3', '@anna:x') },
    { room: '!a:x', event: ev('$4', '@anna:x') },
    { room: '!a:x', event: ev('$5', '@anna:x') },
    { room: '!a:x', event: ev('$6', '@anna:x') },
    { room: '!b:x', event: ev('$7', '@marco:x') },
    { room: '!b:x', event: ev('$8', '@marco:x', 'm.room.member') },
    { room: '!b:x', event: Object.assign(ev('$9', '@marco:x'), { unsigned: { redacted_because: {} } }) },
  ];
  const { out, keys } = C.notices(arrived, '@me:x', { $2: 1 });
  assert.deepEqual(keys, ['$3', '$4', '$5', '$6', '$7']);
  assert.deepEqual(
    out.map((n) => n.more ? `${n.room}+${n.more}` : n.event.event_id),
    ['$3', '$4', '$5', '$7', '!a:x+1'],
  );
  const now = Date.UTC(2026, 0, 10);
  // The chat's remembered messages are pruned by the core's 7-day rule.
  const pruned = G.pruneShown({ old: now - 7 * 86400000 - 1, edge: now - 7 * 86400000 + 1, fresh: now }, now);
  assert.deepEqual(Object.keys(pruned).sort(), ['edge', 'fresh']);
});

test('read receipts mark the last own message each reader reached', () => {
  const tl = [
    { event_id: '$1', sender: '@me:x' },
    { event_id: '$2', sender: '@me:x' },
    { event_id: '$3', sender: '@anna:x' },
    { event_id: '$4', sender: '@me:x' },
  ];
  const marks = C.receiptMarks(tl, { '@anna:x': { eventId: '$3', ts: 100 }, '@marco:x': { eventId: '$2', ts: 300 }, '@me:x': { eventId: '$4', ts: 1 }, '@gone:x': { eventId: '$zz', ts: 9 } }, '@me:x');
  assert.deepEqual(Object.fromEntries(marks), { $2: { count: 2, ts: 300 } });
  assert.equal(C.receiptMarks(tl, { '@anna:x': { eventId: '$4', ts: 5 } }, '@me:x').get('$4').count, 1);
});

test('media addresses and the emoji grid', () => {
  assert.deepEqual(C.mxcParts('mxc://chat.example:8448/AbC_12-x'), ['chat.example:8448', 'AbC_12-x']);
  for (const bad of ['mxc://srv/../etc', 'https://srv/x', 'mxc://srv/a/b', '', null]) assert.equal(C.mxcParts(bad), null, String(bad));
  assert.equal(C.EMOJI.length, 64);
  assert.equal(new Set(C.EMOJI).size, 64);
});
