// The settings store against the real daemon: debounced and immediate saves,
// edits during a save, reloads that keep unsaved edits, the server's refusals,
// and the retention limit that saves only on commit.
import type { Page, Request } from '@playwright/test';
import { editSettingsByHand, test, expect, type Daemon } from './fixtures';

function settingsPuts(page: Page): Request[] {
  const puts: Request[] = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && new URL(r.url()).pathname === '/api/settings') puts.push(r);
  });
  return puts;
}

// Timers of the page run only when a test moves its clock.
async function open(page: Page, daemon: Daemon, path = '/') {
  await page.clock.install();
  await page.goto(`${daemon.base}${path}`);
  await expect(page.locator('#settings-state')).toHaveText('Saved');
  // The page's clock still runs until paused: pause it just ahead of now
  // (again if a loaded machine let it pass that point meanwhile).
  for (;;) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 50);
      break;
    } catch (e) {
      if (!String(e).includes('to the past')) throw e;
    }
  }
}

const state = (page: Page) => page.locator('#settings-state');

test.describe('saving', () => {
  test.use({ seed: { settings: { correction_enabled: false } } });

  test('quick edits make one save, a switch saves at once, an edit during a save makes a second', async ({ page, daemon }) => {
    const puts = settingsPuts(page);
    await open(page, daemon);
    const about = page.getByLabel('What do you usually dictate about?');
    await about.pressSequentially('abc');
    await expect(state(page)).toHaveText('Unsaved changes');
    await page.clock.runFor(449);
    expect(puts).toHaveLength(0);
    await page.clock.runFor(1);
    await expect(state(page)).toHaveText('Saved');
    expect(puts).toHaveLength(1);
    expect(puts[0].postDataJSON().soniox_context_text).toBe('abc');

    await page.getByRole('combobox', { name: 'Mode' }).selectOption('With correction');
    await expect.poll(() => puts.length).toBe(2);
    await expect(state(page)).toHaveText('Saved');

    // The next save waits on its way; an edit meanwhile is saved right after it.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route('**/api/settings', async (route) => {
      if (route.request().method() === 'PUT') await held;
      await route.continue();
    });
    await page.getByRole('combobox', { name: 'Mode' }).selectOption('Dictation only');
    await expect.poll(() => puts.length).toBe(3);
    await expect(state(page)).toHaveText('Saving…');
    await about.pressSequentially('d');
    release();
    await expect.poll(() => puts.length).toBe(4);
    await expect(state(page)).toHaveText('Saved');
    expect(puts[3].postDataJSON()).toMatchObject({ soniox_context_text: 'abcd', correction_enabled: false });
    expect(daemon.readSettings().soniox_context_text).toBe('abcd');
  });

  test('a reload keeps the unsaved edit and takes the rest from the file', async ({ page, daemon }) => {
    await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    const puts = settingsPuts(page);
    await open(page, daemon);
    await page.getByText('Super advanced settings').click();
    const paste = page.getByLabel('Paste shortcut');
    await paste.fill('CTRL + SHIFT + V');
    await expect(state(page)).toHaveText('Unsaved changes');
    await editSettingsByHand(daemon, { soniox_context_text: 'edited by hand' });
    await page.getByRole('button', { name: 'Refresh data' }).click();
    await expect(page.getByLabel('What do you usually dictate about?')).toHaveValue('edited by hand');
    await expect(paste).toHaveValue('CTRL + SHIFT + V');
    await expect(state(page)).toHaveText('Unsaved changes');
    await page.clock.runFor(500);
    await expect(state(page)).toHaveText('Saved');
    expect(puts).toHaveLength(1);
    expect(daemon.readSettings()).toMatchObject({ soniox_context_text: 'edited by hand', paste_shortcut: 'CTRL + SHIFT + V' });
  });

  test('the server refuses a cleared number and a hand-edited file with its own sentence', async ({ page, daemon }) => {
    await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    const puts = settingsPuts(page);
    await open(page, daemon);
    await page.getByText('Super advanced settings').click();
    const max = page.getByLabel('Max recording (seconds)');
    const before = await max.inputValue();
    await max.fill('');
    await page.clock.runFor(500);
    await expect(state(page)).toHaveText('Could not save');
    expect(puts[0].postDataJSON().max_recording_secs).toBe(0);
    const refusal = (await (await puts[0].response())!.json()).error as string;
    expect(refusal).toBeTruthy();
    await expect(page.getByRole('alert').filter({ hasText: refusal })).toBeVisible();
    await expect(max).toHaveValue('');
    await max.fill(before);
    await page.clock.runFor(500);
    await expect(state(page)).toHaveText('Saved');

    await editSettingsByHand(daemon, { soniox_context_text: 'edited by hand' });
    await page.getByLabel('Message composer applications').fill('signal');
    await page.clock.runFor(500);
    await expect(state(page)).toHaveText('Could not save');
    const conflict = (await (await puts[puts.length - 1].response())!.json()).error as string;
    await expect(page.getByRole('alert').filter({ hasText: conflict })).toBeVisible();
    expect(daemon.readSettings().soniox_context_text).toBe('edited by hand');
    // "Reload settings" keeps the edit the refusal preserved and saves it
    // over the document as it is now.
    const refused = puts.length;
    await page.getByRole('button', { name: 'Reload settings' }).click();
    await expect(state(page)).toHaveText('Saved');
    await expect(page.getByLabel('What do you usually dictate about?')).toHaveValue('edited by hand');
    await expect(page.getByLabel('Message composer applications')).toHaveValue('signal');
    expect(puts).toHaveLength(refused + 1);
    expect(puts[refused].postDataJSON()).toMatchObject({ soniox_context_text: 'edited by hand' });
    expect(JSON.stringify(daemon.readSettings())).toContain('signal');
    expect(daemon.readSettings().soniox_context_text).toBe('edited by hand');
  });

  test('a window with nothing unsaved takes a change made elsewhere when it regains focus', async ({ page, daemon }) => {
    const puts = settingsPuts(page);
    await open(page, daemon);
    const about = page.getByLabel('What do you usually dictate about?');
    await editSettingsByHand(daemon, { soniox_context_text: 'saved in another tab' });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect(about).toHaveValue('saved in another tab');
    // Its next change is saved, not refused as stale.
    await page.getByRole('combobox', { name: 'Mode' }).selectOption('With correction');
    await expect(state(page)).toHaveText('Saved');
    expect(puts).toHaveLength(1);
    expect(daemon.readSettings()).toMatchObject({ soniox_context_text: 'saved in another tab', correction_enabled: true });

    // An unsaved edit is never replaced by a focus reload.
    await about.fill('typed here');
    await editSettingsByHand(daemon, { soniox_context_text: 'saved elsewhere again' });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect(about).toHaveValue('typed here');
    await expect(state(page)).toHaveText('Unsaved changes');
  });
});

test.describe('retention', () => {
  test.use({
    seed: {
      settings: { history_enabled: true, retention_limit: 200 },
      sessions: [
        { id: 'oldest', flagged: true },
        { id: 'second' },
        { id: 'third' },
        { id: 'fourth' },
        { id: 'newest' },
      ],
    },
  });

  test('a lower limit saves only after the dialog, a higher one at once', async ({ page, daemon }) => {
    await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    const puts = settingsPuts(page);
    await open(page, daemon);
    const limit = page.getByLabel('Retained sessions');
    const dialog = page.getByRole('dialog', { name: 'Delete older history?' });

    await limit.fill('3');
    await page.clock.runFor(2000);
    expect(puts).toHaveLength(0);
    await expect(state(page)).toHaveText('Saved');
    await limit.press('Tab');
    await expect(dialog).toBeVisible();
    await expect(dialog).toContainText('Sessions beyond the newest 3 and their audio are deleted now. Flagged sessions stay.');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog).toBeHidden();
    await expect(limit).toHaveValue('200');
    await page.clock.runFor(2000);
    expect(puts).toHaveLength(0);

    await limit.fill('3');
    await limit.press('Enter');
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => puts.length).toBe(1);
    await expect(state(page)).toHaveText('Saved');
    // The daemon prunes on its own time after answering the save.
    const ids = async () => {
      const history = await (await fetch(`${daemon.base}/api/history`)).json();
      return history.items.map((s: { id: string }) => s.id);
    };
    await expect.poll(ids).toEqual(['newest', 'fourth', 'third', 'oldest']);

    await limit.fill('');
    for (const digit of '250') {
      await limit.press(digit);
      await page.clock.runFor(1000);
    }
    expect(puts).toHaveLength(1);
    await limit.press('Tab');
    await expect.poll(() => puts.length).toBe(2);
    await expect(dialog).toBeHidden();
    await expect(state(page)).toHaveText('Saved');
    expect(daemon.readSettings().retention_limit).toBe(250);
  });

  test('the dialog opens on Cancel: typing a number and pressing Enter twice deletes nothing', async ({ page, daemon }) => {
    await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    const puts = settingsPuts(page);
    await open(page, daemon);
    const limit = page.getByLabel('Retained sessions');
    const dialog = page.getByRole('dialog', { name: 'Delete older history?' });
    await limit.fill('2');
    await limit.press('Enter');
    await expect(dialog).toBeVisible();
    await expect(dialog.getByRole('button', { name: 'Cancel' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(dialog).toBeHidden();
    await expect(limit).toHaveValue('200');
    expect(puts).toHaveLength(0);
    const history = await (await fetch(`${daemon.base}/api/history`)).json();
    expect(history.items).toHaveLength(5);
  });
});
