// Renders src/wordmark.svg into src/kivo-wordmark.png at the drawing's own
// size with the system's Chromium (run after editing the drawing).
import { chromium } from '@playwright/test';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const src = join(dirname(fileURLToPath(import.meta.url)), '../src');
const svg = await readFile(join(src, 'wordmark.svg'), 'utf8');
const browser = await chromium.launch({ executablePath: process.env.KIVO_CHROMIUM ?? '/usr/bin/chromium' });
const page = await browser.newPage({ viewport: { width: 1983, height: 793 } });
await page.setContent(`<style>html,body{margin:0;background:transparent}</style>${svg}`);
await page.locator('svg').screenshot({ path: join(src, 'kivo-wordmark.png'), omitBackground: true });
await browser.close();
