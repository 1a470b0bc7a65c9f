// Takes screenshots of every shell view in both themes and both languages,
// with the API answered by stubs so each state can be seen:
//   node tests/frontend/screenshots.mjs [output folder]
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startClient, startBrowser, stubApi, configAnswer } from './harness.mjs';

const out = process.argv[2] || '/tmp/quelt-shots';
mkdirSync(out, { recursive: true });

const connected = {
  state: 'connected', server: 'vpn.corvel.example.test', username: 'mrossi', ip: '10.8.0.14', error: '',
  since: 0, uptime: 3725, downBps: 1534000, upBps: 86000, rxBytes: 0, txBytes: 0, latencyMs: 23.4, windowVisible: true,
};
const features = { vpn: true, phone: true, groupware: true, cofra: true, drive: false, notes: true, tasks: true, known: true };

const client = await startClient();
try {
  for (const theme of ['dark', 'light']) {
    for (const lang of ['en', 'it']) {
      const browser = await startBrowser({ colorScheme: theme, locale: lang === 'it' ? 'it-IT' : 'en-US' });
      const page = await browser.page();
      let status = connected;
      await stubApi(page, {
        'GET /api/config': () => ({ json: configAnswer({ corvelCert: 'a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90', pbxCert: 'public' }) }),
        'GET /api/status': () => ({ json: status }),
        'GET /api/features': () => ({ json: features }),
        'GET /api/sso': () => ({ json: { signedIn: false } }),
      });
      await page.goto(client.url + '&theme=' + theme);
      await page.waitForSelector('body[data-state="connected"]');
      const shot = (name) => page.screenshot({ path: join(out, `${name}-${theme}-${lang}.png`) });
      await shot('hub');
      await page.click('[data-tile="vpn"]');
      await shot('vpn-connected');
      status = { ...connected, state: 'disconnected', uptime: 0, ip: '' };
      await page.waitForSelector('body[data-state="disconnected"]');
      await page.click('#ring');
      await page.keyboard.type('123');
      await shot('otp');
      await page.keyboard.press('Escape');
      await page.click('#btn-settings');
      await page.click('#cfg-advanced summary');
      await shot('settings');
      await page.evaluate(() => { window.QueltAsk.confirm('Remove this entry?', { danger: true }); });
      await shot('ask');
      await page.keyboard.press('Escape');
      await browser.close();
    }
  }
  // Without a token, and a page that has nothing yet.
  const browser = await startBrowser();
  const page = await browser.page();
  await page.goto(client.origin + '/');
  await page.waitForSelector('#banner:not([hidden])');
  await page.screenshot({ path: join(out, 'no-token.png') });
  const page2 = await browser.page();
  await stubApi(page2, {
    'GET /api/config': () => ({ json: configAnswer({ corvel: '', username: '', hasPassword: false, configured: false, service: false }) }),
    'GET /api/features': () => ({ json: { vpn: true, phone: true, reason: 'notConfigured' } }),
    'GET /api/status': () => ({ json: { state: 'disconnected', windowVisible: true } }),
  });
  await page2.goto(client.url);
  await page2.waitForSelector('body[data-view="settings"]');
  await page2.screenshot({ path: join(out, 'setup.png') });
  await page2.keyboard.press('Escape');
  await page2.screenshot({ path: join(out, 'hub-empty.png') });
  await browser.close();
} finally {
  await client.stop();
}
console.log('screenshots in ' + out);
