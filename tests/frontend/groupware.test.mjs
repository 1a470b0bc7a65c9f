// Pure rules of the groupware sections, loaded exactly as the page loads
// them. Dates are local to Rome, where clocks change in spring and autumn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

process.env.TZ = 'Europe/Rome';
const require = createRequire(import.meta.url);
const G = require('../../static/groupware.js');
const M = require('../../static/notes-model.js');

test('search folds case and diacritics, including letters without a decomposition', () => {
  const cases = [
    ['Ødegaard', 'odegaard'],
    ['ÆSIR', 'aesir'],
    ['Œuvre', 'oeuvre'],
    ['Łukasz', 'lukasz'],
    ['Đorđe', 'dorde'],
    ['Ðan', 'dan'],
    ['Þór', 'thor'],
    ['Straße', 'strasse'],
    ['İstanbul', 'istanbul'],
    ['Émilie Durand', 'emilie durand'],
    ['Ñandú', 'nandu'],
    [null, ''],
  ];
  for (const [input, want] of cases) assert.equal(G.fold(input), want, String(input));
});

test('jump-bar letters: A to Z after folding, "#" for digits, symbols and empty names', () => {
  const cases = [['anna', 'A'], ['Émilie', 'E'], ['Ødegaard', 'O'], ['Łukasz', 'L'], [' zoe', 'Z'], ['3M Italia', '#'], ['+39 02', '#'], ['', '#'], ['«Bar»', '#'], ['Þór', 'T']];
  for (const [name, want] of cases) assert.equal(G.letterOf(name), want, name);
  assert.deepEqual(G.LETTERS.slice(-2), ['Z', '#']);
});

test('caller numbers match on equal digits, or on the last digits when both are long enough', () => {
  const cases = [
    ['+39 333 123 4567', '3331234567', true], // last 9 of the shorter (10 digits)
    ['0039 333 1234567', '+39 333-123-4567', true],
    ['202', '202', true],
    ['202', '1202', false], // shorter than 7 digits: whole strings only
    ['1234567', '99 1234567', true], // 7 digits: last 7
    ['123456', '99123456', false],
    ['+39 02 1234 5678', '+41 02 1234 5678', true], // last 9 equal
    ['+39 02 1234 5678', '+39 03 1234 5678', false],
    ['', '', false],
  ];
  for (const [a, b, want] of cases) assert.equal(G.numbersMatch(a, b), want, `${a} ~ ${b}`);
});

test('the opened collection: remembered, else personal, else first writable, else first', () => {
  const ro = { href: '/a/shared/', writable: false };
  const w = { href: '/a/team/', writable: true };
  const p = { href: '/a/personal', writable: true };
  assert.equal(G.pickCollection([ro, w, p], '/a/team/'), w);
  assert.equal(G.pickCollection([ro, w, p], '/a/gone/'), p);
  assert.equal(G.pickCollection([ro, w], null), w);
  assert.equal(G.pickCollection([ro], null), ro);
  assert.equal(G.pickCollection([], null), null);
  assert.equal(G.contactName({ first: 'Anna', last: 'Ferri' }), 'Anna Ferri');
  assert.equal(G.contactName({ org: 'Tessorn' }), 'Tessorn');
  assert.equal(G.contactName({}), '');
});

test('reminder choices offer a stored value outside the list as its own option', () => {
  assert.deepEqual(G.reminderChoices(15), G.REMINDER_CHOICES);
  assert.deepEqual(G.reminderChoices(45), [0, 5, 10, 15, 30, 45, 60, 120, 1440, 2880, 10080]);
  assert.deepEqual(G.reminderChoices(undefined), G.REMINDER_CHOICES);
});

test('date ranges per mode across month ends, leap years and clock changes', () => {
  const iso = (d) => `${G.ymd(d)} ${G.hm(d)}:${String(d.getSeconds()).padStart(2, '0')}.${String(d.getMilliseconds()).padStart(3, '0')}`;
  const cases = [
    ['day', new Date(2026, 2, 29, 15), '2026-03-29 00:00:00.000', '2026-03-29 23:59:59.999', 23],
    ['week', new Date(2026, 2, 25, 12), '2026-03-23 00:00:00.000', '2026-03-29 23:59:59.999', 7 * 24 - 1],
    ['week', new Date(2026, 9, 25, 12), '2026-10-19 00:00:00.000', '2026-10-25 23:59:59.999', 7 * 24 + 1],
    ['week', new Date(2026, 0, 31), '2026-01-26 00:00:00.000', '2026-02-01 23:59:59.999', 7 * 24],
    ['week', new Date(2026, 1, 2), '2026-02-02 00:00:00.000', '2026-02-08 23:59:59.999', 7 * 24], // a Monday
    ['week', new Date(2026, 1, 8), '2026-02-02 00:00:00.000', '2026-02-08 23:59:59.999', 7 * 24], // a Sunday
    ['month', new Date(2028, 1, 10), '2028-02-01 00:00:00.000', '2028-02-29 23:59:59.999', 29 * 24],
    ['month', new Date(2026, 11, 31), '2026-12-01 00:00:00.000', '2026-12-31 23:59:59.999', 31 * 24],
  ];
  for (const [mode, day, from, to, hours] of cases) {
    const r = G.range(mode, day);
    assert.equal(iso(r.from), from, `${mode} of ${day}`);
    assert.equal(iso(r.to), to, `${mode} of ${day}`);
    assert.equal(Math.round((r.to - r.from + 1) / 3600000), hours, `${mode} of ${day}: hours`);
  }
  // The arrows move one whole unit.
  assert.equal(G.ymd(G.shift('month', new Date(2026, 0, 31), 1)), '2026-02-01');
  assert.equal(G.ymd(G.shift('month', new Date(2026, 0, 31), -1)), '2025-12-01');
  assert.equal(G.ymd(G.shift('week', new Date(2026, 2, 23), 1)), '2026-03-30');
  assert.equal(G.shift('week', new Date(2026, 2, 23), 1).getHours(), 0);
  assert.equal(G.ymd(G.shift('day', new Date(2026, 1, 28), 1)), '2026-03-01');
});

test('wall-clock times in a zone become instants, and back', () => {
  const cases = [
    ['2026-07-01', '10:00', 'Europe/Rome', '2026-07-01T08:00:00.000Z'],
    ['2026-01-15', '10:00', 'Europe/Rome', '2026-01-15T09:00:00.000Z'],
    ['2026-01-15', '10:00', 'America/New_York', '2026-01-15T15:00:00.000Z'],
    ['2026-03-29', '02:30', 'Europe/Rome', '2026-03-29T01:30:00.000Z'], // skipped hour: moves forward
    ['2026-10-25', '01:30', 'Asia/Tokyo', '2026-10-24T16:30:00.000Z'],
  ];
  for (const [date, time, tz, want] of cases) assert.equal(G.zonedToInstant(date, time, tz).toISOString(), want, `${date} ${time} ${tz}`);
  assert.deepEqual(G.instantToZoned('2026-07-01T08:00:00Z', 'Europe/Rome'), { date: '2026-07-01', time: '10:00' });
  assert.deepEqual(G.instantToZoned('2026-07-01T08:00:00Z', 'Asia/Tokyo'), { date: '2026-07-01', time: '17:00' });
  assert.deepEqual(G.instantToZoned('not a date', 'Europe/Rome'), { date: '', time: '' });
  assert.equal(G.validZone('Mars/Olympus'), false);
});

test('alarms: keys, due, late by more than 15 minutes, announced once, pruned after 7 days', () => {
  const ev = { href: '/c/1.ics', start: '2026-03-29T10:00:00Z', summary: 'X', reminders: [{ minutes: 15, at: '2026-03-29T09:45:00Z' }, { minutes: 5, at: 'garbage' }, { at: '2026-03-29T08:00:00Z' }] };
  const alarms = G.alarmsOf([ev, { href: '/c/2.ics', start: '2026-03-29T11:00:00Z' }, null], 'Personal');
  assert.deepEqual(alarms.map((a) => a.key), ['/c/1.ics|2026-03-29T10:00:00Z|2026-03-29T09:45:00Z', '/c/1.ics|2026-03-29T10:00:00Z|2026-03-29T08:00:00Z']);
  const at = Date.parse('2026-03-29T09:45:00Z');
  const a = alarms[0];
  const cases = [
    [at - 1, {}, 'wait'],
    [at, {}, 'announce'],
    [at + 15 * 60000, {}, 'announce'],
    [at + 15 * 60000 + 1, {}, 'skip'],
    [at + 1000, { [a.key]: at }, 'done'],
  ];
  for (const [now, shown, want] of cases) assert.equal(G.alarmDecision(a, now, shown), want, `${now - at} ms`);
  const now = Date.parse('2026-04-10T00:00:00Z');
  assert.deepEqual(G.pruneShown({ old: now - 7 * 86400000 - 1, fresh: now - 86400000 }, now), { fresh: now - 86400000 });
});

test('tasks: open before completed, overdue first, by due, undated last, by priority, title, href', () => {
  const now = new Date(2026, 2, 25, 12, 0).getTime();
  const list = [
    { href: 'h', summary: 'done overdue', due: '2026-03-01', allDay: true, completed: true },
    { href: 'g', summary: 'undated none', priority: 0 },
    { href: 'f', summary: 'undated high', priority: 1 },
    { href: 'e2', summary: 'Ábc', due: '2026-03-27', allDay: true, priority: 5 },
    { href: 'e1', summary: 'abc', due: '2026-03-27', allDay: true, priority: 5 },
    { href: 'd', summary: 'timed later today', due: new Date(2026, 2, 25, 18).toISOString(), priority: 9 },
    { href: 'c', summary: 'today all-day (not overdue)', due: '2026-03-25', allDay: true },
    { href: 'b', summary: 'timed past', due: new Date(2026, 2, 25, 9).toISOString() },
    { href: 'a', summary: 'yesterday', due: '2026-03-24', allDay: true, priority: 9 },
    { href: 'x', summary: 'unreadable due', due: 'next week', priority: 5 },
  ];
  const order = list.slice().sort((p, q) => G.compareTasks(p, q, now)).map((x) => x.href);
  assert.deepEqual(order, ['a', 'b', 'c', 'd', 'e1', 'e2', 'f', 'x', 'g', 'h']);
  assert.equal(G.taskOverdue({ due: '2026-03-25', allDay: true }, now), false);
  assert.equal(G.taskOverdue({ due: '2026-03-24' }, now), true);
  assert.equal(G.taskOverdue({ due: '2026-03-24', completed: true }, now), false);
  assert.equal(G.holdsTasks({ kind: 'calendar', components: ['VEVENT'] }), false);
  assert.equal(G.holdsTasks({ components: ['VEVENT', 'VTODO'] }), true);
  assert.equal(G.holdsTasks({ kind: 'notes' }), false);
  assert.equal(G.holdsTasks({ href: '/x/' }), true);
});

test('notes: limits, counters and refusal words; stored text longer than a limit goes back unchanged', () => {
  const long = 'x'.repeat(M.LIMITS.text + 1);
  const cases = [
    [{ title: ' ', text: '\n' }, null, 'needsTitleOrText'],
    [{ title: 'a'.repeat(1001) }, null, 'titleTooLong'],
    [{ title: 'a'.repeat(1000) }, null, ''],
    [{ text: long }, null, 'textTooLong'],
    [{ text: long }, { text: long }, ''],
    [{ text: long + 'y' }, { text: long }, 'textTooLong'],
    [{ title: 't', categories: Array.from({ length: 51 }, (_, i) => 'c' + i) }, null, 'tooManyCategories'],
    [{ title: 't', categories: ['c'.repeat(101)] }, null, 'categoryTooLong'],
    [{ title: 't', categories: ['c'.repeat(101)] }, { categories: ['c'.repeat(101)] }, ''],
  ];
  for (const [note, stored, want] of cases) assert.equal(M.validate(note, stored), want, JSON.stringify(note).slice(0, 60));
  assert.equal(M.counter(899, 1000), '');
  assert.equal(M.counter(900, 1000), '900 / 1000');
  assert.deepEqual(M.parseCategories(' Work, home ,,Work'), ['Work', 'home']);
});

test('notes: checklist lines with indentation, and a tick changes one character', () => {
  const text = '- [ ] one\n  - [x] two\n\t- [X] three\n    - [ ] four\n-[ ] not\n- [] not\nplain';
  const ls = M.lines(text);
  assert.deepEqual(ls.map((l) => (l.check ? [l.level, l.checked, l.label] : null)), [[0, false, 'one'], [1, true, 'two'], [1, true, 'three'], [2, false, 'four'], null, null, null]);
  const ticked = M.tick(text, 3, true);
  assert.equal(ticked.length, text.length);
  assert.equal([...ticked].filter((c, i) => c !== text[i]).length, 1);
  assert.equal(M.lines(ticked)[3].checked, true);
  assert.equal(M.tick(text, 2, false).split('\n')[2], '\t- [ ] three');
  assert.equal(M.tick(text, 2, true), text, 'an X stays an X');
  assert.equal(M.tick(text, 4, true), null);
  assert.equal(M.hasChecklist('plain'), false);
});

test('notes: links start, stop and lose trailing punctuation by the rules', () => {
  const cases = [
    ['see https://example.com/a.', [['https://example.com/a', 'https://example.com/a']]],
    ['(www.example.com/x)', [['www.example.com/x', 'https://www.example.com/x']]],
    ['https://en.wikipedia.org/wiki/Foo_(bar))', [['https://en.wikipedia.org/wiki/Foo_(bar)', 'https://en.wikipedia.org/wiki/Foo_(bar)']]],
    ['mailto:anna@example.com, then', [['mailto:anna@example.com', 'mailto:anna@example.com']]],
    ['<http://a.example/b>"q"', [['http://a.example/b', 'http://a.example/b']]],
    ['https://a.example/p\\q', [['https://a.example/p', 'https://a.example/p']]],
    ['go to www. now', []],
    ['http://localhost:8080/', []],
    ['http://a..b', []],
    ['awww.example.com', []],
    ['HTTPS://Example.com?!', [['HTTPS://Example.com', 'HTTPS://Example.com']]],
    ['two: http://a.example and www.b.example;', [['http://a.example', 'http://a.example'], ['www.b.example', 'https://www.b.example']]],
  ];
  for (const [text, want] of cases) assert.deepEqual(M.findLinks(text).map((l) => [l.text, l.url]), want, text);
  const [l] = M.findLinks('x www.example.com/y, z');
  assert.equal('x www.example.com/y, z'.slice(l.start, l.end), 'www.example.com/y');
});

test('notes: Reload keeps only the fields the user changed on top of the stored note', () => {
  const base = { title: 'T', text: 'a', color: 'khaki', categories: ['x'] };
  const mine = { title: 'T mine', text: 'a', color: 'khaki', categories: ['x', 'y'] };
  const stored = { href: '/n/1', etag: '"9"', title: 'T theirs', text: 'b', color: 'pink', categories: ['x'] };
  const { note, changed } = M.merge(base, mine, stored);
  assert.deepEqual(changed, ['title', 'categories']);
  assert.deepEqual(note, { href: '/n/1', etag: '"9"', title: 'T mine', text: 'b', color: 'pink', categories: ['x', 'y'] });
  // Nothing typed: the stored note is taken whole.
  assert.deepEqual(M.merge(base, { ...base }, stored).note, stored);
});

test('notes: board places the unplaced oldest first in the first free cell, row by row', () => {
  const notes = [
    { uid: 'c', created: '2026-01-03' },
    { uid: 'a', created: '2026-01-01' },
    { uid: 'b2', created: '2026-01-02' },
    { uid: 'b1', created: '2026-01-02' },
    { uid: 'saved', created: '2025-01-01' },
  ];
  const places = M.placeAll(notes, { saved: { x: 272, y: 16, w: 240, h: 200 } });
  assert.deepEqual(places.saved, { x: 272, y: 16, w: 240, h: 200 });
  assert.deepEqual(places.a, { x: 16, y: 16, w: 240, h: 200 });
  assert.deepEqual(places.b1, { x: 528, y: 16, w: 240, h: 200 }); // cell 2 is taken
  assert.deepEqual(places.b2, { x: 784, y: 16, w: 240, h: 200 });
  assert.deepEqual(places.c, { x: 16, y: 232, w: 240, h: 200 }); // four columns in 1,200
  // The board ends at 20,000: 92 rows of 4.
  const many = Array.from({ length: 400 }, (_, i) => ({ uid: 'n' + String(i).padStart(3, '0'), created: '2026' }));
  const all = M.placeAll(many, {});
  assert.equal(Object.keys(all).length, 92 * 4);
  assert.ok(Object.values(all).every((p) => p.y + p.h <= 20000));
});

test('notes: default collection for a new note', () => {
  const cases = [
    [[{ href: '/n/u/office/', writable: true, shared: true, default: false }, { href: '/n/u/mine/', writable: true, default: true }], '/n/u/mine/'],
    [[{ href: '/n/u/office/', writable: true, shared: true }, { href: '/n/u/personal', writable: true, shared: false }], '/n/u/personal'],
    [[{ href: '/n/u/shared/', writable: true, shared: true }, { href: '/n/u/other/', writable: true, shared: false }], '/n/u/other/'],
    [[{ href: '/n/u/ro/', writable: false }, { href: '/n/u/team/', writable: true, shared: true }], '/n/u/team/'],
    [[{ href: '/n/u/ro/', writable: false }], null],
  ];
  for (const [cols, want] of cases) {
    const got = M.defaultCollection(cols);
    assert.equal(got ? got.href : null, want);
  }
});

test('errors read as the translated word, no answer as the appliance not answering, else their text', () => {
  const en = G.strings.en;
  G.init({ t: (k) => (k in en ? en[k] : k), lang: 'en' });
  const cases = [
    [G.requestError(409, { error: 'conflict' }), en['gw.err.conflict']],
    [G.requestError(403, { error: 'readOnly' }), en['gw.err.readOnly']],
    [G.requestError(502, { error: 'cannot reach Corvel at x: refused' }), en['gw.err.unreachable']],
    [Object.assign(new Error('The client could not be reached.'), { status: 0 }), en['gw.err.unreachable']],
    [G.requestError(500, { error: 'disk full' }), 'disk full'],
    [G.requestError(500, null), 'error 500'],
  ];
  for (const [err, want] of cases) assert.equal(G.errorText(err), want, err.message);
  assert.equal(G.isConflict(G.requestError(409, { error: 'conflict' })), true);
  assert.equal(G.isConflict(G.requestError(409, { error: 'stickyLimit' })), false);
});
