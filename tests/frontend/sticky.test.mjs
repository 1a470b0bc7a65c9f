// The sticky-note page's pure rules: what is kept of unsaved edits, how kept
// edits come back against the note read later, colours, the footer and the
// notice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const R = require('../../static/sticky.js');
const M = require('../../static/notes-model.js');

const note = (over = {}) => Object.assign({ etag: 'e1', title: 'Shopping', text: 'milk\n- [ ] bread', color: '', categories: [] }, over);

test('the storage key names the account and the note', () => {
  assert.equal(R.storageKey('demo@corvel.example:443', '/dav/notes/demo/a.ics'), 'quelt.sticky.unsaved:demo%40corvel.example%3A443:/dav/notes/demo/a.ics');
  assert.notEqual(R.storageKey('a@x', 'n'), R.storageKey('b@x', 'n'));
});

test('only edited fields are kept, nothing when nothing is unsaved', () => {
  const base = R.fieldsOf(note());
  assert.equal(R.unsavedEntry(base, R.fieldsOf(note()), false), null);
  const entry = R.unsavedEntry(base, Object.assign({}, base, { text: 'milk\n- [x] bread', color: 'pink' }), true);
  assert.deepEqual(entry, { etag: 'e1', base: { text: 'milk\n- [ ] bread', color: '' }, edited: { text: 'milk\n- [x] bread', color: 'pink' }, conflict: true });
  // A colour outside the palette is no colour.
  assert.equal(R.fieldsOf(note({ color: 'red' })).color, '');
  for (const bad of ['', 'nope', '[]', 'null', '{"edited":3}']) assert.equal(R.readEntry(bad), null, bad);
  assert.deepEqual(R.readEntry(JSON.stringify(entry)), entry);
});

test('kept edits come back against the note read now', () => {
  const kept = (over) => Object.assign({ etag: 'e1', base: { text: 'milk\n- [ ] bread' }, edited: { text: 'milk\n- [ ] bread\neggs' }, conflict: false }, over);
  const cases = [
    { name: 'read-only note', entry: kept(), read: note({ writable: false }), action: 'drop' },
    { name: 'the edit is already there', entry: kept(), read: note({ etag: 'e2', text: 'milk\n- [ ] bread\neggs' }), action: 'drop' },
    { name: 'unchanged meanwhile', entry: kept(), read: note(), action: 'same', draft: 'milk\n- [ ] bread\neggs', base: 'milk\n- [ ] bread' },
    // Someone changed the title only: the text edit lands on top of it.
    { name: 'another field changed', entry: kept(), read: note({ etag: 'e2', title: 'Groceries' }), action: 'rebased', draft: 'milk\n- [ ] bread\neggs', title: 'Groceries' },
    { name: 'the same field changed', entry: kept(), read: note({ etag: 'e2', text: 'milk\n- [x] bread' }), action: 'conflict', draft: 'milk\n- [ ] bread\neggs', base: 'milk\n- [ ] bread' },
    { name: 'it was in conflict', entry: kept({ conflict: true }), read: note({ etag: 'e2', title: 'Groceries' }), action: 'conflict' },
    { name: 'no base kept', entry: kept({ base: null }), read: note({ etag: 'e2' }), action: 'conflict' },
  ];
  for (const c of cases) {
    const r = R.recover(c.entry, c.read, M);
    assert.equal(r.action, c.action, c.name);
    if (c.draft !== undefined) assert.equal(r.draft.text, c.draft, c.name);
    if (c.base !== undefined) assert.equal(r.base.text, c.base, c.name);
    if (c.title !== undefined) assert.equal(r.draft.title, c.title, c.name);
    if (r.action === 'rebased') assert.equal(r.base.etag, 'e2', c.name + ': saves against the version read');
    if (r.action === 'conflict') assert.equal(r.base.etag, c.entry.etag, c.name + ': keeps the old version as its base');
  }
});

test('colours as the style reports them', () => {
  const cases = [
    ['rgb(240, 230, 140)', '#f0e68c'],
    ['rgba(42, 51, 60, 1)', '#2a333c'],
    ['rgba(0, 0, 0, 0)', ''],
    ['#abc', '#aabbcc'],
    ['#E7EAED', '#e7eaed'],
    [' khaki ', ''],
    ['', ''],
  ];
  for (const [css, want] of cases) assert.equal(R.hexColour(css), want, css);
});

test('the footer while editing, and the notice', () => {
  const draft = (text) => R.fieldsOf(note({ text }));
  assert.deepEqual(R.footer(draft('x'.repeat(100001)), {}, false, M), { kind: 'error', key: 'gw.err.textTooLong' });
  assert.equal(R.footer(Object.assign(draft(' '), { title: '' }), {}, false, M).key, 'gw.err.needsTitleOrText');
  assert.deepEqual(R.footer(draft('x'.repeat(90000)), {}, true, M), { kind: 'count', text: '90000 / 100000' });
  assert.equal(R.footer(draft('short'), {}, true, M).key, 'st.saving');
  assert.equal(R.footer(draft('short'), {}, false, M).key, 'st.hint');
  assert.equal(R.noticeKey({ gone: true, server: note() }), 'st.gone');
  assert.equal(R.noticeKey({ gone: false, server: null }), 'st.loading');
  assert.equal(R.noticeKey({ gone: false, server: note({ writable: false }) }), 'st.readOnly');
  assert.equal(R.noticeKey({ gone: false, server: note() }), '');
});

test('only a positive whole request number is sent back', () => {
  for (const [r, want] of [[7, 7], [0, undefined], [-1, undefined], [1.5, undefined], ['7', undefined], [undefined, undefined], [2 ** 53, undefined]]) {
    assert.equal(R.requestNumber(r), want, String(r));
  }
});
