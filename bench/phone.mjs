// The softphone's signalling through quelt-client's /ws relay against the
// same SIP.js agents connected straight to Kamailio's WSS, in alternating
// rounds of one run: REGISTER-to-200 and INVITE-to-200 medians and their
// ratio relay/direct (target at most 1.1). Then one call through the relay
// held for BENCH_CALL_SECONDS (default 60) while the client's CPU time is
// read from /proc, beside Kamailio's for the same call as the reference.
import { readFileSync, readdirSync as readdir } from 'node:fs';
import { startClient, startBrowser, startSim } from '../tests/frontend/harness.mjs';
import { startKamailio, freePort } from '../tests/pbx/kamailio.mjs';

const rounds = Number(process.env.BENCH_ROUNDS || 10);
const callSeconds = Number(process.env.BENCH_CALL_SECONDS || 60);

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const cpuSeconds = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const parts = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(parts[11]) + Number(parts[12])) / 100; // utime + stime in clock ticks (100 Hz)
};
const treeCpu = (pids) => pids.reduce((sum, p) => {
  try {
    return sum + cpuSeconds(p);
  } catch {
    return sum;
  }
}, 0);

const sim = await startSim();
if (!sim) throw new Error('corvel-sim is not built');
const client = await startClient();
let pbx;
let browser;
try {
  const api = async (path, method = 'GET', payload) => {
    const res = await fetch(client.origin + path, {
      method,
      headers: { Authorization: 'Bearer ' + client.token, 'Content-Type': 'application/json' },
      body: payload === undefined ? undefined : JSON.stringify(payload),
    });
    return res.json();
  };
  const wssPort = await freePort();
  await api('/api/config', 'POST', { corvel: sim.url, username: sim.user, password: sim.password, vpnServer: '', pbxServer: '127.0.0.1:' + wssPort, serverCert: '' });
  const account = await api('/api/phone/config');
  if (!account.configured) throw new Error('no softphone account: ' + JSON.stringify(account));
  const callee = { extension: '209', password: 'bench209pw' };
  pbx = await startKamailio({ [account.extension]: account.password, [callee.extension]: callee.password }, { wssPort, presence: false });
  browser = await startBrowser({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required', '--ignore-certificate-errors'] });
  const sipjs = await (await fetch(client.origin + '/vendor/sipjs/sip.js')).text();

  // One blank page per agent with the bundled library and a small driver.
  async function agent(server, ext) {
    const page = await browser.page();
    // A page of the loopback origin (no CSP: not the front-end document).
    await page.goto(client.origin + '/bench-blank');
    await page.addScriptTag({ content: sipjs });
    await page.evaluate(({ server, ext, domain }) => {
      const S = window.SIPLIB;
      window.bench = {
        async register() {
          const ua = new S.UserAgent({
            uri: S.UserAgent.makeURI(`sip:${ext.extension}@${domain}`),
            authorizationUsername: ext.extension,
            authorizationPassword: ext.password,
            transportOptions: { server },
            logBuiltinEnabled: false,
            sessionDescriptionHandlerFactoryOptions: { iceGatheringTimeout: 500, peerConnectionConfiguration: { iceServers: [] } },
            delegate: {
              onInvite: (inv) => {
                window.bench.incoming = inv;
                inv.accept({ sessionDescriptionHandlerOptions: { constraints: { audio: true, video: false } } });
              },
            },
          });
          await ua.start();
          const reg = new S.Registerer(ua, { expires: 300 });
          const t0 = performance.now();
          await new Promise((resolve, reject) => {
            reg.stateChange.addListener((s) => s === S.RegistererState.Registered && resolve());
            reg.register({ requestDelegate: { onReject: (r) => reject(new Error('REGISTER ' + r.message.statusCode)) } });
          });
          window.bench.ua = ua;
          window.bench.reg = reg;
          return performance.now() - t0;
        },
        async call(target) {
          const inv = new S.Inviter(window.bench.ua, S.UserAgent.makeURI(`sip:${target}@${domain}`), {
            sessionDescriptionHandlerOptions: { constraints: { audio: true, video: false } },
          });
          const t0 = performance.now();
          await new Promise((resolve, reject) => {
            inv.stateChange.addListener((s) => {
              if (s === S.SessionState.Established) resolve();
              if (s === S.SessionState.Terminated) reject(new Error('call ended'));
            });
            inv.invite().catch(reject);
          });
          window.bench.session = inv;
          return performance.now() - t0;
        },
        async hangup() {
          if (window.bench.session) await window.bench.session.bye().catch(() => {});
          window.bench.session = null;
        },
        async close() {
          await window.bench.reg.unregister().catch(() => {});
          await window.bench.ua.stop();
        },
      };
    }, { server, ext, domain: account.domain });
    return page;
  }

  const paths = {
    relay: account.wsUrl,
    direct: pbx.wssUrl,
  };
  const results = { relay: { register: [], invite: [] }, direct: { register: [], invite: [] } };
  for (let i = 0; i < rounds; i++) {
    for (const kind of i % 2 ? ['direct', 'relay'] : ['relay', 'direct']) {
      const a = await agent(paths[kind], account);
      const b = await agent(paths[kind], callee);
      results[kind].register.push(await a.evaluate(() => window.bench.register()));
      await b.evaluate(() => window.bench.register());
      results[kind].invite.push(await a.evaluate((t) => window.bench.call(t), callee.extension));
      await a.evaluate(() => window.bench.hangup());
      await a.evaluate(() => window.bench.close());
      await b.evaluate(() => window.bench.close());
      await a.close();
      await b.close();
    }
  }
  const line = (name, key) => {
    const r = median(results.relay[key]);
    const d = median(results.direct[key]);
    console.log(`${name.padEnd(16)} relay ${r.toFixed(1).padStart(7)} ms   direct ${d.toFixed(1).padStart(7)} ms   ratio ${(r / d).toFixed(3)} (target <= 1.1)`);
  };
  console.log(`phone signalling, ${rounds} alternating rounds (medians):`);
  line('REGISTER-to-200', 'register');
  line('INVITE-to-200', 'invite');

  // One relayed call held open: the client's CPU against Kamailio's.
  const clientPid = client.pid;
  const kam = readdir('/proc').filter((n) => /^\d+$/.test(n)).filter((p) => {
    try {
      return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(pbx.dir);
    } catch {
      return false;
    }
  });
  const a = await agent(paths.relay, account);
  const b = await agent(paths.relay, callee);
  await a.evaluate(() => window.bench.register());
  await b.evaluate(() => window.bench.register());
  await a.evaluate((t) => window.bench.call(t), callee.extension);
  const c0 = cpuSeconds(clientPid);
  const k0 = treeCpu(kam);
  const w0 = Date.now();
  await new Promise((r) => setTimeout(r, callSeconds * 1000));
  const wall = (Date.now() - w0) / 1000;
  const c1 = cpuSeconds(clientPid);
  const k1 = treeCpu(kam);
  await a.evaluate(() => window.bench.hangup());
  console.log(`call of ${wall.toFixed(0)} s through the relay: client CPU ${(c1 - c0).toFixed(2)} s (${(((c1 - c0) / wall) * 100).toFixed(2)} %), Kamailio (reference, ${kam.length} processes) ${(k1 - k0).toFixed(2)} s`);
} catch (e) {
  console.error('phone bench failed:', e.message, '\nclient log:\n' + client.log().slice(-2000));
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await client.stop();
  if (pbx) await pbx.stop();
  await sim.stop();
}
