// The browser client against the real daemon: the request token, a daemon
// restart, time-outs on the page's clock, and the theme of status replies.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test, expect } from './fixtures';

test.use({ seed: { settings: { correction_enabled: false } } });

test('mutations share one token fetch, and a restarted daemon\'s new token is fetched and the request repeated once', async ({ page, daemon }) => {
  const tokens: string[] = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/token') tokens.push(r.method());
  });
  // The token reply waits, so the keys load and the save both need it at once.
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route('**/api/token', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(`${daemon.base}/`);
  await expect(page.locator('#settings-state')).toHaveText('Saved');
  await page.getByText('API keys', { exact: true }).click();
  await page.getByRole('combobox', { name: 'Mode' }).selectOption('With correction');
  await expect.poll(() => tokens.length).toBe(1);
  release();
  await expect(page.locator('#settings-state')).toHaveText('Saved');
  await expect(page.getByLabel('Soniox API key')).toBeEnabled();
  expect(tokens).toEqual(['GET']);
  await page.unroute('**/api/token');

  // The restarted daemon refuses the old token once; the page fetches the
  // new one and the same save goes through without the user noticing.
  const puts: number[] = [];
  page.on('response', (r) => {
    if (r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/settings') puts.push(r.status());
  });
  await daemon.restart();
  await page.getByRole('combobox', { name: 'Mode' }).selectOption('Dictation only');
  await expect(page.locator('#settings-state')).toHaveText('Saved');
  await expect(page.getByRole('alert').filter({ hasText: 'Request failed' })).toHaveCount(0);
  expect(tokens).toEqual(['GET', 'GET']);
  expect(puts).toEqual([403, 200]);
  expect(daemon.readSettings().correction_enabled).toBe(false);

  // A token the daemon keeps refusing is asked for once per request, not in a loop.
  await page.route('**/api/token', (route) => route.fulfill({ json: { token: 'stale' } }));
  await daemon.restart();
  await page.getByRole('combobox', { name: 'Mode' }).selectOption('With correction');
  await expect(page.getByRole('alert').filter({ hasText: 'Request failed (403). Refresh and try again.' })).toBeVisible();
  await expect(page.locator('#settings-state')).toHaveText('Could not save');
  expect(puts).toEqual([403, 200, 403, 403]);
  expect(daemon.readSettings().correction_enabled).toBe(false);
});

test('a request held past 15 s times out on the page clock', async ({ page, daemon }) => {
  await page.clock.install();
  await page.goto(`${daemon.base}/`);
  await expect(page.locator('#settings-state')).toHaveText('Saved');
  await page.route('**/api/settings', async (route) => {
    if (route.request().method() === 'PUT') return; // held: never reaches the daemon
    await route.continue();
  });
  await page.getByRole('combobox', { name: 'Mode' }).selectOption('With correction');
  await expect(page.locator('#settings-state')).toHaveText('Saving…');
  await page.clock.runFor(14_000);
  await expect(page.locator('#settings-state')).toHaveText('Saving…');
  await page.clock.runFor(1_500);
  // The page's own alert: a status poll in flight while the clock jumps may
  // time out too, and the footer says so.
  await expect(
    page.getByRole('main').getByRole('alert').filter({ hasText: "Request timed out. Check Kivo's status before trying again." }),
  ).toBeVisible();
  await expect(page.locator('#settings-state')).toHaveText('Could not save');
  await page.unrouteAll({ behavior: 'ignoreErrors' });
});

test('a rewritten desktop theme recolours the open page, and an unchanged one leaves it alone', async ({ page, daemon }) => {
  const dir = join(daemon.home, '.local/state/omarchy/current/theme');
  mkdirSync(dir, { recursive: true });
  const theme = (background: string) =>
    writeFileSync(
      join(dir, 'colors.toml'),
      `background = "${background}"\nforeground = "#e0e0e0"\naccent = "#3388ff"\nred = "#ee4444"\ngreen = "#44cc44"\nyellow = "#ddbb33"\nmagenta = "#cc66cc"\n`,
    );
  theme('#102030');
  await daemon.restart(); // the watcher reads the theme at start
  await page.goto(`${daemon.base}/`);
  const bg = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
  await expect.poll(bg).toBe('#102030');
  await expect.poll(() => page.evaluate(() => document.documentElement.style.getPropertyValue('--amber'))).toBe('var(--accent)');
  expect(await page.evaluate(() => document.documentElement.dataset.mode)).toBe('dark');

  // A property the page sets itself stays until the theme's revision changes.
  await page.evaluate(() => document.documentElement.style.setProperty('--bg', '#000001'));
  await page.waitForTimeout(1500);
  expect(await bg()).toBe('#000001');

  theme('#fafafa');
  writeFileSync(join(dir, 'light.mode'), '');
  await expect.poll(bg, { timeout: 15_000 }).toBe('#fafafa');
  // The marker may come in a change of its own, after the colours.
  await expect.poll(() => page.evaluate(() => document.documentElement.dataset.mode)).toBe('light');
  expect(await page.evaluate(() => document.documentElement.style.colorScheme)).toBe('light');
});
