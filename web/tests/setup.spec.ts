// First-run setup in the browser against the daemon, the provider stand-in
// and the desktop stand-ins.
import type { Page, Request } from '@playwright/test';
import { editSettingsByHand, test, expect, type Daemon } from './fixtures';

const SETUP_WINDOW = JSON.stringify({ address: '0xabc', class: 'chrome-127.0.0.1__onboarding-Default', title: 'Kivo · Welcome' });

function apiRequests(page: Page): Request[] {
  const seen: Request[] = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/') && new URL(r.url()).pathname !== '/api/status') seen.push(r);
  });
  return seen;
}

async function open(page: Page, daemon: Daemon) {
  await page.goto(`${daemon.base}/onboarding`);
  await expect(page).toHaveTitle('Kivo · Welcome');
}

const heading = (page: Page) => page.locator('h1');
const NO_SHORTCUT = 'No dictation shortcut is bound yet. Choose one in the Shortcuts card of the Settings page.';
const main = (page: Page) => page.locator('.setup-footer button.primary');

test.describe('where setup starts', () => {
  const cases: [Record<string, unknown>, string][] = [
    [{ onboarding_completed: true, onboarding_step: 2 }, 'Welcome to kivo.'],
    [{ onboarding_completed: false, onboarding_step: 3 }, 'Your preferences'],
    [{ onboarding_completed: false, onboarding_step: 1 }, 'Microphone & shortcut'],
  ];
  for (const [settings, title] of cases) {
    test.describe(JSON.stringify(settings), () => {
      test.use({ seed: { settings, shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' } } });
      test(`opens on "${title}"`, async ({ page, daemon }) => {
        await open(page, daemon);
        await expect(heading(page)).toHaveText(title);
        await expect(heading(page)).toBeFocused();
        await expect(page.getByRole('navigation')).toHaveCount(0);
      });
    });
  }
});

test.describe('keys', () => {
  test.use({
    seed: {
      keys: { soniox: 'soniox-key-1234' },
      chat: { expect_key: 'soniox-key-1234' },
      shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' },
    },
  });

  test('Continue waits for a Soniox key connected in this visit', async ({ page, daemon }) => {
    await open(page, daemon);
    await expect(heading(page)).toHaveText('Welcome to kivo.');
    const soniox = page.getByRole('region', { name: 'Soniox' }).or(page.locator('section', { hasText: 'Speech to text' }));
    await expect(page.getByLabel('Soniox API key')).toHaveValue('soniox-key-1234');
    await expect(page.getByLabel('Cerebras API key')).toHaveValue('');
    await expect(main(page)).toBeDisabled();
    await expect(soniox.getByText('Key ready to validate.')).toBeVisible();

    const cerebras = page.locator('section', { hasText: 'Optional: correction and voice actions' });
    await cerebras.getByRole('button', { name: 'Connect' }).click();
    await expect(cerebras.getByRole('alert')).toHaveText('Add a key first.');

    await soniox.getByRole('button', { name: 'Connect' }).click();
    await expect(soniox.getByRole('button', { name: 'Connected' })).toBeDisabled();
    await expect(main(page)).toBeEnabled();
    const checks = daemon.chatLog().filter((e) => e.event === 'request');
    expect(checks).toHaveLength(1);
    expect(checks[0]).toMatchObject({ method: 'GET', target: '/v1/models' });

    // A changed key must be connected again.
    await page.getByLabel('Soniox API key').fill('soniox-key-5678');
    await expect(main(page)).toBeDisabled();
    await soniox.getByRole('button', { name: 'Connect' }).click();
    await expect(soniox.getByRole('alert')).toContainText('Soniox key check failed with HTTP');
    await expect(main(page)).toBeDisabled();
  });
});

test.describe('steps', () => {
  test.use({
    seed: {
      settings: { onboarding_step: 1, onboarding_completed: false },
      keys: { soniox: 'soniox-key-1234' },
      shortcuts: { dictation: '', execution: 'SUPER + R' },
      fixtures: { 'hyprctl.clients.out': `[\n${SETUP_WINDOW}\n]\n`, 'hyprctl.binds.out': '[]' },
    },
  });

  test('a missing shortcut stops step 1; Back sends nothing; the last steps save completion and close', async ({ page, daemon }) => {
    const seen = apiRequests(page);
    await open(page, daemon);
    await expect(heading(page)).toHaveText('Microphone & shortcut');
    await main(page).click();
    await expect(page.getByRole('alert').filter({ hasText: 'Choose a dictation shortcut before continuing.' })).toBeVisible();
    expect(seen.filter((r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/settings')).toHaveLength(0);
    await expect(heading(page)).toHaveText('Microphone & shortcut');

    // Choosing one lets the step go on: the card applies before leaving.
    await page.getByRole('group', { name: 'Dictation shortcut' }).getByRole('button', { name: 'Super' }).click();
    await page.getByRole('combobox', { name: 'Dictation key' }).focus();
    await page.keyboard.press('d');
    await main(page).click();
    await expect(heading(page)).toHaveText('Try dictation');
    await expect(heading(page)).toBeFocused();
    expect(daemon.readSettings()).toMatchObject({ onboarding_step: 2, onboarding_dismissed: false, onboarding_completed: false });
    await expect(page.getByRole('img', { name: 'SUPER + D' })).toBeVisible();

    // Going back saves nothing (the microphone list of step 1 is read again).
    const before = seen.length;
    await page.getByRole('button', { name: 'Back' }).click();
    await expect(heading(page)).toHaveText('Microphone & shortcut');
    await expect
      .poll(() => seen.slice(before).map((r) => `${r.method()} ${new URL(r.url()).pathname}`))
      .toEqual(['GET /api/microphones']);

    await main(page).click();
    await expect(heading(page)).toHaveText('Try dictation');
    await page.getByLabel('Your first dictation').fill('hello');
    await expect(page.getByText('Practice text received.')).toBeVisible();
    await main(page).click();
    await expect(heading(page)).toHaveText('Your preferences');
    await page.getByRole('radio', { name: /Text & audio/ }).click();
    await main(page).click();
    await expect(heading(page)).toHaveText('You’re ready');
    await expect(page.getByText('Press, speak, press again.')).toBeVisible();
    await expect(page.getByText(NO_SHORTCUT)).toHaveCount(0);
    expect(daemon.readSettings()).toMatchObject({ onboarding_step: 3, history_enabled: true, archive_enabled: true });

    await page.getByRole('button', { name: 'Try another dictation' }).click();
    await expect(heading(page)).toHaveText('Try another dictation');
    expect(daemon.readSettings()).toMatchObject({ onboarding_completed: false });
    await expect(page.getByLabel('Your first dictation')).toHaveValue('');
    await page.getByRole('button', { name: 'Finish setup' }).click();
    await expect(page.getByText('Setup closed.')).toBeVisible();
    expect(daemon.readSettings()).toMatchObject({ onboarding_completed: true, onboarding_dismissed: false });
    expect(daemon.calls().some((line) => line.includes('address:0xabc'))).toBe(true);
  });

  test('"Set up later" asks in a dialog that keeps the focus, then skips', async ({ page, daemon }) => {
    await open(page, daemon);
    const later = page.getByRole('button', { name: 'Set up later' });
    await later.click();
    const dialog = page.getByRole('dialog', { name: 'Leave setup for later?' });
    await expect(dialog).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(dialog).toBeHidden();
    await expect(later).toBeFocused();
    await later.click();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await expect(later).toBeFocused();
    await later.press('Enter');
    for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
    expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    await dialog.getByRole('button', { name: 'Skip anyway' }).click();
    await expect(page.getByText('Setup closed.')).toBeVisible();
    expect(daemon.readSettings()).toMatchObject({ onboarding_dismissed: true, onboarding_completed: false });
  });
});

test.describe("without Kivo's key bindings", () => {
  test.use({
    seed: {
      settings: { onboarding_step: 1, onboarding_completed: false },
      keys: { soniox: 'soniox-key-1234' },
      fixtures: { 'hyprctl.clients.out': '[]' },
    },
  });

  test('the shortcut step says how to install them and lets setup go on', async ({ page, daemon }) => {
    await open(page, daemon);
    await expect(heading(page)).toHaveText('Microphone & shortcut');
    const card = page.locator('.card', { has: page.locator('#shortcut-title') });
    await expect(card.getByRole('alert')).toContainText("Kivo's Omarchy shortcuts are not installed");
    await expect(card.locator('#shortcuts-install')).toContainText("scripts/install as the README's First use section describes");
    await expect(page.getByRole('alert')).toHaveCount(1);

    // The steps that would have the user press a shortcut say that none is
    // bound yet, and where to choose one.
    const saysUnbound = async (title: string) => {
      await expect(heading(page)).toHaveText(title);
      await expect(page.getByText(NO_SHORTCUT)).toBeVisible();
      for (const asking of ['Click below, then use your dictation shortcut to speak.', 'Press, speak, press again.']) {
        await expect(page.getByText(asking), `${title}: ${asking}`).toHaveCount(0);
      }
      await expect(page.getByRole('img', { name: 'Choose a shortcut' })).toHaveCount(0);
    };
    await main(page).click();
    await saysUnbound('Try dictation');
    expect(daemon.readSettings()).toMatchObject({ onboarding_step: 2 });
    await main(page).click();
    await expect(heading(page)).toHaveText('Your preferences');
    await main(page).click();
    await saysUnbound('You’re ready');
    await page.getByRole('button', { name: 'Try another dictation' }).click();
    await saysUnbound('Try another dictation');

    // The close route's message says each sentence once.
    await page.getByRole('button', { name: 'Finish setup' }).click();
    const error = page.getByRole('alert').filter({ hasText: 'Setup is saved.' });
    await expect(error).toHaveText('Setup is saved. Close this window manually. The setup window was not found.');

    // The first step shows no error about the shortcuts either.
    await editSettingsByHand(daemon, { onboarding_completed: false, onboarding_step: 0 });
    await open(page, daemon);
    await expect(heading(page)).toHaveText('Welcome to kivo.');
    await expect(page.getByRole('alert')).toHaveCount(0);
  });
});
