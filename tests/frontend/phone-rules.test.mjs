// The softphone's pure rules under node, and the engine's registration
// ladder against a scripted stand-in of the SIP library with mocked timers.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const engineModule = require('../../static/softphone/engine.js');
const view = require('../../static/phone.js');
const { rules } = engineModule;

test('dial strings keep digits, * # + only; the view caps them at 24', () => {
  for (const [input, engine, field] of [
    ['+39 02-1234 5678', '+390212345678', '+390212345678'],
    ['*8#', '*8#', '*8#'],
    ['abc', '', ''],
    [null, '', ''],
    ['1'.repeat(30), '1'.repeat(30), '1'.repeat(24)],
    ['2a0b2', '202', '202'],
  ]) {
    assert.equal(rules.dialChars(input), engine, String(input));
    assert.equal(view.rules.dialFilter(input), field, String(input));
  }
});

test('dialog-info bodies give the BLF state', () => {
  const doc = (dialogs) => `<?xml version="1.0"?>\n<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="3" state="full" entity="sip:202@pbx">${dialogs}</dialog-info>`;
  const dialog = (st, id = 'x') => `<dialog id="${id}" direction="initiator"><state>${st}</state></dialog>`;
  for (const [body, want] of [
    [undefined, 'unknown'],
    ['', 'unknown'],
    ['   ', 'unknown'],
    [doc(''), 'idle'],
    ['<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info"/>', 'idle'],
    [doc(dialog('early', 'a') + dialog('confirmed', 'b')), 'busy'],
    [doc(dialog('early')), 'ringing'],
    [doc(dialog('proceeding')), 'ringing'],
    [doc(dialog('trying')), 'ringing'],
    [doc(dialog('terminated')), 'idle'],
    [doc(dialog(' Confirmed ')), 'busy'],
    ['<d:dialog-info xmlns:d="urn:ietf:params:xml:ns:dialog-info"><d:dialog id="1"><d:state>confirmed</d:state></d:dialog></d:dialog-info>', 'busy'],
    // Broken bodies.
    [doc(dialog('confirmed')).replace('</dialog-info>', ''), 'unknown'],
    ['<dialog-info><dialog><state>confirmed</dialog></state></dialog-info>', 'unknown'],
    ['<dialog-info>' + dialog('confirmed') + '</dialog-info><x/>', 'unknown'],
    ['garbage <dialog-info/>', 'unknown'],
    ['<presence><dialog><state>confirmed</state></dialog></presence>', 'unknown'],
    ['<dialog-info><dialog id="a><state>confirmed</state></dialog></dialog-info>', 'unknown'],
  ]) {
    assert.equal(rules.blfStateOf(body), want, String(body));
  }
});

test('refused calls map to their outcome', () => {
  for (const [status, rang, want] of [
    [486, false, 'busy'], [600, false, 'busy'], [404, false, 'notFound'], [604, false, 'notFound'],
    [484, false, 'incomplete'], [480, true, 'noAnswer'], [480, false, 'unreachable'], [408, false, 'noAnswer'],
    [403, false, 'rejected'], [603, true, 'rejected'], [488, false, 'unavailable'], [500, false, 'unavailable'],
    [502, false, 'unavailable'], [503, false, 'unavailable'], [504, false, 'unavailable'], [302, false, 'failed'], [415, false, 'failed'],
  ]) {
    assert.equal(rules.outcomeFor(status, rang), want, `${status} rang=${rang}`);
  }
});

test('ladders: the transport reconnect ladder and the bring-up retries', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 9].map(rules.ladderDelay), [2000, 5000, 10000, 30000, 30000, 30000]);
  assert.deepEqual([0, 1, 2, 3, 7].map(view.rules.bringUpDelay), [10000, 30000, 60000, 60000, 60000]);
  for (const r of ['notConfigured', 'noCredentials', 'noExtension', 'badCredentials', 'noWebRtc', 'signIn']) assert.equal(view.rules.isSettled(r), true, r);
  assert.equal(view.rules.isSettled('cannot reach Corvel at x: timeout'), false);
  assert.deepEqual(['notConfigured', 'noExtension', 'noWebRtc', 'noCredentials', 'badCredentials'].map(view.rules.isAbsent), [true, true, true, false, false]);
});

test('history rows: kind, talk time and the number to dial', () => {
  const now = new Date('2026-03-10T15:00:00Z');
  const rows = [
    [{ direction: 'in', answered: true, peer: '202', date: '2026-03-10T14:18:00Z', seconds: 184 }, { kind: 'in', talk: '3:04', number: '202' }],
    [{ direction: 'out', answered: true, peer: '+39 02 1234', date: '2026-03-08T09:05:00Z', seconds: 3725 }, { kind: 'out', talk: '1:02:05', number: '+39021234' }],
    [{ direction: 'in', answered: false, peer: '203', date: '2026-03-10T10:00:00Z', seconds: 12 }, { kind: 'missed', talk: '0:00', number: '203' }],
    [{ direction: 'out', answered: false, peer: '210', date: 'not a date', seconds: 0 }, { kind: 'missed', talk: '0:00', number: '210' }],
    [{}, { kind: 'missed', talk: '0:00', number: '' }],
  ];
  for (const [row, want] of rows) {
    const got = view.rules.historyRow(row, 'en', now);
    assert.equal(got.kind, want.kind);
    assert.equal(got.talk, want.talk);
    assert.equal(got.number, want.number);
  }
  assert.equal(view.rules.historyRow(rows[3][0], 'en', now).date, '');
  assert.notEqual(view.rules.historyRow(rows[1][0], 'it', now).date, '');
  assert.match(view.rules.historyRow(rows[0][0], 'en', now).date, /^\d\d:\d\d$/, 'today: the time only');
});

test('the call name: address book first, then the PBX name unless it is the number again', () => {
  assert.equal(view.rules.callName('202', 'Anna Ferri', 'Anna F. (book)'), 'Anna F. (book)');
  assert.equal(view.rules.callName('202', 'Anna Ferri', ''), 'Anna Ferri');
  assert.equal(view.rules.callName('202', '202', ''), '');
  assert.equal(view.rules.callName('+3902', '+39 02', ''), '');
  assert.equal(view.rules.callName('202', '', ''), '');
});

test('both languages carry the same phone texts, with the quoted ones exact', () => {
  const { en, it } = view.strings;
  assert.deepEqual(Object.keys(en).sort(), Object.keys(it).sort());
  assert.equal(en['phone.reg.connecting'], 'Registering…');
  assert.equal(it['phone.outcome.notFound'], 'Numero inesistente');
  assert.equal(en['phone.state.unreachableNoVpn'], 'The phone server cannot be reached. On the office network it answers directly; from anywhere else, connect the VPN.');
  assert.equal(it['phone.audioBlocked'], 'Audio bloccato — clicca per attivarlo');
  assert.equal(en['phone.outcome.failed'].replace('{status}', '415'), 'Call failed (415)');
});

// ---- the registration ladder against a scripted SIP library ------------------

// A stand-in for the parts of SIP.js the engine's registration uses. Each
// REGISTER answers with the next status of `answers` (200 registers).
function fakeSip(answers) {
  const log = [];
  const emitter = () => {
    const fns = new Set();
    return { addListener: (f) => fns.add(f), removeListener: (f) => fns.delete(f), emit: (v) => fns.forEach((f) => f(v)) };
  };
  class UserAgent {
    constructor(options) {
      this.options = options;
      this.connected = false;
      log.push('agent');
      UserAgent.last = this;
    }
    static makeURI(s) {
      return /^sip:[^@]+@.+/.test(s) ? { toString: () => s } : undefined;
    }
    start() {
      this.connected = true;
      return Promise.resolve();
    }
    stop() {
      this.connected = false;
      return Promise.resolve();
    }
    isConnected() {
      return this.connected;
    }
  }
  class Registerer {
    constructor(ua) {
      this.ua = ua;
      this.stateChange = emitter();
    }
    register(opts) {
      const status = answers.length ? answers.shift() : 200;
      log.push('REGISTER ' + status);
      queueMicrotask(() => {
        if (status === 200) this.stateChange.emit('Registered');
        else opts.requestDelegate.onReject({ message: { statusCode: status } });
      });
      return Promise.resolve();
    }
    dispose() {
      return Promise.resolve();
    }
  }
  return {
    log,
    UserAgent,
    Registerer,
    RegistererState: { Registered: 'Registered', Unregistered: 'Unregistered', Terminated: 'Terminated' },
    SessionState: {},
    SubscriptionState: {},
    SIPExtension: { Supported: 'Supported' },
    Web: { defaultSessionDescriptionHandlerFactory: () => () => ({}) },
  };
}

function makeEngine(sip) {
  const store = new Map();
  const win = {
    SIPLIB: sip,
    localStorage: { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) },
    console: { warn() {} },
  };
  const engine = engineModule.create(win);
  engine.configure({ wsUrl: 'ws://127.0.0.1:1/ws?token=t', domain: 'pbx.test', extension: '201', password: 'pw', iceServers: 'bogus' });
  return engine;
}
const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

test('a 503 is retried on the same socket along the ladder; a 403 settles it', async () => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  try {
    const sip = fakeSip([503, 503, 503, 503, 503, 403]);
    const engine = makeEngine(sip);
    const states = [];
    engine.subscribe((s) => states.push(s.reg));
    engine.start();
    await flush();
    assert.deepEqual(sip.log, ['agent', 'REGISTER 503']);
    assert.equal(engine.getState().reg, 'connecting');
    assert.deepEqual(sip.UserAgent.last.options.sessionDescriptionHandlerFactoryOptions.peerConnectionConfiguration.iceServers, [], 'never the library default');
    for (const [wait, count] of [[2000, 2], [5000, 3], [10000, 4], [30000, 5], [30000, 6]]) {
      mock.timers.tick(wait - 1);
      await flush();
      assert.equal(sip.log.filter((l) => l.startsWith('REGISTER')).length, count - 1, `not before ${wait} ms`);
      mock.timers.tick(1);
      await flush();
      assert.equal(sip.log.filter((l) => l.startsWith('REGISTER')).length, count, `after ${wait} ms`);
    }
    assert.equal(sip.log.filter((l) => l === 'agent').length, 1, 'the same socket throughout');
    const s = engine.getState();
    assert.equal(s.reg, 'failed');
    assert.equal(s.error, 'the phone server refused the extension (403)');
    mock.timers.tick(120000);
    await flush();
    assert.equal(sip.log.length, 7, 'nothing more after the refusal');
    assert.ok(!states.includes('registered'));
  } finally {
    mock.timers.reset();
  }
});

test('two bring-ups racing: only the newer one shows its registration', async () => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  try {
    const sip = fakeSip([200, 200]);
    const engine = makeEngine(sip);
    engine.start();
    const first = sip.UserAgent.last;
    engine.configure({ wsUrl: 'ws://127.0.0.1:1/ws?token=t', domain: 'pbx.test', extension: '202', password: 'pw' });
    engine.start();
    await flush();
    assert.notEqual(sip.UserAgent.last, first);
    assert.equal(first.connected, false, 'the older agent is stopped');
    const s = engine.getState();
    assert.equal(s.reg, 'registered');
    assert.equal(s.extension, '202');
    engine.stop();
    assert.equal(engine.getState().reg, 'idle');
  } finally {
    mock.timers.reset();
  }
});

test('an invalid extension fails at once; do not disturb is read before anything can ring', async () => {
  const sip = fakeSip([]);
  const engine = makeEngine(sip);
  engine.configure({ wsUrl: 'ws://x', domain: 'pbx.test', extension: '', password: 'pw' });
  engine.start();
  await flush();
  assert.equal(engine.getState().reg, 'failed');
  assert.equal(engine.getState().error, 'invalid extension');
  engine.stop();

  const store = new Map([['quelt.softphone.dnd', '1']]);
  const again = engineModule.create({ SIPLIB: sip, localStorage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) } });
  assert.equal(again.getState().dnd, true);
  again.toggleDnd();
  assert.equal(store.get('quelt.softphone.dnd'), '0');
  // A listener that throws is ignored; the others still hear.
  let heard = 0;
  again.subscribe(() => {
    throw new Error('listener');
  });
  again.subscribe(() => heard++);
  again.setDnd(true);
  assert.equal(heard, 2);
});
