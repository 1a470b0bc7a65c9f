// Starts the real `quelt-client --serve` with private folders and drives its
// page in Debian's headless Chromium.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = resolve(repo, process.env.QUELT_BUILD_DIR || 'build');
export const clientBinary = join(buildDir, 'cmd', 'quelt-client', 'quelt-client');
const simBinary = join(buildDir, 'tools', 'corvel-sim', 'corvel-sim');
const chromiumPath = process.env.QUELT_CHROMIUM || '/usr/bin/chromium';

const READY = /Quelt Corvel - serving at (\S+) \(--serve, no window\)/;

function waitForLine(child, stream, pattern, timeoutMs, what) {
  return new Promise((resolveLine, reject) => {
    let seen = '';
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`${what} did not print its ready line within ${timeoutMs} ms; it printed:\n${seen}`));
    }, timeoutMs);
    const onData = (chunk) => {
      seen += chunk.toString();
      const m = seen.match(pattern);
      if (m) {
        cleanup();
        resolveLine(m);
      }
    };
    const onExit = (code) => {
      cleanup();
      reject(new Error(`${what} exited (${code}) before it was ready; it printed:\n${seen}`));
    };
    function cleanup() {
      clearTimeout(timer);
      stream.off('data', onData);
      child.off('exit', onExit);
    }
    stream.on('data', onData);
    child.on('exit', onExit);
  });
}

// One client process with its own XDG folders. `url` carries the token.
export async function startClient(options = {}) {
  if (!existsSync(clientBinary)) {
    throw new Error(`no client at ${clientBinary}: build it (cmake --build <dir> --target quelt-client) and set QUELT_BUILD_DIR`);
  }
  const home = mkdtempSync(join(tmpdir(), 'quelt-fe-'));
  const dirs = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    XDG_CACHE_HOME: join(home, 'cache'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  const env = { ...process.env, ...dirs, ...(options.env || {}) };
  // Only the private keyring session of the test run, never the developer's.
  if (!process.env.QUELT_KEYRING_SESSION) delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  const child = spawn(clientBinary, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (c) => {
    log += c.toString();
  });
  child.stdout.on('data', (c) => {
    log += c.toString();
  });
  const m = await waitForLine(child, child.stderr, READY, 15000, 'quelt-client');
  const url = m[1];
  const origin = new URL(url).origin;
  const token = new URL(url).searchParams.get('token');
  return {
    url,
    origin,
    token,
    pid: child.pid,
    home,
    dirs,
    log: () => log,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => {
          const t = setTimeout(() => {
            child.kill('SIGKILL');
            r();
          }, 3000);
          child.once('exit', () => {
            clearTimeout(t);
            r();
          });
        });
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The development appliance as a program, when it has been built: its
// address, user and password as it prints them. Null when there is no
// program or it printed no address. `options.user` names the account (the
// client keeps passwords in the keyring by user name, so suites running at
// the same time use their own); `options.env` is added to its environment.
export async function startSim(options = {}) {
  if (!existsSync(simBinary)) return null;
  const chosen = 'fe-' + Math.random().toString(36).slice(2, 12);
  const args = ['--password', chosen, '--base-path', '/corvel'].concat(options.user ? ['--user', options.user] : [], options.args || []);
  const child = spawn(simBinary, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...(options.env || {}) } });
  let out = '';
  const found = await new Promise((done) => {
    const timer = setTimeout(() => done(false), 10000);
    const look = (c) => {
      out += c.toString();
      if (/https:\/\/127\.0\.0\.1:\d+/.test(out) && /password\W+\S+/i.test(out)) {
        clearTimeout(timer);
        setTimeout(() => done(true), 100);
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.once('exit', () => {
      clearTimeout(timer);
      done(false);
    });
  });
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
  };
  if (!found) {
    await stop();
    return null;
  }
  const url = out.match(/https:\/\/127\.0\.0\.1:\d+[^\s"',]*/)[0];
  const password = out.match(/password\W+(\S+)/i)[1].replace(/["',]+$/, '');
  const userMatch = out.match(/^user(?:name)?\W+([A-Za-z0-9._-]+)/im);
  const fpMatch = out.match(/^fingerprint\W+([0-9a-fA-F]{64})/m);
  return { url, password, user: userMatch ? userMatch[1] : 'demo', fingerprint: fpMatch ? fpMatch[1] : '', stop };
}

// A headless Chromium with a fresh profile of its own.
export async function startBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'quelt-fe-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(options.args || []),
    ],
    viewport: { width: 480, height: 880 },
    locale: options.locale || 'en-US',
    colorScheme: options.colorScheme || 'dark',
    reducedMotion: 'reduce',
  });
  return {
    context,
    async page() {
      const p = await context.newPage();
      p.on('pageerror', (e) => {
        p.__errors = (p.__errors || []).concat(String(e));
      });
      return p;
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One call of the client's local API with its token: the status and the
// answer's JSON (null when empty).
export async function localApi(client, method, path, body) {
  const res = await fetch(client.origin + path, {
    method,
    headers: { Authorization: 'Bearer ' + client.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

// Whether an API endpoint of the running client exists yet. Asked with GET
// only, so nothing is changed: a POST-only route answers 405, a missing one
// the file server's 404.
export async function endpointExists(client, path) {
  const res = await fetch(client.origin + path, { headers: { Authorization: 'Bearer ' + client.token } });
  await res.text();
  return res.status !== 404;
}

// Skips the test (with the reason) unless every endpoint exists.
export async function needEndpoints(t, client, paths) {
  for (const path of paths) {
    if (!(await endpointExists(client, path))) {
      t.skip(`${path} answers 404: its server side is not built yet`);
      return false;
    }
  }
  return true;
}

// Answers chosen API calls in the browser itself, for page behaviour whose
// server side is not the subject (or not built yet). `handlers` maps
// "METHOD /path" to a function (request body, calls so far) returning
// {status, json}; other requests reach the real client. Returns the log of
// intercepted calls.
export async function stubApi(page, handlers) {
  const calls = [];
  await page.route('**/api/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const key = `${req.method()} ${url.pathname}`;
    const h = handlers[key];
    if (!h) return route.continue();
    let body = null;
    try {
      body = req.postData() ? JSON.parse(req.postData()) : null;
    } catch {
      body = req.postData();
    }
    calls.push({ key, body, auth: req.headers()['authorization'] || '' });
    const r = await h(body, calls);
    await route.fulfill({
      status: r.status || 200,
      contentType: 'application/json; charset=utf-8',
      body: JSON.stringify(r.json === undefined ? {} : r.json),
    });
  });
  return calls;
}

// A configuration answer with every key, for stubs.
export function configAnswer(over = {}) {
  return {
    corvel: 'corvel.example.test',
    username: 'mrossi',
    vpnServer: '',
    pbxServer: '',
    vpnSuggest: 'vpn.corvel.example.test',
    pbxSuggest: 'corvel.example.test',
    serverCert: '',
    corvelCert: '',
    pbxCert: '',
    hasPassword: true,
    configured: true,
    version: '1.2.46',
    updateVersion: '',
    updates: true,
    platform: 'linux',
    keyring: true,
    openconnect: true,
    service: true,
    autostart: false,
    autostartSupported: true,
    debloatSupported: false,
    debloatRunning: false,
    notifications: { chat: true, calendar: true },
    domain: false,
    ...over,
  };
}

// Runs axe-core on the page and fails on any serious or critical finding. The
// source is evaluated rather than added as a script: the page's policy allows
// only its own files.
let axeSource = null;
export async function assertAccessible(page, label) {
  if (axeSource === null) axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(found, [], label);
}
