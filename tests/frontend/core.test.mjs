// Pure rules of the shell, loaded exactly as the page loads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const core = require('../../static/shell-core.js');
const strings = require('../../static/shell-strings.js');

test('speeds: megabits with one decimal, whole kilobits, zero below', () => {
  const cases = [
    [999, 'en', '0', 'Mb/s'],
    [0, 'en', '0', 'Mb/s'],
    [-5, 'en', '0', 'Mb/s'],
    [NaN, 'en', '0', 'Mb/s'],
    [undefined, 'it', '0', 'Mb/s'],
    [1000, 'en', '1', 'kb/s'],
    [86400, 'it', '86', 'kb/s'],
    [999999, 'en', '999', 'kb/s'],
    [1000000, 'en', '1.0', 'Mb/s'],
    [1500000, 'en', '1.5', 'Mb/s'],
    [1500000, 'it', '1,5', 'Mb/s'],
    [123456789, 'it', '123,5', 'Mb/s'],
  ];
  for (const [bps, lang, value, unit] of cases) {
    assert.deepEqual(core.formatRate(bps, lang), { value, unit }, `${bps} bit/s in ${lang}`);
  }
});

test('latency is rounded, and absent without a measurement', () => {
  assert.equal(core.latencyValue(23.4), 23);
  assert.equal(core.latencyValue(23.5), 24);
  assert.equal(core.latencyValue(0.4), 0);
  for (const none of [0, -1, null, undefined, 'x', Infinity]) assert.equal(core.latencyValue(none), null, String(none));
});

test('uptime reads hh:mm:ss and keeps counting hours', () => {
  assert.equal(core.formatUptime(0), '00:00:00');
  assert.equal(core.formatUptime(59.9), '00:00:59');
  assert.equal(core.formatUptime(3725), '01:02:05');
  assert.equal(core.formatUptime(100 * 3600 + 1), '100:00:01');
  assert.equal(core.formatUptime(undefined), '00:00:00');
});

test('fingerprints show as upper-case pairs; "public" is recognised loosely', () => {
  const fp = 'a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90';
  const shown = core.fingerprintPairs(fp);
  assert.equal(shown.split(':').length, 32);
  assert.match(shown, /^A1:B2:C3:D4:E5:F6:07:18:/);
  assert.equal(core.fingerprintPairs(''), '');
  assert.ok(core.isPublicRecord('  Public '));
  assert.ok(!core.isPublicRecord(fp));
  assert.ok(core.sameText(' ABC ', 'abc'));
  assert.ok(!core.sameText('abc', 'abd'));
});

test('error codes split at the first colon', () => {
  assert.deepEqual(core.splitCode('passwordNotStored: the keyring is locked: try again'), {
    code: 'passwordNotStored',
    detail: 'the keyring is locked: try again',
  });
  assert.deepEqual(core.splitCode('vpnInUse:'), { code: 'vpnInUse', detail: '' });
  assert.deepEqual(core.splitCode('running'), { code: 'running', detail: '' });
  assert.deepEqual(core.splitCode(undefined), { code: '', detail: '' });
});

test('code cells: typing, Backspace, arrows and paste', () => {
  const E = core.emptyCells();
  // Typing keeps the last digit and moves on; the last cell keeps the focus.
  let r = core.otpType(E, 0, '7');
  assert.deepEqual(r, { cells: ['7', '', '', '', '', ''], focus: 1 });
  r = core.otpType(['1', '2', '3', '4', '5', '6'], 2, '39');
  assert.equal(r.cells[2], '9');
  assert.equal(r.focus, 3);
  r = core.otpType(['1', '2', '3', '4', '5', ''], 5, '8');
  assert.deepEqual(r, { cells: ['1', '2', '3', '4', '5', '8'], focus: 5 });
  r = core.otpType(['1', '', '', '', '', ''], 0, 'a');
  assert.deepEqual(r, { cells: E, focus: 0 }, 'a letter leaves the cell empty');

  // Backspace: a full cell empties in place; an empty one clears the previous.
  r = core.otpBackspace(['1', '2', '', '', '', ''], 1);
  assert.deepEqual(r, { cells: ['1', '', '', '', '', ''], focus: 1 });
  r = core.otpBackspace(['1', '2', '', '', '', ''], 2);
  assert.deepEqual(r, { cells: ['1', '', '', '', '', ''], focus: 1 });
  r = core.otpBackspace(E, 0);
  assert.deepEqual(r, { cells: E, focus: 0 });

  // Arrows move and stop at the ends.
  assert.equal(core.otpMove(0, 'ArrowLeft'), 0);
  assert.equal(core.otpMove(2, 'ArrowLeft'), 1);
  assert.equal(core.otpMove(5, 'ArrowRight'), 5);
  assert.equal(core.otpMove(3, 'Home'), 0);
  assert.equal(core.otpMove(0, 'End'), 5);
  assert.equal(core.otpMove(0, 'a'), null);

  // Paste: six digits with spaces fill every cell; fewer spread from the cell.
  r = core.otpPaste(E, 0, '12 34 56');
  assert.deepEqual(r, { cells: ['1', '2', '3', '4', '5', '6'], focus: 5 });
  r = core.otpPaste(E, 3, ' 123-456 789');
  assert.deepEqual(r.cells, ['1', '2', '3', '4', '5', '6'], 'a whole code fills from the first cell');
  r = core.otpPaste(['9', '9', '', '', '', ''], 2, '45');
  assert.deepEqual(r, { cells: ['9', '9', '4', '5', '', ''], focus: 4 });
  r = core.otpPaste(E, 4, '1234');
  assert.deepEqual(r.cells, ['', '', '', '', '1', '2'], 'digits past the last cell are dropped');
  r = core.otpPaste(E, 1, 'no digits');
  assert.deepEqual(r, { cells: E, focus: 1 });

  assert.equal(core.otpCode(['1', '', '3', 'x', '5', '6']), '1356');
  assert.equal(core.otpCode(E), '');
});

test('server suggestions follow the typed address', () => {
  const cases = [
    ['corvel.example.com', { vpn: 'vpn.corvel.example.com', pbx: 'corvel.example.com' }],
    ['https://corvel.example.com:8443/base', { vpn: 'vpn.corvel.example.com', pbx: 'corvel.example.com' }],
    ['  user@corvel.example.com  ', { vpn: 'vpn.corvel.example.com', pbx: 'corvel.example.com' }],
    ['corvel', { vpn: 'corvel', pbx: 'corvel:443' }],
    ['192.168.1.10', { vpn: '192.168.1.10', pbx: '192.168.1.10:443' }],
    ['https://192.168.1.10:4443', { vpn: '192.168.1.10', pbx: '192.168.1.10:443' }],
    ['[2001:db8::1]:8443', { vpn: '[2001:db8::1]', pbx: '[2001:db8::1]:443' }],
    ['', null],
    [':8443', null],
  ];
  for (const [typed, want] of cases) assert.deepEqual(core.deriveServers(typed), want, typed);
  assert.equal(core.authorityOf('https://corvel.example.com:8443/x'), 'corvel.example.com:8443');
});

test('tiles follow the entitlements and the loaded sections', () => {
  const base = { vpn: '1', phone: '1', 'phone-avail': '0', groupware: '0', vault: '0', chat: '0', drive: '0', notes: '0', tasks: '0', 'set-up': '1' };
  const all = { chat: true, contacts: true, calendar: true, notes: true, tasks: true, vault: true, files: true };

  let t = core.tileStates(base, false, all);
  assert.ok(Object.values(t).every((v) => v === false), 'nothing before the entitlements are known');

  t = core.tileStates(base, true, all);
  assert.equal(t.vpn, true);
  assert.equal(t.phone, false, 'the phone needs its module to say it is available');
  assert.equal(core.hubSentence(t, '1', true), '');

  t = core.tileStates({ ...base, 'set-up': '0' }, true, all);
  assert.equal(t.vpn, false, 'no VPN before set-up');
  assert.equal(core.hubSentence(t, '0', false), 'home.emptySetUp');

  t = core.tileStates({ ...base, vpn: '0' }, true, all);
  assert.equal(core.hubSentence(t, '1', true), 'home.emptyAnswered');
  assert.equal(core.hubSentence(t, '1', false), 'home.emptyUnreached');

  t = core.tileStates({ ...base, groupware: '1', vault: '1', drive: '1', notes: '1', tasks: '1', chat: '1', 'phone-avail': '1' }, true, all);
  assert.ok(Object.values(t).every(Boolean));

  t = core.tileStates({ ...base, groupware: '1' }, true, { ...all, contacts: false });
  assert.equal(t.contacts, false, 'a section whose script is missing stays off');
  assert.equal(t.calendar, true);
});

test('views allowed by the entitlements', () => {
  const a = { vpn: '0', phone: '1', groupware: '1', vault: '0', chat: '0', drive: '1', notes: '0', tasks: '0' };
  assert.equal(core.viewAllowed('vpn', a), false);
  assert.equal(core.viewAllowed('calendar', a), true);
  assert.equal(core.viewAllowed('files', a), true);
  assert.equal(core.viewAllowed('vault', a), false);
  assert.equal(core.viewAllowed('settings', a), true);
  assert.equal(core.viewAllowed('home', a), true);
});

test('environment fault in order: service, openconnect, keyring', () => {
  assert.equal(core.environmentFault(null), '');
  assert.equal(core.environmentFault({ service: true, openconnect: true, keyring: true }), '');
  assert.equal(core.environmentFault({ service: false, openconnect: false, keyring: false }), 'err.noService');
  assert.equal(core.environmentFault({ service: true, openconnect: false, keyring: false }), 'err.noOpenconnect');
  assert.equal(core.environmentFault({ service: true, openconnect: true, keyring: false }), 'err.noKeyring');
});

test('the section of an address fragment', () => {
  assert.equal(core.soleViewOf('#view=notes'), 'notes');
  assert.equal(core.soleViewOf('#view=Notes'), '');
  assert.equal(core.soleViewOf('#notes'), '');
  assert.equal(core.soleViewOf(''), '');
});

test('dictionary: both languages have the same keys, placeholders and no empty text', () => {
  const en = Object.keys(strings.en).sort();
  const it = Object.keys(strings.it).sort();
  assert.deepEqual(it, en);
  const holes = (s) => (s.match(/\{\w+\}/g) || []).sort().join();
  for (const k of en) {
    assert.ok(strings.en[k] && strings.it[k], `empty text for ${k}`);
    assert.equal(holes(strings.it[k]), holes(strings.en[k]), `placeholders of ${k}`);
  }
  // Texts the system quotes, exactly.
  assert.equal(strings.en['err.token'], 'Session token missing: restart the application.');
  assert.equal(strings.en['err.vpnInUse'], 'The VPN is in use by another user of this computer.');
  assert.equal(strings.en['home.emptySetUp'], 'This client is not set up yet. Enter the appliance address and your credentials in Settings.');
  assert.equal(core.translate(strings, 'en', 'latency.value', { ms: 12 }), 'Latency 12 ms');
  assert.equal(core.translate(strings, 'it', 'no.such.key'), 'no.such.key');
});

test('every text key the page and the controller use is in the dictionary', async () => {
  const { readFileSync } = await import('node:fs');
  const html = readFileSync(new URL('../../static/index.html', import.meta.url), 'utf8');
  const app = readFileSync(new URL('../../static/app.js', import.meta.url), 'utf8');
  const used = new Set();
  for (const m of html.matchAll(/data-i18n(?:-\w+)?="([^"]+)"/g)) used.add(m[1]);
  for (const m of app.matchAll(/\bt\('([a-zA-Z.]+)'\s*[,)]/g)) used.add(m[1]);
  for (const m of app.matchAll(/\btp\('([a-zA-Z.]+)'\s*[,)]/g)) {
    used.add(m[1] + '.windows');
    used.add(m[1] + '.linux');
  }
  assert.ok(used.size > 50, 'found the keys');
  const missing = [...used].filter((k) => !(k in strings.en));
  assert.deepEqual(missing, []);
});
