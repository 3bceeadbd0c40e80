// The shortcut, microphone and language controls against the daemon and the
// desktop stand-ins.
import type { Page, Request } from '@playwright/test';
import { heard, silentWav, test, expect, type Daemon } from './fixtures';

// A clean desktop for the shortcut save: one keyboard, no options, and the
// given desktop bindings.
function desktop(binds: unknown[] = []): Record<string, string> {
  return {
    'hyprctl.getoption.input:kb_file.out': JSON.stringify({ option: 'input:kb_file', str: '[[EMPTY]]', set: false }),
    'hyprctl.getoption.input:kb_options.out': JSON.stringify({ option: 'input:kb_options', str: '', set: true }),
    'hyprctl.devices.out': JSON.stringify({
      mice: [],
      keyboards: [{ address: '0x1', name: 'kbd', rules: '', model: '', layout: 'us', variant: '', options: '', active_keymap: 'English (US)', main: true }],
    }),
    'hyprctl.binds.out': JSON.stringify(binds),
  };
}

function bind(modmask: number, key: string, description: string) {
  return { locked: false, mouse: false, release: false, repeat: false, modmask, submap: '', key, keycode: 0, description, dispatcher: 'exec', arg: 'true' };
}

function shortcutPuts(page: Page): Request[] {
  const puts: Request[] = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && new URL(r.url()).pathname === '/api/shortcuts') puts.push(r);
  });
  return puts;
}

async function open(page: Page, daemon: Daemon) {
  await page.goto(`${daemon.base}/`);
  await expect(page.locator('#settings-state')).toHaveText('Saved');
  await expect(page.getByRole('switch', { name: 'Use Caps Lock for shortcuts' })).toBeEnabled();
}

test.describe('shortcuts', () => {
  test.use({
    seed: {
      shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' },
      fixtures: desktop([bind(64 + 4, 'E', 'Emoji picker'), bind(64 + 4, 'F', '')]),
    },
  });

  test('modifiers in either order, a key without one, and Off', async ({ page, daemon }) => {
    const puts = shortcutPuts(page);
    await open(page, daemon);
    const dictation = page.getByRole('group', { name: 'Dictation shortcut' });
    await dictation.getByRole('button', { name: 'Super' }).click(); // off: no modifier left
    const key = page.getByRole('combobox', { name: 'Dictation key' });
    await key.focus();
    await page.keyboard.press('e');
    await expect(page.getByRole('alert').filter({ hasText: 'Select a modifier, or turn the shortcut off.' })).toBeVisible();
    await expect(page.getByRole('button', { name: 'Retry' })).toBeVisible();
    expect(puts).toHaveLength(0);

    await dictation.getByRole('button', { name: 'Super' }).click();
    await dictation.getByRole('button', { name: 'Ctrl' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Shortcuts saved' })).toBeVisible();
    expect(puts.at(-1)!.postDataJSON()).toMatchObject({ dictation: 'CTRL + SUPER + E', execution: 'SUPER + R', caps_hyper: false });
    await expect(page.getByRole('status').filter({ hasText: 'Using CTRL + SUPER + E (Emoji picker). That chord was bound' })).toBeVisible();

    const voice = page.getByRole('combobox', { name: 'Voice actions key' });
    await voice.click();
    await page.getByRole('listbox', { name: 'Voice actions key choices' }).getByRole('option', { name: 'Off' }).click();
    await expect(voice).toBeFocused();
    await expect(voice).toHaveValue('Off');
    await expect.poll(() => puts.length).toBe(2);
    expect(puts[1].postDataJSON()).toMatchObject({ dictation: 'CTRL + SUPER + E', execution: '' });
    await expect(page.getByRole('status').filter({ hasText: 'Shortcuts saved' })).toBeVisible();
    // The first save's status may still show while the second is on its way.
    const stored = async () => (await fetch(`${daemon.base}/api/shortcuts`)).json();
    await expect.poll(async () => (await stored()).execution).toBe('');
    expect(await stored()).toMatchObject({ dictation: 'CTRL + SUPER + E', execution: '' });
  });

  test('the key picker reads typed keys and moves through its grid', async ({ page, daemon }) => {
    await open(page, daemon);
    const key = page.getByRole('combobox', { name: 'Dictation key' });
    await key.focus();
    const error = page.getByText('Choose A–Z, 0–9, Space or F1–F11.');
    for (const press of [() => key.dispatchEvent('keydown', { key: 'ö' }), () => page.keyboard.press('Control+q')]) {
      await press();
      await expect(error).toBeVisible();
      await expect(key).toHaveValue('D');
    }
    await page.keyboard.press('Escape');
    await expect(error).toBeHidden();
    await page.keyboard.press('q');
    await expect(key).toHaveValue('Q');

    const grid = page.getByRole('listbox', { name: 'Dictation key choices' });
    await page.keyboard.press('Home'); // opens on the current value
    await expect(grid).toBeVisible();
    await page.keyboard.press('Home');
    const active = () => key.getAttribute('aria-activedescendant').then((id) => page.locator(`[id="${id}"]`).textContent());
    await expect.poll(active).toBe('Off');
    await page.keyboard.press('ArrowDown');
    await expect.poll(active).toBe('F');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await expect.poll(active).toBe('Off');
    await page.keyboard.press('End');
    await expect.poll(active).toBe('F11');
    await page.keyboard.press('Enter');
    await expect(grid).toBeHidden();
    await expect(key).toHaveValue('F11');
    await page.keyboard.press('Tab');
    await expect(key).not.toBeFocused();
  });

  test('Caps Lock sets both chords to Hyper and shows its button', async ({ page, daemon }) => {
    const puts = shortcutPuts(page);
    await open(page, daemon);
    const dictation = page.getByRole('group', { name: 'Dictation shortcut' });
    await expect(dictation.getByRole('button', { name: 'Hyper' })).toHaveCount(0);
    await page.getByRole('switch', { name: 'Use Caps Lock for shortcuts' }).click();
    await expect(dictation.getByRole('button', { name: 'Hyper' })).toHaveAttribute('aria-pressed', 'true');
    await expect(page.getByRole('combobox', { name: 'Dictation key' })).toHaveValue('E');
    await expect.poll(() => puts.length).toBe(1);
    expect(puts[0].postDataJSON()).toMatchObject({ dictation: 'MOD3 + E', execution: 'MOD3 + R', caps_hyper: true });
  });
});

test.describe('a save while a result is held', () => {
  test.use({
    seed: {
      shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' },
      keys: { soniox: 'soniox-key-1234' },
      soniox: heard('Hello world.'),
      fixtures: desktop(),
    },
  });

  // Reloading Hyprland waits for Kivo to be idle, but a held result waits
  // for the user: the daemon refuses at once, says why, and never applies
  // the refused save later.
  test('says what blocks at once, and the chord shown is the one in force', async ({ page, daemon }) => {
    test.setTimeout(90_000);
    const stored = async () => (await fetch(`${daemon.base}/api/shortcuts`)).json();
    const reloads = () => daemon.calls().filter((line) => line.endsWith('\thyprctl\treload')).length;
    await open(page, daemon);
    daemon.kivo('replay', silentWav(daemon.root, 16_000));
    await expect.poll(async () => (await daemon.status()).phase, { timeout: 30_000 }).toBe('held');

    const dictation = page.getByRole('group', { name: 'Dictation shortcut' });
    const ctrl = dictation.getByRole('button', { name: 'Ctrl' });
    const started = Date.now();
    await ctrl.click();
    await expect(page.getByRole('alert')).toHaveText('Kivo is showing a result; dismiss it, then save again');
    expect(Date.now() - started, 'waited for what only the user ends').toBeLessThan(5_000);
    expect(await stored()).toMatchObject({ dictation: 'SUPER + D' });

    daemon.kivo('cancel');
    await expect.poll(async () => (await daemon.status()).phase).toBe('idle');
    // Idle now: the refused save stays refused.
    await expect.poll(async () => (await daemon.status()).dictation_shortcut).toBe('SUPER + D');
    expect(reloads()).toBe(0);

    await page.getByRole('button', { name: 'Retry' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'Shortcuts saved' })).toBeVisible();
    expect(await stored()).toMatchObject({ dictation: 'CTRL + SUPER + D' });
    await expect(ctrl).toHaveAttribute('aria-pressed', 'true');
    await expect(dictation.getByRole('button', { name: 'Super' })).toHaveAttribute('aria-pressed', 'true');
    await expect(page.getByRole('combobox', { name: 'Dictation key' })).toHaveValue('D');
    expect(reloads()).toBe(1);
  });
});

test.describe('microphones and languages', () => {
  test.use({
    seed: {
      settings: { soniox_language_hints: 'en,de' },
      fixtures: {
        'pactl.out': JSON.stringify([
          { name: 'usb-mic', description: 'USB microphone' },
          { name: 'speakers.monitor', description: 'Monitor of speakers', monitor_of_sink: 'speakers' },
        ]),
      },
    },
  });

  test('the input device lists microphones without auto and monitors, and saves at once', async ({ page, daemon }) => {
    await page.goto(`${daemon.base}/`);
    const select = page.getByRole('combobox', { name: 'Input device' });
    await expect(select.locator('option')).toHaveText(['Auto detect', 'USB microphone']);
    await select.selectOption('USB microphone');
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    expect(daemon.readSettings().microphone).toBe('usb-mic');
  });

  test('language chips show the stored codes by name and add by keyboard', async ({ page, daemon }) => {
    await page.clock.install();
    await page.goto(`${daemon.base}/`);
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    const chips = page.locator('.chip');
    await expect(chips).toHaveText(['English×', 'German×']);
    const input = page.getByRole('combobox', { name: 'Languages' });
    await input.fill('fren');
    const list = page.getByRole('listbox', { name: 'Languages suggestions' });
    await expect(list.getByRole('option')).toHaveText(['French fr']);
    await input.press('Enter');
    await expect(input).toHaveValue('');
    await input.fill('klingon');
    await input.press('Enter');
    await expect(page.getByRole('status').filter({ hasText: 'Choose a language from the suggestions' })).toBeVisible();
    await input.fill('');
    await page.getByRole('button', { name: 'Remove German' }).click();
    await page.clock.runFor(500);
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    expect(daemon.readSettings().soniox_language_hints).toBe('en,fr');
  });

  test('a typed code or name wins over names that only contain it', async ({ page, daemon }) => {
    await page.goto(`${daemon.base}/`);
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    const input = page.getByRole('combobox', { name: 'Languages' });
    for (const [typed, name] of [
      ['ja', 'Japanese'],
      ['it', 'Italian'],
    ]) {
      await input.fill(typed);
      await input.press('Enter');
      await expect(page.locator('.chip').last()).toHaveText(`${name}×`);
    }
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    expect(daemon.readSettings().soniox_language_hints).toBe('en,de,ja,it');
  });
});

test.describe('no microphones', () => {
  test('a list of only "auto" leaves just Auto detect', async ({ page, daemon }) => {
    await page.goto(`${daemon.base}/`);
    await expect(page.getByRole('combobox', { name: 'Input device' }).locator('option')).toHaveText(['Auto detect']);
  });
});

test.describe('microphone test', () => {
  test.use({ seed: { fixtures: { 'pactl.out': JSON.stringify([{ name: 'usb-mic', description: 'USB microphone' }]) } } });

  // A headless daemon records from no microphone: its refusal is shown.
  test('asks for the shown input and shows the refusal under the card', async ({ page, daemon }) => {
    const tests: Request[] = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/microphone-test') tests.push(r);
    });
    await page.goto(`${daemon.base}/`);
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    await page.getByRole('combobox', { name: 'Input device' }).selectOption('USB microphone');
    await expect(page.locator('#settings-state')).toHaveText('Saved');
    await page.getByRole('button', { name: 'Test microphone' }).click();
    await expect.poll(() => tests.length).toBe(1);
    expect(tests[0].postDataJSON()).toEqual({ microphone: 'usb-mic' });
    const refusal = (await (await tests[0].response())!.json()).error as string;
    await expect(page.getByRole('alert').filter({ hasText: refusal })).toBeVisible();
    await expect(page.getByRole('button', { name: 'Test microphone' })).toBeVisible();
  });
});
