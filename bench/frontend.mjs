// The front-end with large data, against the same actions on small data
// measured in the same run:
//  - groupware: the longest task in Chromium's performance timeline for each
//    action (opening each section, typing in its search), large account
//    against the ordinary demo account;
//  - lists: a folder of 10,000 entries and a chat room of 10,000 messages,
//    opened and scrolled end to end, against a folder and a room of 30;
//  - transfer: a file of BENCH_TRANSFER_MB (default 1024) uploaded and
//    downloaded through the page, with the peak memory of the client, of
//    the browser's processes and of the page's script heap over their
//    levels before, against the same transfers made with curl through the
//    same client.
//   QUELT_BUILD_DIR=build bash internal/secret/keyring_session.sh node bench/frontend.mjs
//   BENCH_PARTS=groupware,lists,transfer (default all), BENCH_ROUNDS (3)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, rmSync, statSync, truncateSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startClient, startBrowser, startSim, stubApi } from '../tests/frontend/harness.mjs';
import { bigRoomApi } from '../tests/frontend/big-room.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const PARTS = (process.env.BENCH_PARTS || 'groupware,lists,transfer').split(',');

// A development appliance started with `options` (harness.startSim), and a
// client set up for its account.
async function account(options) {
  const sim = await startSim(options);
  if (!sim) throw new Error('corvel-sim is not built');
  const client = await startClient();
  const res = await fetch(client.origin + '/api/config', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + client.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ corvel: sim.url, username: sim.user, password: sim.password }),
  });
  if (!res.ok) throw new Error('settings not saved: ' + (await res.text()));
  return { sim, client };
}
const groupwareAccount = (large) => account({ user: large ? 'bench-large' : 'bench-demo', env: { CORVEL_SIM_GROUPWARE: large ? 'large' : '' } });
// The appliance serving shares of this run from disk.
const filesAccount = (user, root) => account({ user, args: ['--files-root', root] });

const ACTIONS = [
  ['open contacts', (p) => open(p, 'contacts')],
  ['search contacts', (p) => type(p, '#contacts-root .gw-search', 'rossi 12')],
  ['open calendar (month)', (p) => open(p, 'calendar')],
  ['open notes', (p) => open(p, 'notes')],
  ['search notes', (p) => type(p, '#notes-root .gw-search', 'note 42')],
  ['notes board', async (p) => {
    await p.fill('#notes-root .gw-search', '');
    await p.click('#notes-root [data-key="notes.board"]');
    await p.waitForSelector('#notes-root .gw-card');
  }],
  ['open tasks', (p) => open(p, 'tasks')],
];

async function open(page, name) {
  await page.evaluate(() => window.QueltNav.showView('home'));
  await page.click(`[data-tile="${name}"]`);
  await page.waitForFunction((n) => {
    const pane = document.querySelector(`#${n}-root .gw-list-pane`);
    return pane && !pane.hasAttribute('aria-busy') && document.querySelector(`#${n}-root .gw-vrow`);
  }, name, { timeout: 60000 });
}

async function type(page, selector, text) {
  await page.fill(selector, '');
  await page.focus(selector);
  await page.keyboard.type(text, { delay: 40 });
}

// A fresh page whose long tasks are collected in window.__long, once the
// shell is ready; the timeline is checked to see a task known to be long.
async function observedPage(browser, client, ready, setup) {
  const page = await browser.page();
  await page.addInitScript(() => {
    if (location.protocol !== 'http:') return;
    localStorage.setItem('quelt.gw.mode', 'month');
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  if (setup) await setup(page);
  await page.goto(client.url);
  await page.waitForFunction(ready, null, { timeout: 30000 });
  await page.waitForTimeout(500);
  // The timeline must see a task known to be long, or the figures mean nothing.
  const seen = await page.evaluate(async () => {
    window.__long = [];
    // A task of the page's own, as a click's work would be.
    setTimeout(() => {
      const end = performance.now() + 80;
      while (performance.now() < end);
    }, 0);
    await new Promise((r) => setTimeout(r, 300));
    return Math.max(0, ...window.__long);
  });
  if (seen < 75) throw new Error('the long-task timeline did not see an 80 ms task (saw ' + seen + ' ms)');
  return page;
}

// Runs each action once on the page: its longest task and its time to done.
async function measure(page, actions) {
  const out = {};
  for (const [name, act] of actions) {
    await page.evaluate(() => {
      window.__long = [];
    });
    const t0 = Date.now();
    await act(page);
    const wall = Date.now() - t0;
    await page.waitForTimeout(400);
    const longest = await page.evaluate(() => Math.max(0, ...window.__long));
    out[name] = { longest, wall };
  }
  return out;
}

// One round: a fresh page, every action once; the longest task of each.
async function round(browser, client) {
  const page = await observedPage(browser, client, () => document.querySelector('[data-tile="contacts"]').getAttribute('aria-disabled') === 'false');
  const out = await measure(page, ACTIONS);
  await page.close();
  return out;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Interleaved rounds: each account has its own user, since the client keeps
// passwords in the session's keyring by user name.
async function groupwareBench() {
  const results = { large: [], reference: [] };
  const accounts = { large: await groupwareAccount(true), reference: await groupwareAccount(false) };
  const browser = await startBrowser();
  try {
    for (let i = 0; i < ROUNDS; i++) {
      for (const kind of ['large', 'reference']) results[kind].push(await round(browser, accounts[kind].client));
    }
  } finally {
    await browser.close();
    for (const a of Object.values(accounts)) {
      await a.client.stop();
      await a.sim.stop();
    }
}

  console.log(`groupware front-end, ${ROUNDS} interleaved rounds, medians; large account: 10,000 contacts, 2,000 events this month, 5,000 notes`);
  console.log('action                  longest task, median (worst round) large / reference, ms    time to done large / reference, ms');
  let worst = 0;
  for (const [name] of ACTIONS) {
    const l = median(results.large.map((r) => r[name].longest));
    const r = median(results.reference.map((x) => x[name].longest));
    const lw = median(results.large.map((x) => x[name].wall));
    const rw = median(results.reference.map((x) => x[name].wall));
    worst = Math.max(worst, ...results.large.map((x) => x[name].longest));
    const lmax = Math.max(...results.large.map((x) => x[name].longest));
    const rmax = Math.max(...results.reference.map((x) => x[name].longest));
    const longest = `${l.toFixed(0)} (${lmax.toFixed(0)}) / ${r.toFixed(0)} (${rmax.toFixed(0)})`;
    console.log(`${name.padEnd(24)}${longest.padStart(22)}${''.padStart(28)}${(lw + ' / ' + rw).padStart(12)}  (x${(lw / Math.max(1, rw)).toFixed(2)})`);
}
  console.log(`longest task of any large-account action in any round: ${worst.toFixed(0)} ms (0 means none over 50 ms)`);
}

// ---- lists: a folder of 10,000 entries, a room of 10,000 messages ------------------

function makeShare(root, name, count) {
  mkdirSync(join(root, name), { recursive: true });
  for (let i = 1; i <= count; i++) writeFileSync(join(root, name, `Report ${String(i).padStart(5, '0')}.txt`), 'x'.repeat(i % 97));
}

const filesReady = () => document.querySelector('[data-tile="files"]').getAttribute('aria-disabled') === 'false';
const FILES_ACTIONS = (share) => [
  ['open the folder', async (p) => {
    await p.evaluate(() => window.QueltNav.showView('home'));
    await p.click('[data-tile="files"]');
    await p.waitForSelector('#files-root .gw-row[data-name="' + share + '"]');
    await p.click('#files-root .gw-row[data-name="' + share + '"]');
    await p.waitForFunction(() => !document.querySelector('#files-root .gw-list-pane').hasAttribute('aria-busy') && document.querySelector('#files-root .gw-row[data-name^="Report"]'), null, { timeout: 60000 });
  }],
  ['scroll the folder to its end', (p) => p.evaluate(async () => {
    const box = document.querySelector('#files-root .gw-scroll');
    while (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
      box.scrollTop += 3000;
      await new Promise((r) => requestAnimationFrame(r));
    }
  })],
  ['filter the folder', (p) => type(p, '#files-root .gw-search', 'report 0099')],
];

const ROOM = '!big:corvel.test';
const CHAT_ACTIONS = (count) => [
  ['open the room', async (p) => {
    await p.evaluate((room) => {
      window.QueltShell.showView('chat');
      return window.QueltChatUI.openConversation(room);
    }, ROOM);
    await p.waitForSelector('#chat-root .chat-msg[data-event="$m' + (count - 1) + '"]');
  }],
  ['scroll the room to its first message', (p) => p.evaluate(async () => {
    const log = document.querySelector('#chat-root .chat-log');
    for (let i = 0; i < 2000 && !log.querySelector('[data-event="$m0"]'); i++) {
      log.scrollTop = 0;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }
  })],
  ['scroll the room back to its end', (p) => p.evaluate(async (last) => {
    const log = document.querySelector('#chat-root .chat-log');
    for (let i = 0; i < 2000 && !log.querySelector(`[data-event="${last}"]`); i++) {
      log.scrollTop = log.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }
  }, '$m' + (count - 1))],
];

function report(title, actions, results, labels) {
  console.log(title);
  console.log(`action                                 longest task, median (worst round) ${labels}, ms    time to done ${labels}, ms`);
  let worst = 0;
  for (const [name] of actions) {
    const pick = (kind, f) => results[kind].map((x) => x[name][f]);
    const l = median(pick('large', 'longest'));
    const r = median(pick('reference', 'longest'));
    const lw = median(pick('large', 'wall'));
    const rw = median(pick('reference', 'wall'));
    worst = Math.max(worst, ...pick('large', 'longest'));
    const longest = `${l.toFixed(0)} (${Math.max(...pick('large', 'longest')).toFixed(0)}) / ${r.toFixed(0)} (${Math.max(...pick('reference', 'longest')).toFixed(0)})`;
    console.log(`${name.padEnd(38)}${longest.padStart(22)}${''.padStart(26)}${(lw + ' / ' + rw).padStart(14)}  (x${(lw / Math.max(1, rw)).toFixed(2)})`);
  }
  console.log(`longest task of any large action in any round: ${worst.toFixed(0)} ms (0 means none over 50 ms)`);
}

async function listsBench() {
  const root = mkdtempSync(join(tmpdir(), 'quelt-bench-lists-'));
  makeShare(root, 'Big', 10000);
  makeShare(root, 'Small', 30);
  const { sim, client } = await filesAccount('bench-lists', root);
  const browser = await startBrowser();
  const files = { large: [], reference: [] };
  const chat = { large: [], reference: [] };
  try {
    for (let i = 0; i < ROUNDS; i++) {
      for (const kind of ['large', 'reference']) {
        let page = await observedPage(browser, client, filesReady);
        files[kind].push(await measure(page, FILES_ACTIONS(kind === 'large' ? 'Big' : 'Small')));
        await page.close();
        const count = kind === 'large' ? 10000 : 30;
        page = await observedPage(browser, client, () => document.body.dataset.chat === '1', (p) => stubApi(p, bigRoomApi(count, ROOM)));
        chat[kind].push(await measure(page, CHAT_ACTIONS(count)));
        await page.close();
      }
    }
  } finally {
    await browser.close();
    await client.stop();
    await sim.stop();
    rmSync(root, { recursive: true, force: true });
  }
  report(`files section, ${ROUNDS} interleaved rounds, medians; a folder of 10,000 entries against one of 30`, FILES_ACTIONS(''), files, 'large / reference');
  report(`chat log, ${ROUNDS} interleaved rounds, medians; a room of 10,000 messages against one of 30 (the chat service answered in the browser)`, CHAT_ACTIONS(0), chat, 'large / reference');
}

// ---- transfer: a large file through the page, with the memory it costs -----------

const rssOf = (pid) => {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
};
// The browser's processes: chromium descendants of this process.
function browserRss() {
  const parent = new Map();
  const names = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      names.set(Number(d), readFileSync(`/proc/${d}/cmdline`, 'utf8'));
    } catch {}
  }
  let sum = 0;
  for (const [pid, cmd] of names) {
    if (!cmd.includes('chromium')) continue;
    let p = parent.get(pid);
    while (p && p !== process.pid && p !== 1) p = parent.get(p);
    if (p === process.pid) sum += rssOf(pid);
  }
  return sum;
}

// Peaks over their starting levels while fn runs: the client's memory, the
// browser's, and (with a CDP session) the page's script heap.
async function sampled(clientPid, cdp, fn) {
  const heap = async () => (cdp ? (await cdp.send('Runtime.getHeapUsage')).usedSize : 0);
  const base = { client: rssOf(clientPid), browser: browserRss(), heap: await heap() };
  if (!base.client || !base.browser) throw new Error('the memory of the client or the browser cannot be read');
  const peak = { ...base };
  let running = true;
  const loop = (async () => {
    while (running) {
      peak.client = Math.max(peak.client, rssOf(clientPid));
      peak.browser = Math.max(peak.browser, browserRss());
      peak.heap = Math.max(peak.heap, await heap().catch(() => 0));
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  const t0 = Date.now();
  try {
    await fn();
  } finally {
    running = false;
    await loop;
  }
  return { seconds: (Date.now() - t0) / 1000, client: peak.client - base.client, browser: peak.browser - base.browser, heap: peak.heap - base.heap };
}

async function transferBench() {
  const mb = Number(process.env.BENCH_TRANSFER_MB || 1024);
  const size = mb * 1048576;
  const root = mkdtempSync(join(tmpdir(), 'quelt-bench-transfer-'));
  mkdirSync(join(root, 'Transfer'));
  const source = join(root, 'source.bin');
  writeFileSync(source, '');
  truncateSync(source, size);
  const { sim, client } = await filesAccount('bench-transfer', root);
  const browser = await startBrowser();
  const rows = [];
  try {
    const page = await browser.page();
    await page.goto(client.url);
    await page.waitForFunction(filesReady, null, { timeout: 30000 });
    const cdp = await page.context().newCDPSession(page);
    await FILES_ACTIONS('Transfer')[0][1](page).catch(() => {});
    await page.waitForSelector('#files-root .files-upload');
    const curl = (args) => execFileSync('curl', ['-sS', '--fail', '-H', 'Authorization: Bearer ' + client.token, ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
    for (let i = 0; i < ROUNDS; i++) {
      const name = `page-${i}.bin`;
      // Playwright names a file by its path: a link of the wanted name.
      const linked = join(root, name);
      execFileSync('ln', ['-sf', source, linked]);
      const upload = await sampled(client.pid, cdp, async () => {
        await page.setInputFiles('#files-root input[type=file]', linked);
        await page.waitForSelector('#files-root .gw-list-pane .gw-msg:not([hidden]) >> text=1 uploaded', { timeout: 3600000 });
      });
      if (statSync(join(root, 'Transfer', name)).size !== size) throw new Error('the upload did not arrive whole');
      const download = await sampled(client.pid, cdp, async () => {
        const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click(`#files-root .files-row:has([data-name="${name}"]) .files-download`)]);
        const path = await dl.path();
        if (statSync(path).size !== size) throw new Error('the download did not arrive whole');
        await dl.delete();
      });
      const refName = `curl-${i}.bin`;
      const refUp = await sampled(client.pid, null, async () => curl(['-X', 'POST', '-T', source, '-H', 'Content-Type: application/octet-stream', '-o', '/dev/null', `${client.origin}/api/files/upload?share=Transfer&path=&name=${refName}&ifAbsent=1`]));
      const refDown = await sampled(client.pid, null, async () => curl(['-o', '/dev/null', `${client.origin}/api/files/download?share=Transfer&path=${refName}`]));
      rows.push({ upload, download, refUp, refDown });
      for (const n of [name, refName]) rmSync(join(root, 'Transfer', n), { force: true });
      rmSync(linked, { force: true });
      await page.evaluate(() => window.QueltFilesUI.refresh());
    }
  } finally {
    await browser.close();
    await client.stop();
    await sim.stop();
    rmSync(root, { recursive: true, force: true });
  }
  const MiB = (n) => (n / 1048576).toFixed(0);
  const pick = (k, f) => median(rows.map((r) => r[k][f]));
  console.log(`transfer of ${mb} MiB through the page (files section) against curl through the same client, ${ROUNDS} rounds, medians`);
  console.log('                 seconds page / curl     client peak growth page / curl, MiB   browser peak growth, MiB   page script heap peak growth, MiB');
  for (const [label, k, ref] of [['upload', 'upload', 'refUp'], ['download', 'download', 'refDown']]) {
    console.log(`${label.padEnd(17)}${(pick(k, 'seconds').toFixed(1) + ' / ' + pick(ref, 'seconds').toFixed(1)).padStart(16)}  (x${(pick(k, 'seconds') / Math.max(0.001, pick(ref, 'seconds'))).toFixed(2)})${(MiB(pick(k, 'client')) + ' / ' + MiB(pick(ref, 'client'))).padStart(24)}${MiB(pick(k, 'browser')).padStart(26)}${MiB(pick(k, 'heap')).padStart(30)}`);
  }
  console.log(`(the file is ${mb} MiB: growth far below it means neither the client nor the page held the file)`);
}

if (PARTS.includes('groupware')) await groupwareBench();
if (PARTS.includes('lists')) await listsBench();
if (PARTS.includes('transfer')) await transferBench();
