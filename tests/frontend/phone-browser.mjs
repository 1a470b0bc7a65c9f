// The softphone in headless Chromium (fake microphone) against a real
// Kamailio, through the real client's /ws relay, as in production. One PBX,
// one client and a few pages serve every case. Run by tools/test.d/phone.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startClient, startBrowser, startSim, localApi } from './harness.mjs';
import { startKamailio, freePort, kamailioInstalled } from '../pbx/kamailio.mjs';

const MEDIA_FLAGS = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required', '--ignore-certificate-errors'];
const EXT = { b: { extension: '202', password: 'pw202B', displayName: 'Anna Ferri' }, c: { extension: '203', password: 'pw203C', displayName: 'Marco Bellini' } };

let sim;
let client;
let pbx;
let browser;
let simPhone; // the development appliance's own softphone account (extension 201)
const skipReason = !kamailioInstalled() ? 'kamailio is not installed' : '';

const api = (path, method = 'GET', payload) => localApi(client, method, path, payload);

before(async () => {
  if (skipReason) return;
  sim = await startSim();
  if (!sim) throw new Error('the development appliance (corvel-sim) is not built');
  client = await startClient();
  const wssPort = await freePort();
  const saved = await api('/api/config', 'POST', { corvel: sim.url, username: sim.user, password: sim.password, vpnServer: '', pbxServer: '127.0.0.1:' + wssPort, serverCert: '' });
  assert.equal(saved.status, 200, JSON.stringify(saved.json));
  const cfg = await api('/api/phone/config');
  assert.equal(cfg.json.configured, true, JSON.stringify(cfg.json));
  simPhone = cfg.json;
  pbx = await startKamailio({ [simPhone.extension]: simPhone.password, '202': EXT.b.password, '203': EXT.c.password }, { wssPort });
  browser = await startBrowser({ args: MEDIA_FLAGS });
});
after(async () => {
  if (browser) await browser.close();
  if (client) await client.stop();
  if (pbx && process.env.QUELT_PBX_LOG) console.error(pbx.log());
  if (pbx) await pbx.stop();
  if (sim) await sim.stop();
});

// A page of the client. `as` replaces the softphone identity the client
// hands out (the relay and the PBX stay the real ones); `config` rewrites the
// whole answer. Peer connections are recorded for getStats.
async function phonePage({ as, config, status, media } = {}) {
  const page = await browser.page();
  await page.addInitScript((noMic) => {
    localStorage.clear();
    const Orig = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = function (...a) {
      const pc = new Orig(...a);
      window.__pcs.push(pc);
      return pc;
    };
    window.RTCPeerConnection.prototype = Orig.prototype;
    if (noMic) {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
    }
  }, media === 'none');
  page.__calls = [];
  page.__registers = 0;
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      if (typeof f.payload === 'string' && f.payload.startsWith('REGISTER ')) page.__registers++;
    });
  });
  page.on('console', (m) => {
    if (m.type() === 'error') page.__errors = (page.__errors || []).concat('console: ' + m.text());
  });
  await page.route('**/api/**', async (route) => {
    const url = new URL(route.request().url());
    page.__calls.push(route.request().method() + ' ' + url.pathname);
    if (url.pathname === '/api/phone/config' && (as || config)) {
      const real = await route.fetch();
      const body = await real.json();
      const next = config ? config(body) : Object.assign(body, as);
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(next) });
    }
    if (url.pathname === '/api/status' && status) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(status()) });
    }
    return route.continue();
  });
  await page.goto(client.url);
  return page;
}
const state = (page) => page.evaluate(() => window.QueltPhone.getState());
async function until(page, predicate, arg, timeout = 15000) {
  await page.waitForFunction(predicate, arg, { timeout, polling: 100 });
}
const registered = (page) => until(page, () => window.QueltPhone.getState().reg === 'registered');
const callIs = (page, c) => until(page, (x) => window.QueltPhone.getState().call === x, c);
async function noErrors(page) {
  // Scripts of sections that are not part of this build are not the phone's.
  const errs = (page.__errors || []).filter((e) => !/Failed to load resource|Refused to execute script/.test(e));
  assert.deepEqual(errs, []);
}
// RTP counters of every live peer connection of a page.
const rtp = (page) =>
  page.evaluate(async () => {
    let sent = 0;
    let received = 0;
    for (const pc of window.__pcs) {
      if (pc.connectionState === 'closed') continue;
      const stats = await pc.getStats();
      stats.forEach((r) => {
        if (r.type === 'outbound-rtp' && r.kind === 'audio') sent += r.packetsSent || 0;
        if (r.type === 'inbound-rtp' && r.kind === 'audio') received += r.packetsReceived || 0;
      });
    }
    return { sent, received };
  });
const showPhone = (page) => page.evaluate(() => document.body.dataset.view !== 'phone' && window.QueltShell.showView('phone', null));
async function dial(page, number) {
  await showPhone(page);
  await page.fill('#phone-number', number);
  await page.click('[data-action="call"]');
}

test('register, call with audio both ways, hold and resume, hang up from either side', { skip: skipReason || false }, async () => {
  const a = await phonePage();
  const b = await phonePage({ as: EXT.b });
  try {
    await registered(a);
    await registered(b);
    assert.equal(await a.getAttribute('body', 'data-reg'), 'registered');
    assert.equal(await a.textContent('#phone-reg'), 'Registered');
    assert.equal(await a.getAttribute('body', 'data-phone-avail'), '1');

    await dial(a, '202');
    await callIs(b, 'incoming');
    // Ringing opens the phone view and asks the host for the window.
    assert.equal(await b.getAttribute('body', 'data-view'), 'phone');
    await until(b, () => window.QueltRingtone.playing);
    assert.ok(b.__calls.includes('POST /api/window/show'));
    assert.equal(await b.textContent('#phone-call-status'), 'Incoming call');
    await b.click('[data-action="answer"]');
    await callIs(a, 'active');
    await callIs(b, 'active');
    assert.equal(await b.evaluate(() => window.QueltRingtone.playing), false);
    assert.ok(a.__calls.includes('POST /api/phone/call'));

    await a.waitForTimeout(2000);
    const ra = await rtp(a);
    const rb = await rtp(b);
    assert.ok(ra.sent > 20 && ra.received > 20, `caller RTP ${JSON.stringify(ra)}`);
    assert.ok(rb.sent > 20 && rb.received > 20, `callee RTP ${JSON.stringify(rb)}`);

    // Hold and resume: one re-INVITE at a time, held only once agreed.
    const hold = await a.evaluate(async () => {
      const first = window.QueltPhone.setHold(true);
      const pending = window.QueltPhone.getState().holdPending;
      const second = await window.QueltPhone.setHold(false);
      return { pending, second, first: await first };
    });
    assert.deepEqual(hold, { pending: true, second: false, first: true }, 'a second hold while one is pending is refused');
    let s = await state(a);
    assert.equal(s.held, true);
    assert.equal(s.holdPending, false);
    assert.equal(await a.textContent('#phone-call-status'), 'On hold');
    assert.equal(await a.evaluate(() => window.QueltPhone.setHold(false)), true);
    assert.equal((await state(a)).held, false);
    const before = await rtp(b);
    await b.waitForTimeout(1000);
    assert.ok((await rtp(b)).received > before.received, 'audio flows again after the resume');

    // Mute silences the outgoing track of the call.
    await a.click('[data-action="mute"]');
    assert.equal((await state(a)).muted, true);
    assert.equal(await a.evaluate(() => window.__pcs.some((pc) => pc.getSenders().some((x) => x.track && x.track.enabled))), false);
    await a.click('[data-action="mute"]');

    // The callee hangs up.
    await b.click('[data-action="hangup"]');
    await callIs(a, 'none');
    await callIs(b, 'none');

    // Now the other way round, and the caller hangs up before an answer: no outcome.
    await dial(b, (await state(a)).extension);
    await callIs(a, 'incoming');
    await b.click('[data-action="hangup"]');
    await callIs(a, 'none');
    await callIs(b, 'none');
    s = await state(b);
    assert.equal(s.outcome, '');

    // And the callee declines: the caller sees "Busy" with the busy tone.
    await dial(b, (await state(a)).extension);
    await callIs(a, 'incoming');
    await a.click('[data-action="reject"]');
    await until(b, () => window.QueltPhone.getState().outcome === 'busy');
    assert.equal(await b.textContent('#phone-outcome'), 'Busy · ' + (await state(a)).extension);
    assert.equal(await b.evaluate(() => window.QueltTones.playing), 'busy');
    await noErrors(a);
    await noErrors(b);
  } finally {
    await a.close();
    await b.close();
  }
});

test('refused calls show their outcome; do not disturb answers 486', { skip: skipReason || false }, async () => {
  const a = await phonePage();
  const b = await phonePage({ as: EXT.b });
  try {
    await registered(a);
    await registered(b);
    const cases = [
      ['404', 'notFound', 'Number does not exist'],
      ['480', 'unreachable', 'Not reachable'],
      ['502', 'unavailable', 'Line unavailable'],
      ['603', 'rejected', 'Call refused'],
    ];
    for (const [number, outcome, text] of cases) {
      await dial(a, number);
      await until(a, (o) => window.QueltPhone.getState().outcome === o, outcome);
      const s = await state(a);
      assert.equal(s.call, 'none', `${number}: the snapshot that carries the outcome has ended the call`);
      assert.equal(s.outcomeCode, Number(number));
      assert.equal(await a.textContent('#phone-outcome'), text + ' · ' + number);
      assert.equal(await a.evaluate(() => window.QueltTones.playing), 'congestion');
      await a.evaluate(() => window.QueltPhone.dismissOutcome());
    }
    // The outcome goes by itself after 4 s.
    await dial(a, '486');
    await until(a, () => window.QueltPhone.getState().outcome === 'busy');
    await until(a, () => window.QueltPhone.getState().outcome === '', null, 6000);
    assert.equal(await a.evaluate(() => window.QueltTones.playing), '');

    // Do not disturb is stored and refuses the call with 486.
    await showPhone(b);
    await b.click('#phone-dnd');
    assert.equal(await b.evaluate(() => localStorage.getItem('quelt.softphone.dnd')), '1');
    await dial(a, '202');
    await until(a, () => window.QueltPhone.getState().outcomeCode === 486);
    assert.equal((await state(b)).call, 'none');
    await b.click('#phone-dnd');
    await noErrors(a);
    await noErrors(b);
  } finally {
    await a.close();
    await b.close();
  }
});

test('call waiting: the first call is parked, swapped, and comes back', { skip: skipReason || false }, async () => {
  const a = await phonePage();
  const b = await phonePage({ as: EXT.b });
  const c = await phonePage({ as: EXT.c });
  try {
    await Promise.all([registered(a), registered(b), registered(c)]);
    const ext = (await state(a)).extension;
    await dial(b, ext);
    await callIs(a, 'incoming');
    await a.click('[data-action="answer"]');
    await callIs(a, 'active');
    await callIs(b, 'active');

    await dial(c, ext);
    await until(a, () => window.QueltPhone.getState().waiting);
    assert.equal(await a.evaluate(() => window.QueltCallWaiting.playing), true);
    assert.match(await a.textContent('#phone-waiting-text'), /^Waiting: /);
    await a.click('#phone-waiting-answer');
    await until(a, () => {
      const s = window.QueltPhone.getState();
      return s.call === 'active' && s.parked && s.peer === '203';
    });
    await callIs(c, 'active');
    assert.equal(await a.evaluate(() => window.QueltCallWaiting.playing), false);
    assert.equal(await a.textContent('#phone-parked-line'), 'Held: ' + EXT.b.displayName);

    await a.click('[data-action="swap"]');
    await until(a, () => {
      const s = window.QueltPhone.getState();
      return s.peer === '202' && s.parked && !s.held && !s.holdPending;
    });
    // Hanging up the current call brings the parked one back.
    await a.click('[data-action="hangup"]');
    await callIs(b, 'none');
    await until(a, () => {
      const s = window.QueltPhone.getState();
      return s.call === 'active' && s.peer === '203' && !s.parked && !s.held;
    });
    await a.click('[data-action="hangup"]');
    await callIs(a, 'none');
    await callIs(c, 'none');
    await noErrors(a);
  } finally {
    await a.close();
    await b.close();
    await c.close();
  }
});

test('blind and attended transfer: A calls B, B transfers to C', { skip: skipReason || false }, async () => {
  const a = await phonePage();
  const b = await phonePage({ as: EXT.b });
  const c = await phonePage({ as: EXT.c });
  try {
    await Promise.all([registered(a), registered(b), registered(c)]);
    for (const kind of ['blind', 'attended']) {
      await dial(a, '202');
      await callIs(b, 'incoming');
      await b.click('[data-action="answer"]');
      await callIs(a, 'active');
      await callIs(b, 'active');
      await b.click('[data-action="transfer"]');
      await until(b, () => window.QueltPhone.getState().transfer === 'dialing');
      await b.fill('#phone-number', '203');
      if (kind === 'blind') {
        await b.click('[data-action="complete"]');
      } else {
        await b.click('[data-action="call"]');
        await callIs(c, 'incoming');
        await c.click('[data-action="answer"]');
        await until(b, () => window.QueltPhone.getState().transferAnswered);
        await b.click('[data-action="complete"]');
      }
      if (kind === 'blind') {
        await callIs(c, 'incoming');
        await c.click('[data-action="answer"]');
      }
      // After an attended transfer the caller only knows the new peer's contact.
      await until(a, (blind) => {
        const s = window.QueltPhone.getState();
        return s.call === 'active' && (blind ? s.peer === '203' : s.peer !== '202');
      }, kind === 'blind', 20000).catch(async (e) => {
        throw new Error(`${kind}: ${e.message}\nA ${JSON.stringify(await state(a))}\nB ${JSON.stringify(await state(b))}\nC ${JSON.stringify(await state(c))}`);
      });
      await until(c, (x) => {
        const s = window.QueltPhone.getState();
        return s.call === 'active' && s.peer === x;
      }, simPhone.extension);
      // The transferor's legs are gone after the settle grace at the latest.
      await until(b, () => {
        const s = window.QueltPhone.getState();
        return s.call === 'none' && s.transfer === 'none';
      }, null, 8000).catch(async (e) => {
        throw new Error(`${kind}: ${e.message}\nB ${JSON.stringify(await state(b)).slice(0, 400)}`);
      });
      await a.waitForTimeout(1500);
      const r = await rtp(c);
      assert.ok(r.received > 0, `${kind}: C hears A`);
      await c.click('[data-action="hangup"]');
      await callIs(a, 'none');
      await callIs(c, 'none');
    }
    await noErrors(a);
    await noErrors(b);
    await noErrors(c);
  } finally {
    await a.close();
    await b.close();
    await c.close();
  }
});

test('BLF keys show ringing, busy and idle for a watched extension', { skip: skipReason || false }, async (t) => {
  if (!pbx.presence) return t.skip('kamailio-presence-modules is not installed');
  // Dialogs of the earlier tests (a transfer's leg closed with its page) can
  // keep 202 busy in the PBX's presence state until they time out: start clean.
  await pbx.restart();
  const a = await phonePage();
  const b = await phonePage({ as: EXT.b });
  const c = await phonePage({ as: EXT.c });
  try {
    await Promise.all([registered(a), registered(b), registered(c)]);
    const key = '.phone-blf-key[data-number="202"]';
    await a.waitForSelector(key, { state: 'attached' });
    await until(a, () => window.QueltPhone.getState().blfStates['202'] === 'idle');
    await dial(b, '203');
    await until(a, () => window.QueltPhone.getState().blfStates['202'] === 'ringing');
    assert.equal(await a.getAttribute(key, 'data-blf'), 'ringing');
    await callIs(c, 'incoming');
    await c.click('[data-action="answer"]');
    await until(a, () => window.QueltPhone.getState().blfStates['202'] === 'busy');
    assert.equal(await a.textContent(key + ' .phone-blf-state'), 'Busy');
    await b.click('[data-action="hangup"]');
    await until(a, () => window.QueltPhone.getState().blfStates['202'] === 'idle');
    // A key of another kind is a plain short code.
    assert.equal(await a.getAttribute('.phone-blf-key[data-number="*8"]', 'data-blf'), 'code');
    await noErrors(a);
  } finally {
    await a.close();
    await b.close();
    await c.close();
  }
});

test('a refused password is settled; a dropped PBX brings the ladder and a new registration', { skip: skipReason || false }, async () => {
  const wrong = await phonePage({ as: { password: 'not-the-password' } });
  const a = await phonePage({ as: EXT.b });
  const c = await phonePage({ as: EXT.c });
  try {
    await until(wrong, () => window.QueltPhone.getState().reg === 'failed');
    let s = await state(wrong);
    assert.equal(s.error, 'the phone server refused the extension (401)');
    assert.equal(await wrong.textContent('#phone-reg'), 'Not reachable');
    assert.equal(await wrong.textContent('#phone-state-text'), 'Phone error: the phone server refused the extension (401)');
    const sent = wrong.__registers;
    await registered(a);
    await registered(c);

    // A call is up when the PBX goes away: both sides leave it, then register again.
    await dial(a, '203');
    await callIs(c, 'incoming');
    await c.click('[data-action="answer"]');
    await callIs(a, 'active');
    await pbx.restart(300);
    for (const p of [a, c]) {
      await until(p, () => window.QueltPhone.getState().reg === 'connecting', null, 10000);
      s = await state(p);
      assert.equal(s.call, 'none');
      assert.match(await p.textContent('#phone-state-text'), /^The phone server cannot be reached/);
    }
    await registered(a);
    await registered(c);
    assert.equal(await a.isVisible('#phone-call'), false, 'no call left on screen');
    assert.equal(wrong.__registers, sent, 'no REGISTER after the refusal');
    assert.equal((await state(wrong)).reg, 'failed');
    await noErrors(a);
    await noErrors(c);
    await noErrors(wrong);
  } finally {
    await wrong.close();
    await a.close();
    await c.close();
  }
});

test('the tunnel coming up brings the phone up at once; no microphone leaves a clear state', { skip: skipReason || false }, async () => {
  let vpn = 'disconnected';
  let configAsked = 0;
  const p = await phonePage({
    status: () => ({ state: vpn, windowVisible: true }),
    config: (body) => {
      configAsked++;
      return configAsked === 1 ? { configured: false, reason: 'cannot reach Corvel at x: timeout' } : body;
    },
  });
  const b = await phonePage({ as: EXT.b, media: 'none' });
  try {
    await until(p, () => /connect the VPN/.test(document.getElementById('phone-state-text').textContent));
    assert.equal(await p.textContent('#phone-state-raw'), 'cannot reach Corvel at x: timeout');
    await showPhone(p);
    assert.equal(await p.isVisible('#phone-retry'), true);
    vpn = 'connected';
    await registered(p); // well before the ladder's 10 s
    assert.ok(configAsked >= 2);

    // The callee has no microphone: its answer fails and the call clears.
    await registered(b);
    await dial(p, '202');
    await callIs(b, 'incoming');
    await b.click('[data-action="answer"]');
    await callIs(b, 'none');
    await callIs(p, 'none');
    await noErrors(p);
  } finally {
    await p.close();
    await b.close();
  }
});

test('malformed SIP and a broken dialog-info body from the PBX leave a clear state', { skip: skipReason || false }, async () => {
  const page = await browser.page();
  const toPage = [];
  const toPbx = [];
  let inject = null;
  await page.routeWebSocket(/\/ws\?token=/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      toPbx.push(String(m));
      server.send(m);
    });
    server.onMessage((m) => {
      toPage.push(String(m));
      ws.send(m);
    });
    inject = (text) => ws.send(text);
  });
  page.on('console', (m) => {
    if (m.type() === 'error') page.__errors = (page.__errors || []).concat('console: ' + m.text());
  });
  await page.goto(client.url);
  try {
    await registered(page);
    for (const junk of ['SIP/2.0 banana\r\n\r\n', 'INVITE sip:201@127.0.0.1 SIP/2.0\r\nVia: nonsense\r\n\r\n', '\u0000\u0001not sip at all', 'NOTIFY\r\n\r\n']) inject(junk);
    // NOTIFYs in the dialog of the subscription to 202: a good body, then one cut off.
    const subscribed = () => {
      const sub = toPbx.filter((m) => m.startsWith('SUBSCRIBE sip:202@')).pop();
      const ok = sub && toPage.find((m) => m.startsWith('SIP/2.0 200') && / SUBSCRIBE\r\n/.test(m) && m.includes(header(sub, 'Call-ID')));
      return ok ? { sub, ok } : null;
    };
    for (let i = 0; i < 100 && !subscribed(); i++) await page.waitForTimeout(100);
    const { sub, ok } = subscribed() || {};
    assert.ok(sub && ok, 'the subscription to 202 was answered');
    const notify = (cseq, body) =>
      inject([
        `NOTIFY ${/<([^>]+)>/.exec(header(sub, 'Contact'))[1]} SIP/2.0`,
        `Via: SIP/2.0/WSS 127.0.0.1;branch=z9hG4bKinjected${cseq};rport`,
        'Max-Forwards: 70',
        `From: ${header(ok, 'To')}`,
        `To: ${header(sub, 'From')}`,
        `Call-ID: ${header(sub, 'Call-ID')}`,
        `CSeq: ${cseq} NOTIFY`,
        'Event: dialog',
        'Subscription-State: active;expires=120',
        'Contact: <sip:202@127.0.0.1;transport=ws>',
        'Content-Type: application/dialog-info+xml',
        `Content-Length: ${Buffer.byteLength(body)}`,
        '',
        body,
      ].join('\r\n'));
    const confirmed = '<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="90" state="full" entity="sip:202@127.0.0.1"><dialog id="x"><state>confirmed</state></dialog></dialog-info>';
    notify(9000, confirmed);
    await until(page, () => window.QueltPhone.getState().blfStates['202'] === 'busy');
    notify(9001, confirmed.slice(0, confirmed.indexOf('</state>')));
    await until(page, () => window.QueltPhone.getState().blfStates['202'] === 'unknown');
    await page.waitForTimeout(500);
    const s = await state(page);
    assert.equal(s.reg, 'registered');
    assert.equal(s.call, 'none');
    await noErrors(page);
  } finally {
    await page.close();
  }
});

// One header's value from a SIP message (first occurrence).
function header(message, name) {
  const m = new RegExp(`^${name}:\\s*(.*)$`, 'mi').exec(message || '');
  return m ? m[1].trim() : '';
}
