// Renders src/wordmark.svg into src/kivo-wordmark.png with the system's
// Chromium (run after editing the drawing). The header shows it 40 px high;
// the image is three times that, enough for any screen's scale, and small
// enough that decoding it never holds up a window's first frame (the drawing
// at its own size, 1983 by 793, took longer to decode than the page to draw).
import { chromium } from '@playwright/test';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const src = join(dirname(fileURLToPath(import.meta.url)), '../src');
const svg = await readFile(join(src, 'wordmark.svg'), 'utf8');
const browser = await chromium.launch({ executablePath: process.env.KIVO_CHROMIUM ?? '/usr/bin/chromium' });
const HEIGHT = 120;
const WIDTH = Math.round((1983 / 793) * HEIGHT);
const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT } });
await page.setContent(`<style>html,body{margin:0;background:transparent}svg{display:block;width:${WIDTH}px;height:${HEIGHT}px}</style>${svg}`);
await page.locator('svg').screenshot({ path: join(src, 'kivo-wordmark.png'), omitBackground: true });
await browser.close();
