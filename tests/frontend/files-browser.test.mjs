// The files section in headless Chromium against the real client and the
// development appliance, whose shares are folders of this test on disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startClient, startBrowser, startSim, assertAccessible, localApi } from './harness.mjs';

const user = 'fil-' + Math.random().toString(36).slice(2, 8);
const disk = mkdtempSync(join(tmpdir(), 'quelt-files-'));
const shares = join(disk, 'shares');
let sim;
let client;
let browser;
let page;

function put(rel, data) {
  mkdirSync(join(shares, rel, '..'), { recursive: true });
  writeFileSync(join(shares, rel), data);
}
const onDisk = (rel) => readFileSync(join(shares, rel), 'utf8');

before(async () => {
  put('Documents/Welcome.txt', 'Welcome\n');
  put('Documents/Reports/Q3.txt', 'Q3 figures\n');
  mkdirSync(join(shares, 'Documents/.recycle'));
  put('Projects/plan.txt', 'plan\n');
  sim = await startSim({ user, args: ['--files-root', shares] });
  if (!sim) return;
  client = await startClient();
  const saved = await localApi(client, 'POST', '/api/config', { corvel: sim.url, username: user, password: sim.password, vpnServer: '', pbxServer: '', serverCert: '' });
  assert.ok(saved.status < 300, 'settings saved: ' + JSON.stringify(saved.json));
  browser = await startBrowser();
  page = await browser.page();
  await page.goto(client.url);
  await page.waitForFunction(() => document.querySelector('[data-tile="files"]').getAttribute('aria-disabled') === 'false', null, { timeout: 20000 });
});

after(async () => {
  if (page) assert.deepEqual(page.__errors || [], [], 'no page errors');
  if (browser) await browser.close();
  if (client) await client.stop();
  if (sim) await sim.stop();
  rmSync(disk, { recursive: true, force: true });
});

const rowNames = () => page.$$eval('#files-root .gw-list-pane .gw-row', (ns) => ns.map((n) => n.querySelector('.gw-row-title').textContent));
const focusedName = () => page.evaluate(() => document.activeElement && document.activeElement.dataset.name);
async function openFolder(share, path) {
  await page.evaluate(() => window.QueltNav.showView('home'));
  await page.click('[data-tile="files"]');
  // The section keeps its place between visits: start from the shares.
  if (await page.isVisible('#files-root .files-crumbs')) await page.click('#files-root .files-crumb >> nth=0');
  await page.waitForSelector('#files-root .gw-row[data-name="Documents"]');
  await page.click(`#files-root .gw-row[data-name="${share}"]`);
  for (const part of path ? path.split('/') : []) await page.click(`#files-root .gw-row[data-name="${part}"]`);
  await page.waitForFunction(() => !document.querySelector('#files-root .gw-list-pane').hasAttribute('aria-busy'));
}
async function message() {
  const m = page.locator('#files-root .gw-list-pane .gw-msg:not([hidden])');
  await m.waitFor();
  return m.textContent();
}

// Chooses files in the section's picker: {name, data}.
async function upload(files) {
  await page.setInputFiles('#files-root input[type=file]', files.map((f) => ({ name: f.name, mimeType: 'text/plain', buffer: Buffer.from(f.data) })));
}
async function answer(button, all) {
  await page.waitForSelector('#ask-overlay:not([hidden])');
  const text = await page.textContent('#ask-message');
  if (all) await page.check('#ask-all');
  await page.click(button);
  return text;
}

test('browse by keyboard: shares, a listing with the recycle bin labelled, details with the five permission rows', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await page.focus('[data-tile="files"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#files-root .gw-row[data-name="Documents"]');
  assert.deepEqual(await rowNames(), ['Documents', 'Projects']);
  await page.focus('#files-root .gw-row[data-name="Documents"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#files-root .gw-row[data-name="Welcome.txt"]');
  assert.deepEqual(await rowNames(), ['Reports', 'Recycle bin', 'Welcome.txt']);
  assert.match(await page.textContent('#files-root .files-crumbs'), /Shares.*Documents/);
  // Arrows move along the rows; Enter opens a folder, Escape goes back up.
  await page.focus('#files-root .gw-row[data-name="Reports"]');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedName(), 'Welcome.txt');
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#files-root .gw-row[data-name="Q3.txt"]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#files-root .gw-row[data-name="Welcome.txt"]');

  // A file's details: its facts and permissions, the caller's row as the appliance says.
  await page.click('#files-root .files-row:has([data-name="Welcome.txt"]) .files-more');
  await page.waitForSelector('#files-root .files-perms:not([aria-busy])');
  const tables = await page.$$eval('#files-root .files-perm-table', (ts) =>
    ts.map((tb) => ({ who: tb.querySelector('caption').textContent, rows: [...tb.querySelectorAll('tbody tr')].map((r) => r.dataset.row + '=' + r.dataset.state) })),
  );
  assert.equal(tables[0].who, user);
  assert.deepEqual(tables[0].rows, ['full=none', 'modify=allow', 'readExecute=allow', 'read=allow', 'write=allow']);
  assert.deepEqual(tables.at(-1).rows, ['full=allow', 'modify=allow', 'readExecute=allow', 'read=allow', 'write=allow']);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Download');
  await assertAccessible(page, 'files details');
  if (process.env.QUELT_SHOTS) await page.screenshot({ path: join(process.env.QUELT_SHOTS, 'files-details-dark-en.png') });
  await page.keyboard.press('Escape');
  await page.waitForSelector('#files-root .gw-list-pane:not([hidden])');
  assert.equal(await focusedName(), 'Welcome.txt');
  await assertAccessible(page, 'files listing');
});

test('uploads: a new name, then conflicts resolved by keep both and by replace, and a replace that meets a newer file', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await openFolder('Projects', '');
  await upload([{ name: 'new.txt', data: 'first' }]);
  assert.match(await message(), /1 uploaded/);
  assert.equal(onDisk('Projects/new.txt'), 'first');
  await page.waitForSelector('#files-root .gw-row[data-name="new.txt"]');

  // Two taken names: Keep both, applied to the other file too.
  await upload([{ name: 'new.txt', data: 'second' }, { name: 'plan.txt', data: 'plan two' }]);
  assert.match(await answer('#ask-alt', true), /new\.txt.* already in this folder/);
  assert.match(await message(), /2 uploaded/);
  assert.equal(onDisk('Projects/new (2).txt'), 'second');
  assert.equal(onDisk('Projects/plan (2).txt'), 'plan two');
  assert.equal(onDisk('Projects/new.txt'), 'first');

  // Replace sends the listed version.
  await upload([{ name: 'new.txt', data: 'replaced' }]);
  await answer('#ask-ok');
  assert.match(await message(), /1 uploaded/);
  assert.equal(onDisk('Projects/new.txt'), 'replaced');

  // The file changes on the share after the listing: asked again, saying so.
  writeFileSync(join(shares, 'Projects/new.txt'), 'changed elsewhere, longer');
  await upload([{ name: 'new.txt', data: 'mine' }]);
  await answer('#ask-ok');
  assert.match(await answer('#ask-ok'), /changed on the share/);
  assert.match(await message(), /1 uploaded/);
  assert.equal(onDisk('Projects/new.txt'), 'mine');

  // A name the share refuses: the reason, and the rest of the choice still goes up.
  const long = 'n'.repeat(300) + '.txt';
  await upload([{ name: long, data: 'refused' }, { name: 'after.txt', data: 'after' }]);
  const said = await message();
  assert.match(said, /1 uploaded/);
  assert.match(said, /was not uploaded: The share does not accept this name\./);
  assert.equal(onDisk('Projects/after.txt'), 'after');
  rmSync(join(shares, 'Projects/after.txt'));

  // Cancel leaves the share as it was.
  await upload([{ name: 'plan.txt', data: 'not sent' }]);
  await answer('#ask-cancel');
  assert.equal(onDisk('Projects/plan.txt'), 'plan\n');
  // The listing is read again after every batch.
  const want = ['new (2).txt', 'new.txt', 'plan (2).txt', 'plan.txt'];
  await page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll('#files-root .gw-list-pane .gw-row-title')].map((n) => n.textContent)) === JSON.stringify(w), want, { timeout: 5000 }).catch(() => {});
  assert.deepEqual(await rowNames(), want);
});

test('a new folder, a rename the share refuses then one it takes, a delete into the recycle bin', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  await openFolder('Documents', '');
  await page.click('#files-root .files-mkdir');
  await page.fill('#ask-input', 'Minutes');
  await page.press('#ask-input', 'Enter');
  await page.waitForSelector('#files-root .gw-row[data-name="Minutes"]');
  assert.ok(existsSync(join(shares, 'Documents/Minutes')));

  await page.click('#files-root .files-row:has([data-name="Welcome.txt"]) .files-more');
  await page.click('#files-root .files-rename');
  await page.fill('#ask-input', 'bad/name.txt');
  await page.press('#ask-input', 'Enter');
  // Refused: the reason, and the question again with what was typed.
  await page.waitForFunction(() => document.getElementById('ask-title').textContent.includes('does not accept'));
  assert.equal(await page.inputValue('#ask-input'), 'bad/name.txt');
  assert.ok(existsSync(join(shares, 'Documents/Welcome.txt')));
  await page.fill('#ask-input', 'Hello.txt');
  await page.press('#ask-input', 'Enter');
  await page.waitForSelector('#files-root .gw-row[data-name="Hello.txt"]');
  assert.equal(onDisk('Documents/Hello.txt'), 'Welcome\n');
  assert.match(await message(), /Renamed to “Hello\.txt”/);

  await page.click('#files-root .files-row:has([data-name="Hello.txt"]) .files-more');
  await page.click('#files-root .files-delete');
  assert.match(await answer('#ask-ok'), /recycle bin/);
  await page.waitForFunction(() => !document.querySelector('#files-root .gw-row[data-name="Hello.txt"]'));
  assert.equal(onDisk('Documents/.recycle/Hello.txt'), 'Welcome\n');
  await page.click('#files-root .gw-row[data-name=".recycle"]');
  await page.waitForSelector('#files-root .gw-row[data-name="Hello.txt"]');
  assert.equal(await page.textContent('#files-root .gw-list-pane h1'), 'Recycle bin');
  // A folder with something in it is refused with the share's reason.
  await page.click('#files-root .files-crumb >> text=Documents');
  await page.click('#files-root .files-row:has([data-name="Reports"]) .files-more');
  await page.click('#files-root .files-delete');
  await answer('#ask-ok');
  await page.waitForSelector('#files-root .gw-detail-pane .gw-msg:not([hidden]) >> text=The folder is not empty.');
  assert.ok(existsSync(join(shares, 'Documents/Reports/Q3.txt')));
  await page.keyboard.press('Escape');
  // A file deeper in the share goes to the same recycle bin.
  await page.click('#files-root .gw-row[data-name="Reports"]');
  await page.click('#files-root .files-row:has([data-name="Q3.txt"]) .files-more');
  await page.click('#files-root .files-delete');
  assert.match(await answer('#ask-ok'), /recycle bin/);
  assert.match(await message(), /moved to the recycle bin/);
  assert.equal(onDisk('Documents/.recycle/Q3.txt'), 'Q3 figures\n');
});

test('download: the browser receives the file with its name and bytes; a file gone meanwhile is said in the section', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  const bytes = Buffer.alloc(300000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 255;
  writeFileSync(join(shares, 'Projects/data.bin'), bytes);
  await openFolder('Projects', '');
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#files-root .files-row:has([data-name="data.bin"]) .files-download')]);
  assert.equal(dl.suggestedFilename(), 'data.bin');
  assert.ok(readFileSync(await dl.path()).equals(bytes), 'the bytes arrived');
  rmSync(join(shares, 'Projects/data.bin'));
  await page.click('#files-root .files-row:has([data-name="data.bin"]) .files-download');
  assert.match(await message(), /no longer on the share/);
  assert.equal(new URL(page.url()).pathname, '/', 'the page stayed');
});

test('screenshots of the listing and the conflict question in both themes and languages', async (t) => {
  if (!sim) return t.skip('corvel-sim is not built');
  if (!process.env.QUELT_SHOTS) return t.skip('QUELT_SHOTS names no folder');
  for (const lang of ['en', 'it']) {
    await page.click('#lang-' + lang);
    for (const scheme of ['dark', 'light']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.evaluate((s) => document.documentElement.setAttribute('data-theme', s), scheme);
      await openFolder('Projects', '');
      await page.screenshot({ path: join(process.env.QUELT_SHOTS, `files-${scheme}-${lang}.png`) });
      await upload([{ name: 'plan.txt', data: 'x' }]);
      await page.waitForSelector('#ask-overlay:not([hidden])');
      await page.screenshot({ path: join(process.env.QUELT_SHOTS, `files-conflict-${scheme}-${lang}.png`) });
      await page.click('#ask-cancel');
    }
  }
  assert.equal(onDisk('Projects/plan.txt'), 'plan\n');
  await page.click('#lang-en');
});
