// Accessibility: axe-core finds nothing on each page (contrast on the built-in
// palette), and the header and controls work from the keyboard alone.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { axeViolations as violations } from './axe';
import { test, expect } from './fixtures';

test.use({
  seed: {
    settings: { onboarding_completed: false, onboarding_step: 0, history_enabled: true },
    shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' },
    keys: { soniox: 'soniox-key-1234' },
  },
});

test('axe finds nothing on the pages', async ({ page, daemon }) => {
  const pages: [string, () => Promise<void>][] = [
    ['/', async () => expect(page.locator('#settings-state')).toHaveText('Saved')],
    [
      '/prompt',
      async () => {
        await expect(page.locator('#settings-state')).toHaveText('Saved');
        await page.getByText('API keys', { exact: true }).click();
        await page.getByText('Supporting prompts (11)').click();
        await expect(page.getByLabel('Soniox API key')).toBeEnabled();
      },
    ],
    ['/onboarding', async () => expect(page.getByLabel('Soniox API key')).toBeVisible()],
    ['/history', async () => expect(page.getByRole('heading', { name: 'History' })).toBeVisible()],
  ];
  for (const [path, ready] of pages) {
    await page.goto(`${daemon.base}${path}`);
    await ready();
    expect(await violations(page), path).toEqual([]);
  }
});

test('the header and the settings controls work from the keyboard', async ({ page, daemon }) => {
  await page.goto(`${daemon.base}/`);
  await expect(page.locator('#settings-state')).toHaveText('Saved');
  // Tab reaches the navigation first, then the header's tools.
  await page.keyboard.press('Tab');
  await expect(page.getByRole('link', { name: 'Settings' })).toBeFocused();
  for (let i = 0; i < 5; i++) await page.keyboard.press('Tab');
  await expect(page.getByRole('switch', { name: 'Advanced mode' })).toBeFocused();
  await page.keyboard.press('Space');
  await expect(page.getByRole('switch', { name: 'Advanced mode' })).toHaveAttribute('aria-checked', 'true');
  await page.keyboard.press('Tab');
  await expect(page.getByRole('button', { name: 'Refresh data' })).toBeFocused();

  const caps = page.getByRole('switch', { name: 'Use Caps Lock for shortcuts' });
  await caps.focus();
  await page.keyboard.press('Tab');
  await expect(page.getByRole('group', { name: 'Dictation shortcut' }).getByRole('button', { name: 'Ctrl' })).toBeFocused();

  const chips = page.getByRole('combobox', { name: 'Languages' });
  await chips.focus();
  await page.keyboard.type('ger');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('button', { name: 'Remove German' })).toBeVisible();
  await page.keyboard.press('Escape');

  const status = page.getByRole('status').filter({ hasText: /^(Saved|Unsaved changes|Saving…)$/ });
  await expect(status).toHaveAttribute('aria-live', 'polite');
});

test('a light desktop theme keeps muted text and the save-state pill legible; setup steps draw no frame', async ({ page, daemon }) => {
  const dir = join(daemon.home, '.local/state/omarchy/current/theme');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'colors.toml'),
    'background = "#eff1f5"\nforeground = "#4c4f69"\naccent = "#1e66f5"\nred = "#cc3333"\ngreen = "#33aa55"\nyellow = "#ddaa22"\nmagenta = "#aa44cc"\n',
  );
  writeFileSync(join(dir, 'light.mode'), '');
  await daemon.restart(); // the watcher reads the theme at start
  await page.goto(`${daemon.base}/`);
  await expect(page.locator('#settings-state')).toHaveText('Saved');
  await expect.poll(() => page.evaluate(() => document.documentElement.dataset.mode)).toBe('light');
  expect(await violations(page), '/').toEqual([]);

  await page.goto(`${daemon.base}/onboarding`);
  await expect(page.getByLabel('Soniox API key')).toBeVisible();
  await expect.poll(() => page.evaluate(() => document.documentElement.dataset.mode)).toBe('light');
  expect(await violations(page), '/onboarding').toEqual([]);
  const frame = await page.locator('fieldset.setup-content').evaluate((f) => getComputedStyle(f).borderTopStyle);
  expect(frame).toBe('none');
});
