// The groupware sections with a large account: the longest task in
// Chromium's performance timeline for each action (opening each section,
// typing in its search), against the same actions on the ordinary demo
// account measured in the same run.
//   QUELT_BUILD_DIR=build bash internal/secret/keyring_session.sh node bench/frontend.mjs
import { startClient, startBrowser, startSim } from '../tests/frontend/harness.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);

async function account(large) {
  const sim = await startSim({ user: large ? 'bench-large' : 'bench-demo', env: { CORVEL_SIM_GROUPWARE: large ? 'large' : '' } });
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

// One round: a fresh page, every action once; the longest task of each.
async function round(browser, client) {
  const page = await browser.page();
  await page.addInitScript(() => {
    if (location.protocol !== 'http:') return;
    localStorage.setItem('quelt.gw.mode', 'month');
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(client.url);
  await page.waitForFunction(() => document.querySelector('[data-tile="contacts"]').getAttribute('aria-disabled') === 'false', null, { timeout: 30000 });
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
  const out = {};
  for (const [name, act] of ACTIONS) {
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
  await page.close();
  return out;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Interleaved rounds: each account has its own user, since the client keeps
// passwords in the session's keyring by user name.
const results = { large: [], reference: [] };
const accounts = { large: await account(true), reference: await account(false) };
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
