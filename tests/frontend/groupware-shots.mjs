// Takes screenshots of every groupware view in both themes and languages,
// with the development appliance's demo data:
//   node tests/frontend/groupware-shots.mjs [output folder]
// (run it inside internal/secret/keyring_session.sh so the settings save).
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startClient, startBrowser, startSim } from './harness.mjs';

const out = process.argv[2] || '/tmp/quelt-groupware-shots';
mkdirSync(out, { recursive: true });

const sim = await startSim({ user: 'shots' });
if (!sim) throw new Error('corvel-sim is not built');
const client = await startClient();
try {
  const res = await fetch(client.origin + '/api/config', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + client.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ corvel: sim.url, username: sim.user, password: sim.password }),
  });
  if (!res.ok) throw new Error('settings not saved: ' + (await res.text()));
  for (const theme of ['dark', 'light']) {
    for (const lang of ['en', 'it']) {
      const browser = await startBrowser({ colorScheme: theme, locale: lang === 'it' ? 'it-IT' : 'en-US' });
      const page = await browser.page();
      await page.goto(client.url + '&theme=' + theme);
      await page.waitForFunction(() => document.querySelector('[data-tile="contacts"]').getAttribute('aria-disabled') === 'false');
      const shot = (name) => page.screenshot({ path: join(out, `${name}-${theme}-${lang}.png`) });
      const open = async (name) => {
        await page.evaluate(() => window.QueltNav.showView('home'));
        await page.click(`[data-tile="${name}"]`);
        await page.waitForSelector(`#${name}-root .gw-vrow`);
      };
      await open('contacts');
      await shot('contacts');
      await page.click('#contacts-root .gw-row >> nth=2');
      await shot('contacts-form');
      await page.keyboard.press('Escape');
      await open('calendar');
      await shot('calendar-week');
      const settled = () => page.waitForFunction(() => !document.querySelector('#calendar-root .gw-list-pane').hasAttribute('aria-busy'));
      await page.click('#calendar-root [data-key="calendar.month"]');
      await page.waitForSelector('#calendar-root .gw-month:not([hidden])');
      await settled();
      await shot('calendar-month');
      await page.click('#calendar-root [data-key="calendar.day"]');
      await settled();
      await shot('calendar-day');
      await page.click('#calendar-root [data-key="calendar.week"]');
      await page.click('#calendar-root .gw-event >> nth=0');
      await shot('calendar-form');
      await page.keyboard.press('Escape');
      await open('notes');
      await shot('notes');
      await page.click('#notes-root .gw-row >> nth=0');
      await shot('notes-editor');
      await page.keyboard.press('Escape');
      await page.click('#notes-root [data-key="notes.board"]');
      await page.waitForSelector('#notes-root .gw-card');
      await shot('notes-board');
      await page.click('#notes-root [data-key="notes.list"]');
      await open('tasks');
      await page.selectOption('#tasks-root .gw-toolbar select >> nth=0', 'all');
      await shot('tasks');
      await page.click('#tasks-root .gw-row >> nth=0');
      await shot('tasks-form');
      await page.keyboard.press('Escape');
      await browser.close();
    }
  }
} finally {
  await client.stop();
  await sim.stop();
}
console.log('screenshots in ' + out);
