// Pure rules of the files section, loaded exactly as the page loads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const F = require('../../static/files.js');

const rows = (entry) => Object.fromEntries(F.permissionRows(entry).map((r) => [r.row, r.state]));

test('permission rows: five rows in order, each from the rights it needs, a deny wins', () => {
  assert.deepEqual(F.permissionRows({}).map((r) => r.row), ['full', 'modify', 'readExecute', 'read', 'write']);
  const cases = [
    [{ allow: ['read', 'write', 'execute', 'delete', 'changePermissions', 'takeOwnership'] }, { full: 'allow', modify: 'allow', readExecute: 'allow', read: 'allow', write: 'allow' }],
    [{ allow: ['read', 'write', 'execute', 'delete'] }, { full: 'none', modify: 'allow', readExecute: 'allow', read: 'allow', write: 'allow' }],
    [{ allow: ['read', 'execute'] }, { full: 'none', modify: 'none', readExecute: 'allow', read: 'allow', write: 'none' }],
    [{ allow: ['read'] }, { full: 'none', modify: 'none', readExecute: 'none', read: 'allow', write: 'none' }],
    [{ allow: ['write'] }, { full: 'none', modify: 'none', readExecute: 'none', read: 'none', write: 'allow' }],
    // A read-only mark: changes denied over a full allow.
    [{ allow: ['read', 'write', 'execute', 'delete'], deny: ['write', 'delete'] }, { full: 'deny', modify: 'deny', readExecute: 'allow', read: 'allow', write: 'deny' }],
    [{ deny: ['read'] }, { full: 'deny', modify: 'deny', readExecute: 'deny', read: 'deny', write: 'none' }],
    // Unknown words and malformed lists change nothing.
    [{ allow: 'read', deny: null }, { full: 'none', modify: 'none', readExecute: 'none', read: 'none', write: 'none' }],
    [{ allow: ['read', 'list', 7] }, { full: 'none', modify: 'none', readExecute: 'none', read: 'allow', write: 'none' }],
  ];
  for (const [entry, want] of cases) assert.deepEqual(rows(entry), want, JSON.stringify(entry));
});

test('keep both: stem, space, (n), extension; n from 2 or one past an existing (n); first free in lower case', () => {
  const taken = (...names) => new Set(names.map((n) => n.toLowerCase()));
  const cases = [
    ['report.pdf', taken('report.pdf'), 'report (2).pdf'],
    ['report.pdf', taken('report.pdf', 'REPORT (2).PDF', 'report (3).pdf'), 'report (4).pdf'],
    ['report (3).pdf', taken('report (3).pdf'), 'report (4).pdf'],
    ['report (3).pdf', taken('report (3).pdf', 'report (4).pdf'), 'report (5).pdf'],
    ['Makefile', taken('makefile'), 'Makefile (2)'],
    ['.bashrc', taken('.bashrc'), '.bashrc (2)'],
    ['archive.tar.gz', taken(), 'archive.tar (2).gz'],
    ['x(2).txt', taken(), 'x(2) (2).txt'],
  ];
  for (const [name, set, want] of cases) assert.equal(F.keepBothName(name, set), want, name);
});

test('upload preconditions: absent for a new name, else the listed version, else time and size', () => {
  assert.deepEqual(F.precondition(null), { ifAbsent: '1' });
  assert.deepEqual(F.precondition({ version: 'v7', mtime: 5, size: 9 }), { ifVersion: 'v7' });
  assert.deepEqual(F.precondition({ version: '', mtime: 1700000000, size: 0 }), { ifMtime: '1700000000', ifSize: '0' });
  assert.equal(F.tooManyAttempts(5), false);
  assert.equal(F.tooManyAttempts(6), true);
});

test('listings: malformed entries dropped, folders first with the recycle folder last of them, names as people read them', () => {
  const data = {
    entries: [
      { name: 'file 10.txt', kind: 'file', size: 3, mtime: 1, version: 'a' },
      null,
      { kind: 'file' },
      { name: '.recycle', kind: 'dir' },
      { name: 'file 9.txt', kind: 'file', size: '4' },
      { name: 'Zeta', kind: 'dir' },
      { name: 'alpha', kind: 'dir', readOnly: true },
      { name: 'Émile.doc', kind: 'other' },
    ],
  };
  const list = F.sortEntries(F.cleanEntries(data));
  assert.deepEqual(list.map((e) => e.name), ['alpha', 'Zeta', '.recycle', 'Émile.doc', 'file 9.txt', 'file 10.txt']);
  const nine = list.find((e) => e.name === 'file 9.txt');
  assert.deepEqual(nine, { name: 'file 9.txt', kind: 'file', size: 4, mtime: 0, readOnly: false, version: '' });
  assert.equal(list.find((e) => e.name === 'alpha').readOnly, true);
  assert.deepEqual(F.cleanEntries({ entries: 'x' }), []);
  assert.equal(F.joinPath('', 'a'), 'a');
  assert.equal(F.joinPath('a/b', 'c'), 'a/b/c');
  assert.equal(F.parentOf('a/b/c'), 'a/b');
  assert.equal(F.parentOf('a'), '');
});
