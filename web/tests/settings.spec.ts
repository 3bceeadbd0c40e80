// The settings page in the browser: modes, the switches that stand for
// several keys, the keys panel, setup, prompts and the shell around it.
import type { Page, Request } from '@playwright/test';
import { test, expect, type Daemon } from './fixtures';

function requests(page: Page, method: string, path: string): Request[] {
  const seen: Request[] = [];
  page.on('request', (r) => {
    if (r.method() === method && new URL(r.url()).pathname === path) seen.push(r);
  });
  return seen;
}

async function open(page: Page, daemon: Daemon, path = '/') {
  await page.goto(`${daemon.base}${path}`);
  await expect(page.locator('#settings-state')).toHaveText('Saved');
}

test.describe('modes', () => {
  test.use({ seed: { settings: { correction_enabled: false, soniox_screen_vocabulary: true } } });

  test('"/prompt" opens advanced with everything shown, leaves storage alone and becomes "/"', async ({ page, daemon }) => {
    await open(page, daemon, '/prompt');
    await expect(page).toHaveURL(`${daemon.base}/`);
    await expect(page.getByRole('switch', { name: 'Advanced mode' })).toHaveAttribute('aria-checked', 'true');
    await expect(page.locator('#advanced-settings')).toHaveAttribute('open', '');
    await expect(page.getByLabel('Paste shortcut')).toBeVisible();
    expect(await page.evaluate(() => localStorage.getItem('kivo-ui-mode'))).toBeNull();
    // Correction is off: its three fields are hidden, their values kept.
    for (const label of ['Skip correction above token confidence (%)', 'Correction command', 'Correction timeout (milliseconds)']) {
      await expect(page.getByLabel(label)).toHaveCount(0);
    }
    await page.getByRole('combobox', { name: 'Mode' }).selectOption('With correction');
    await expect(page.getByLabel('Correction timeout (milliseconds)')).toBeVisible();
  });

  test('basic mode joins the three context switches into one', async ({ page, daemon }) => {
    const puts = requests(page, 'PUT', '/api/settings');
    await open(page, daemon);
    const joined = page.getByRole('switch', { name: 'High performance / Low privacy' });
    await expect(joined).toHaveAttribute('aria-checked', 'false');
    await expect(page.getByText('Custom context settings. Turn on to enable all three options, then off to disable them.')).toBeVisible();
    await joined.click();
    await expect.poll(() => puts.length).toBe(1);
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    expect(puts[0].postDataJSON()).toMatchObject({
      soniox_screen_vocabulary: true,
      focused_text_enabled: true,
      edit_dictionary_suggestions_enabled: true,
    });
    await expect(joined).toHaveAttribute('aria-checked', 'true');
    await expect(page.getByText('Off: Low performance / High privacy.', { exact: false })).toBeVisible();
  });

  test('the mode follows the switch in every window', async ({ page, daemon, context }) => {
    await open(page, daemon);
    const other = await context.newPage();
    await other.goto(`${daemon.base}/history`);
    await expect(other.getByRole('switch', { name: 'Advanced mode' })).toHaveAttribute('aria-checked', 'false');
    await page.getByRole('switch', { name: 'Advanced mode' }).click();
    await expect(page.getByRole('switch', { name: 'Advanced mode' })).toHaveAttribute('title', 'Advanced mode · Switch to Basic');
    await expect(other.getByRole('switch', { name: 'Advanced mode' })).toHaveAttribute('aria-checked', 'true');
    await expect(page.getByRole('combobox', { name: 'Keep on this device' })).toBeVisible();
    await other.close();
  });
});

test.describe('retention choice', () => {
  test.use({ seed: { settings: { history_enabled: true, archive_enabled: true } } });

  test('"Nothing" turns history and audio off and disables the limit', async ({ page, daemon }) => {
    await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    await open(page, daemon);
    const keep = page.getByRole('combobox', { name: 'Keep on this device' });
    await expect(keep).toHaveValue('audio');
    await keep.selectOption('Nothing');
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    await expect(page.getByLabel('Retained sessions')).toBeDisabled();
    expect(daemon.readSettings()).toMatchObject({ history_enabled: false, archive_enabled: false });
    await keep.selectOption('Text only (recommended)');
    await expect(page.getByLabel('Retained sessions')).toBeEnabled();
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    expect(daemon.readSettings()).toMatchObject({ history_enabled: true, archive_enabled: false });
  });
});

test.describe('keys and setup', () => {
  test.use({ seed: { keys: { soniox: 'soniox-key-1234', cerebras: 'cerebras-key-1234' } } });

  test('the keys panel sends only the edited key', async ({ page, daemon }) => {
    const puts = requests(page, 'PUT', '/api/keys');
    await open(page, daemon);
    await page.getByText('API keys', { exact: true }).click();
    const cerebras = page.getByLabel('Cerebras API key');
    await expect(cerebras).toHaveValue('cerebras-key-1234');
    await expect(cerebras).toHaveAttribute('type', 'password');
    await page.getByRole('button', { name: 'Show keys' }).click();
    await expect(cerebras).toHaveAttribute('type', 'text');
    await cerebras.fill('cerebras-key-5678');
    await expect(page.getByRole('status').filter({ hasText: 'API keys saved' })).toBeVisible();
    expect(puts).toHaveLength(1);
    expect(puts[0].postDataJSON()).toEqual({ cerebras: 'cerebras-key-5678' });
    expect(puts[0].headers()['if-match']).toBeTruthy();
    const stored = await (await fetch(`${daemon.base}/api/keys`, { headers: { 'x-kivo-token': await token(daemon) } })).json();
    expect(stored).toEqual({ soniox: 'soniox-key-1234', cerebras: 'cerebras-key-5678' });

    await cerebras.fill('bad key!');
    await expect(page.getByRole('alert').filter({ hasText: 'API key format is invalid' })).toBeVisible();
    await expect(page.getByRole('button', { name: 'Retry save' })).toBeVisible();
    await expect(page.getByRole('button', { name: 'Reload keys' })).toBeVisible();
  });

  test('"Open setup" opens the window only after the keys and the settings saved', async ({ page, daemon }) => {
    await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    await open(page, daemon);
    const launches = () => daemon.calls().filter((line) => line.includes('omarchy\tlaunch'));
    const setup = page.getByRole('button', { name: /^(Open|Resume) setup$/ });
    await expect(setup).toHaveText('Resume setup');

    // A settings save the daemon refuses: nothing opens.
    await page.getByText('Super advanced settings').click();
    await page.getByLabel('Max recording (seconds)').fill('0');
    await expect(page.locator('#settings-state')).toHaveText('Could not save');
    await setup.click();
    await expect(page.getByText('Save your changes before opening setup.')).toBeVisible();
    expect(launches()).toEqual([]);

    await page.getByLabel('Max recording (seconds)').fill('60');
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    await setup.click();
    await expect.poll(launches).toHaveLength(1);
    expect(launches()[0]).toContain(`http://127.0.0.1:${daemon.port}/onboarding`);
    await expect(page.getByText('Save your changes before opening setup.')).toHaveCount(0);
  });
});

async function token(daemon: Daemon): Promise<string> {
  return (await (await fetch(`${daemon.base}/api/token`)).json()).token;
}

test.describe('prompts', () => {
  test('the prompt tabs move by arrows, Home and End, and a default comes back', async ({ page, daemon }) => {
    await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    await open(page, daemon, '/prompt');
    const strip = page.getByRole('tablist', { name: 'Main prompts' });
    await strip.getByRole('tab', { name: 'Correction' }).focus();
    const moves: [string, string][] = [
      ['ArrowRight', 'Voice actions'],
      ['ArrowLeft', 'Correction'],
      ['ArrowLeft', 'Screen vocabulary'],
      ['Home', 'Correction'],
      ['End', 'Screen vocabulary'],
    ];
    for (const [key, tab] of moves) {
      await page.keyboard.press(key);
      await expect(strip.getByRole('tab', { name: tab })).toBeFocused();
      await expect(strip.getByRole('tab', { name: tab })).toHaveAttribute('aria-selected', 'true');
    }
    await page.keyboard.press('Home');
    const prompt = page.getByLabel('Correction prompt');
    const original = await prompt.inputValue();
    expect(original).not.toBe('');
    await prompt.fill('Only shout.');
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    expect(daemon.readSettings().correction_prompt).toBe('Only shout.');
    await page.getByRole('button', { name: 'Restore default prompt' }).click();
    await expect(prompt).toHaveValue(original);
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    expect(daemon.readSettings().correction_prompt).toBe(original);
    await expect(page.getByText('Supporting prompts (11)')).toBeVisible();
  });
});

test.describe('shell', () => {
  test('navigation keeps the URL in step, back returns, unknown paths show settings', async ({ page, daemon }) => {
    await open(page, daemon);
    const nav = page.getByRole('navigation', { name: 'Primary navigation' });
    await expect(nav.getByRole('link', { name: 'Settings' })).toHaveAttribute('aria-current', 'page');
    await nav.getByRole('link', { name: 'History' }).click();
    // Basic mode lists dictations only and says so in the URL.
    await expect(page).toHaveURL(`${daemon.base}/history?mode=dictation`);
    await expect(page).toHaveTitle('Kivo · History');
    await expect(nav.getByRole('link', { name: 'History' })).toHaveAttribute('aria-current', 'page');
    await page.goBack();
    await expect(page).toHaveTitle('Kivo · Settings');
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    // A path no page claims (the daemon itself serves only the page paths).
    await nav.getByRole('link', { name: 'Dictionary' }).click();
    await expect(page).toHaveTitle('Kivo · Dictionary');
    await page.evaluate(() => {
      history.pushState(null, '', '/no-such-page');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await expect(page).toHaveTitle('Kivo · Settings');
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    await expect(page.getByText(/^Kivo \d+\.\d+\.\d+$/)).toBeVisible();
    await expect(page.getByText('Connected')).toBeVisible();
    await expect(page.locator('[title="Soniox missing · correction off"], [title="Soniox missing · Cerebras missing"]')).toHaveCount(1);
  });

  test('a stopped daemon shows Offline and its error, the last status stays', async ({ page, daemon }) => {
    await open(page, daemon);
    await expect(page.getByText('Connected')).toBeVisible();
    await daemon.stop();
    await expect(page.getByText('Offline')).toBeVisible();
    await expect(page.locator('footer').getByRole('alert')).not.toBeEmpty();
    await expect(page.locator('footer').getByText(/^Kivo \d/)).toBeVisible();
  });
});

test.describe("without Kivo's key bindings", () => {
  test('the Shortcuts card says how to install them', async ({ page, daemon }) => {
    await open(page, daemon);
    const card = page.locator('.card', { has: page.locator('#shortcut-title') });
    await expect(card.getByRole('alert')).toContainText("Kivo's Omarchy shortcuts are not installed");
    await expect(card.locator('#shortcuts-install')).toBeVisible();
    await expect(card.locator('#shortcuts-install code')).toHaveText('scripts/install');

    // Installed meanwhile: Retry takes the chords and the hint goes.
    daemon.seed({ shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' } });
    await card.getByRole('button', { name: 'Retry' }).click();
    await expect(card.locator('#shortcuts-install')).toHaveCount(0);
    await expect(card.getByRole('group', { name: 'Dictation shortcut' }).getByRole('button', { name: 'Super' })).toHaveAttribute('aria-pressed', 'true');
  });
});

test.describe('leaving', () => {
  test('a reload or a closed window right after typing loses no key', async ({ page, daemon, context }) => {
    const topic = () => page.getByLabel('What do you usually dictate about?');
    // The page warns of the unsaved typing; the user leaves all the same.
    page.on('dialog', (dialog) => void dialog.accept());
    await open(page, daemon);
    await topic().click();
    await topic().pressSequentially('Rust and Kubernetes');
    // Within the autosave pause: nothing was sent yet.
    await page.reload();
    await expect(topic()).toHaveValue('Rust and Kubernetes');
    expect(daemon.readSettings().soniox_context_text).toBe('Rust and Kubernetes');

    const other = await context.newPage();
    other.on('dialog', (dialog) => void dialog.accept());
    await open(other, daemon);
    const field = other.getByLabel('What do you usually dictate about?');
    await field.click();
    await field.press('End');
    await field.pressSequentially(', Zig');
    await other.close({ runBeforeUnload: true });
    await expect.poll(() => daemon.readSettings().soniox_context_text).toBe('Rust and Kubernetes, Zig');
  });
});

test.describe('leaving with long prompts', () => {
  // A correction prompt of 45,000 bytes: with the default prompts the
  // document is larger than a request that outlives the page may be.
  const long = 'Keep my spelling of product names. '.repeat(1_300).slice(0, 45_000);
  test.use({ seed: { settings: { correction_prompt: long } } });

  test('a closed window right after typing still saves the last keys', async ({ page, daemon, context }) => {
    const whole = await (await fetch(`${daemon.base}/api/settings`)).json();
    expect(Buffer.byteLength(JSON.stringify(whole)), 'the whole document is over the limit').toBeGreaterThan(64 * 1024);
    page.on('dialog', (dialog) => void dialog.accept());
    // A clock that never moves: the autosave's pause never ends, only the
    // window going can save the typing.
    await page.clock.install();
    await open(page, daemon);
    const topic = page.getByLabel('What do you usually dictate about?');
    await topic.click();
    await topic.pressSequentially('Rust and Kubernetes');
    await page.close({ runBeforeUnload: true });
    await expect.poll(() => daemon.readSettings().soniox_context_text).toBe('Rust and Kubernetes');
    const saved = daemon.readSettings();
    expect(saved.correction_prompt).toBe(long);
    // The prompts left out of the request kept their values.
    for (const [key, value] of Object.entries(whole)) if (key !== 'soniox_context_text') expect(saved[key], key).toEqual(value);

    // The same in a window that reloads.
    const other = await context.newPage();
    other.on('dialog', (dialog) => void dialog.accept());
    await other.clock.install();
    await open(other, daemon);
    const field = other.getByLabel('What do you usually dictate about?');
    await field.click();
    await field.press('End');
    await field.pressSequentially(', Zig');
    await other.reload();
    await expect(field).toHaveValue('Rust and Kubernetes, Zig');
    expect(daemon.readSettings().soniox_context_text).toBe('Rust and Kubernetes, Zig');
  });

  test('a document too large even without its default prompts is sent plainly when the window is hidden', async ({ page, daemon }) => {
    // Two long prompts of the user's: nothing can be left out.
    const prompts = { correction_prompt: long, execution_prompt: 'Plan carefully. '.repeat(2_000) };
    await (async () => {
      const { token } = await (await fetch(`${daemon.base}/api/token`)).json();
      const current = await fetch(`${daemon.base}/api/settings`);
      const reply = await fetch(`${daemon.base}/api/settings`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json', 'X-Kivo-Token': token, 'If-Match': current.headers.get('ETag')! },
        body: JSON.stringify({ ...(await current.json()), ...prompts }),
      });
      expect(reply.status).toBe(200);
    })();
    await page.clock.install();
    await open(page, daemon);
    const topic = page.getByLabel('What do you usually dictate about?');
    await topic.click();
    await topic.pressSequentially('Rust');
    // The window hidden (another workspace shown): the page lives on; its
    // clock stands still, so only the flush as it hides saves.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await expect.poll(() => daemon.readSettings().soniox_context_text).toBe('Rust');
    expect(daemon.readSettings()).toMatchObject(prompts);
  });
});
