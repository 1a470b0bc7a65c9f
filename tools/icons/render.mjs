// Renders the application icon's SVG into the PNG sizes of the icon theme:
// node tools/icons/render.mjs (headless Chromium through playwright-core).
import { chromium } from 'playwright-core';
import { readFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const svg = readFileSync(join(root, 'data/icons/hicolor/scalable/apps/quelt-client.svg'), 'utf8');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage();
for (const size of [16, 22, 24, 32, 48, 64, 128, 256]) {
  await page.setViewportSize({ width: size, height: size });
  const sized = svg.replace('width="256" height="256"', `width="${size}" height="${size}"`);
  await page.setContent(`<html><body style="margin:0;background:transparent">${sized}</body></html>`);
  const dir = join(root, `data/icons/hicolor/${size}x${size}/apps`);
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, 'quelt-client.png'), omitBackground: true });
}
await browser.close();
