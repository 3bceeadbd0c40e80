// Accessibility: axe-core finds nothing on each page (contrast on the built-in
// palette, on a light and a dark desktop palette and in every theme Omarchy
// ships), and the header and controls work from the keyboard alone.
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';
import { axeViolations as violations } from './axe';
import { test, expect, type Daemon } from './fixtures';

// Writes the desktop theme Omarchy would hold and restarts the daemon, whose
// watcher reads it at start.
async function desktopTheme(daemon: Daemon, colours: Record<string, string>, mode: 'light' | 'dark') {
  const dir = join(daemon.home, '.local/state/omarchy/current/theme');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'colors.toml'), Object.entries(colours).map(([name, value]) => `${name} = "${value}"\n`).join(''));
  if (mode === 'light') writeFileSync(join(dir, 'light.mode'), '');
  await daemon.restart();
}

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
  await desktopTheme(
    daemon,
    { background: '#eff1f5', foreground: '#4c4f69', accent: '#1e66f5', red: '#cc3333', green: '#33aa55', yellow: '#ddaa22', magenta: '#aa44cc' },
    'light',
  );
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

test.describe('every palette', () => {
  test.use({
    seed: {
      settings: { onboarding_completed: true },
      shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' },
      sessions: [{ id: 'h00' }, { id: 'h01' }],
      // The chosen row shows its status in the danger colour and its flag in
      // the warning colour, both on the accent's tint.
      records: {
        sessions: [
          {
            id: 'h02',
            status: 'failed',
            raw_text: 'send the report to anna',
            corrected_text: 'Send the report to Anna.',
            bookmarked: true,
            bookmark_comment: 'Pasted twice',
          },
        ],
      },
      chat: {
        'GET /kivo-feedback/api/messages': [
          {
            json: {
              messages: [
                { id: 1, sender: 'user', text: 'It pastes twice.', created: 1760000000 },
                { id: 2, sender: 'developer', text: 'Which application?', created: 1760000100 },
              ],
            },
          },
        ],
      },
    },
  });

  // The built-in palette, a light desktop theme, and a dark one (Omarchy's
  // Tokyo Night) whose muted text once fell to 4.37:1 on the accent's tint:
  // the user's own feedback message, the chosen history row.
  const palettes: [string, Record<string, string> | null, 'light' | 'dark'][] = [
    ['built-in', null, 'dark'],
    ['light', { background: '#eff1f5', foreground: '#4c4f69', accent: '#1e66f5', red: '#cc3333', green: '#33aa55', yellow: '#ddaa22', magenta: '#aa44cc' }, 'light'],
    ['dark', { background: '#1a1b26', foreground: '#a9b1d6', accent: '#7aa2f7', red: '#f7768e', green: '#9ece6a', yellow: '#e0af68', magenta: '#bb9af7' }, 'dark'],
  ];
  const pages: [string, (page: Page) => Promise<void>][] = [
    ['/', (page) => expect(page.locator('#settings-state')).toHaveText('Saved')],
    ['/feedback', (page) => expect(page.locator('.feedback-messages li.from-user .feedback-meta .muted')).toBeVisible()],
    [
      '/history?session=h02',
      async (page) => {
        const chosen = page.locator('[data-session="h02"][aria-pressed="true"]');
        await expect(chosen.locator('.history-meta')).not.toHaveText('\u00a0');
        await expect(chosen.locator('.history-status.danger')).toHaveText('failed');
        await expect(chosen.locator('.history-flag')).toHaveText('Pasted twice');
        // Its transcripts differ: the inspector shows their difference.
        await expect(page.locator('#history-inspector del').first()).toBeVisible();
      },
    ],
    ['/dictionary', (page) => expect(page.getByText('Loading dictionary…')).toHaveCount(0)],
    ['/execution', (page) => expect(page.locator('#execution-state')).toHaveText('Saved')],
  ];
  // Omarchy's themes, as their colors.toml, which names the mode. The
  // palette's own test reads every text colour on every surface in all of
  // them; the pages are read here in those where a status colour on the
  // selected row once fell short, and in a light one. The theme is rewritten
  // under the running daemon, as switching themes does, and each page is
  // read again in it.
  const themesDir = fileURLToPath(new URL('../../tests/theme/omarchy-themes/', import.meta.url));
  const omarchy = ['gruvbox', 'kanagawa', 'lumon', 'matte-black', 'retro-82', 'catppuccin-latte'].map((name) => `${name}.toml`);
  test(`axe finds nothing in ${omarchy.length} of Omarchy's themes, a chosen failed session included`, async ({ page, daemon }) => {
    test.setTimeout(omarchy.length * 20_000);
    writeFileSync(join(daemon.config, 'kivo', 'feedback-key'), 'ab'.repeat(32), { mode: 0o600 });
    const dir = join(daemon.home, '.local/state/omarchy/current/theme');
    mkdirSync(dir, { recursive: true });
    await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    const css = (name: string) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
    const failures: string[] = [];
    for (const file of omarchy) {
      const toml = readFileSync(join(themesDir, file), 'utf8');
      const [background, mode] = ['background', 'mode'].map((key) => new RegExp(`^${key} = "([^"]*)"`, 'm').exec(toml)?.[1]);
      copyFileSync(join(themesDir, file), join(dir, 'colors.toml'));
      for (const [path, ready] of pages) {
        await page.goto(`${daemon.base}${path}`);
        await ready(page);
        await expect.poll(async () => (await css('--bg')).toLowerCase(), { timeout: 15_000 }).toBe(background?.toLowerCase());
        // The served stylesheet carries the colours; the mode comes with the
        // status reply a moment later.
        await expect.poll(() => page.evaluate(() => document.documentElement.dataset.mode), { message: file }).toBe(mode);
        for (const violation of await violations(page)) failures.push(`${file} ${path}: ${violation}`);
      }
    }
    expect(failures).toEqual([]);
  });

  for (const [name, colours, mode] of palettes) {
    test(`axe finds nothing in the ${name} palette, muted text on the accent's tint included`, async ({ page, daemon }) => {
      writeFileSync(join(daemon.config, 'kivo', 'feedback-key'), 'ab'.repeat(32), { mode: 0o600 });
      if (colours) await desktopTheme(daemon, colours, mode);
      await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
      for (const [path, ready] of pages) {
        await page.goto(`${daemon.base}${path}`);
        await ready(page);
        const bg = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
        if (colours) await expect.poll(bg).toBe(colours.background);
        expect(await violations(page), `${path}, ${name}`).toEqual([]);
      }
    });
  }
});
