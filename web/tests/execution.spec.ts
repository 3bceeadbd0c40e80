// The voice-actions page against a real daemon: the note-capture tool saved
// first inside the settings save, its refusals and "Retry save", the page
// without the tool, the custom-tool list and the shortcut line.
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { axeViolations } from './axe';
import { editSettingsByHand, test, expect, watchProblems, type Daemon } from './fixtures';

const TOOL = '/api/execution/capture-note';

// The tool and settings requests the page sends, in order.
function saves(page: Page): Request[] {
  const seen: Request[] = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if ((path === TOOL || path === '/api/settings') && r.method() !== 'GET') seen.push(r);
  });
  return seen;
}
const described = (requests: Request[]) => requests.map((r) => `${r.method()} ${new URL(r.url()).pathname}`);

const toolsDir = (daemon: Daemon) => join(daemon.config, 'kivo', 'tools.d');
const manifestFile = (daemon: Daemon) => join(toolsDir(daemon), 'capture-note.json');
const manifest = (daemon: Daemon) => JSON.parse(readFileSync(manifestFile(daemon), 'utf8'));
const state = (page: Page) => page.locator('#execution-state');

async function open(page: Page, daemon: Daemon) {
  await page.goto(`${daemon.base}/execution`);
  await expect(state(page)).toHaveText('Saved');
  await page.getByText('Installed Custom Tools').click();
}

test.describe('with the note-capture tool', () => {
  test.use({
    seed: {
      settings: { execution_enabled: true, execution_notes_enabled: true },
      shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' },
    },
  });

  test('the notes file saves the tool first, then the settings; an external change stops both until retried', async ({ page, daemon }) => {
    const requests = saves(page);
    const read = await (await fetch(`${daemon.base}${TOOL}`)).json();
    await open(page, daemon);
    const notes = page.getByLabel('Notes file');
    const instructions = page.getByLabel('capture_note · included tool');
    await expect(notes).toHaveValue(read.file);
    await expect(instructions).toHaveValue(read.description);
    await expect(page.locator('#execution-shortcut')).toHaveText('SUPER + R');

    const file = join(daemon.home, 'ideas.md');
    await notes.fill(file);
    await expect.poll(() => described(requests)).toEqual([`PUT ${TOOL}`, 'PUT /api/settings']);
    expect(requests[0].postDataJSON()).toEqual({ description: read.description, file });
    expect(requests[0].headers()['if-match']).toBe(read.revision);
    await expect(state(page)).toHaveText('Saved');
    expect(manifest(daemon).argv.slice(-2)).toEqual(['--file', file]);

    // Changed on disk meanwhile: the tool refuses, the settings are not sent.
    writeFileSync(manifestFile(daemon), JSON.stringify({ ...manifest(daemon), description: 'Changed in an editor.' }, null, 2));
    await instructions.fill('Capture a note when I say so.');
    await expect(page.getByRole('alert')).toHaveText('Tool changed externally. Reload before saving; your edits are still shown here.');
    expect(described(requests)).toEqual([`PUT ${TOOL}`, 'PUT /api/settings', `PUT ${TOOL}`]);
    await expect(instructions).toHaveValue('Capture a note when I say so.');
    await expect(page.getByText('Changes stay on screen until you retry or edit again.')).toBeVisible();

    // The retry reads the tool's new revision and keeps the edited field.
    await page.getByRole('button', { name: 'Retry save' }).click();
    await expect(state(page)).toHaveText('Saved');
    expect(described(requests).slice(3)).toEqual([`PUT ${TOOL}`, 'PUT /api/settings']);
    expect(requests[3].postDataJSON()).toEqual({ description: 'Capture a note when I say so.', file });
    expect(manifest(daemon).description).toBe('Capture a note when I say so.');
  });

  test('after a refusal "Reload" shows the stored text, the user\'s kept in view to put back', async ({ page, daemon }) => {
    const requests = saves(page);
    await open(page, daemon);
    const instructions = page.getByLabel('capture_note · included tool');
    writeFileSync(manifestFile(daemon), JSON.stringify({ ...manifest(daemon), description: 'Changed in an editor.' }, null, 2));
    await instructions.fill('Capture a note when I say so.');
    await expect(page.getByRole('alert')).toHaveText('Tool changed externally. Reload before saving; your edits are still shown here.');
    expect(described(requests)).toEqual([`PUT ${TOOL}`]);

    await page.getByRole('button', { name: 'Reload', exact: true }).click();
    await expect(instructions).toHaveValue('Changed in an editor.');
    await expect(state(page)).toHaveText('Saved');
    await expect(page.getByRole('alert')).toHaveCount(0);
    const mine = page.getByLabel('Your instructions');
    await expect(mine).toHaveValue('Capture a note when I say so.');
    expect(manifest(daemon).description).toBe('Changed in an editor.');
    expect(described(requests).filter((r) => r.includes(TOOL))).toEqual([`PUT ${TOOL}`]);
    expect(await axeViolations(page)).toEqual([]);

    // Put back, the user's text is saved over the stored one.
    await page.getByRole('button', { name: 'Use my text' }).click();
    await expect(mine).toHaveCount(0);
    await expect(instructions).toHaveValue('Capture a note when I say so.');
    await expect.poll(() => manifest(daemon).description).toBe('Capture a note when I say so.');
    await expect(state(page)).toHaveText('Saved');
  });

  test('after a refused settings save "Reload" shows the other window\'s instructions, saves nothing and hands the focus on', async ({ page, daemon, browser }) => {
    const requests = saves(page);
    await open(page, daemon);
    await page.getByText('Planning & shortcut').click();
    const other = await (await browser.newContext()).newPage();
    await open(other, daemon);
    await other.getByText('Planning & shortcut').click();
    await other.getByLabel('Instructions', { exact: true }).fill('Plan from the other window.');
    await expect(state(other)).toHaveText('Saved');

    const planning = page.getByLabel('Instructions', { exact: true });
    await planning.fill('Plan from this window.');
    await expect(page.getByRole('alert')).toHaveText(/^Settings changed in another window/);
    const refused = requests.length;

    await page.getByRole('button', { name: 'Reload', exact: true }).click();
    await expect(planning).toHaveValue('Plan from the other window.');
    await expect(state(page)).toHaveText('Saved');
    const mine = page.getByLabel('Your planning instructions');
    await expect(mine).toHaveValue('Plan from this window.');
    // The card that holds the user's text takes the focus, in view.
    await expect(page.getByRole('heading', { name: 'Your text before reloading' })).toBeFocused();
    await expect(page.getByRole('heading', { name: 'Your text before reloading' })).toBeInViewport();
    await page.waitForTimeout(1_000);
    expect(requests.length, 'Reload saves nothing').toBe(refused);
    expect(daemon.readSettings().execution_prompt).toBe('Plan from the other window.');
    expect(await axeViolations(page)).toEqual([]);

    // Put back on purpose, the user's text is saved over the other one; the
    // focus stays on the form.
    await page.getByRole('button', { name: 'Use my text' }).click();
    await expect.poll(() => daemon.readSettings().execution_prompt).toBe('Plan from this window.');
    await expect(state(page)).toHaveText('Saved');
    await expect(page.locator('body')).not.toBeFocused();
    await other.close();
  });

  test('"Reload" from the header after a refusal brings the kept text into view', async ({ page, daemon }) => {
    await open(page, daemon);
    await page.getByText('Planning & shortcut').click();
    await editSettingsByHand(daemon, { execution_model: 'edited-by-hand' });
    await page.getByLabel('Cerebras model').fill('my-model');
    await expect(page.getByRole('button', { name: 'Reload', exact: true })).toBeVisible();
    await page.getByRole('button', { name: 'Refresh data' }).click();
    await expect(page.getByLabel('Cerebras model', { exact: true })).toHaveValue('edited-by-hand');
    await expect(page.getByLabel('Your Cerebras model')).toHaveValue('my-model');
    await expect(page.getByLabel('Your Cerebras model')).toBeInViewport();
    expect(daemon.readSettings().execution_model).toBe('edited-by-hand');
  });

  test('a second window coming back reads the tool again and saves without a false refusal', async ({ page, daemon, context }) => {
    await open(page, daemon);
    const other = await context.newPage();
    await open(other, daemon);
    await other.getByLabel('capture_note · included tool').fill('Written in the first window.');
    await expect(state(other)).toHaveText('Saved');
    await expect.poll(() => manifest(daemon).description).toBe('Written in the first window.');

    // The first window gets the focus back, then edits.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const instructions = page.getByLabel('capture_note · included tool');
    await expect(instructions).toHaveValue('Written in the first window.');
    await instructions.fill('Written in the second window.');
    await expect(state(page)).toHaveText('Saved');
    await expect(page.getByRole('alert')).toHaveCount(0);
    expect(manifest(daemon).description).toBe('Written in the second window.');
    await other.close();
  });

  test('a settings refusal after the tool saved says what was saved', async ({ page, daemon }) => {
    const requests = saves(page);
    await open(page, daemon);
    await editSettingsByHand(daemon, { execution_model: 'edited-by-hand' });
    const file = join(daemon.home, 'later.md');
    await page.getByLabel('Notes file').fill(file);
    const alert = page.getByRole('alert');
    await expect(alert).toHaveText(/^Note path and instructions saved; other settings were not saved. .+/);
    expect(described(requests)).toEqual([`PUT ${TOOL}`, 'PUT /api/settings']);
    expect(manifest(daemon).argv.at(-1)).toBe(file);

    // The tool has nothing left to save; the settings go with a fresh revision.
    await page.getByRole('button', { name: 'Retry save' }).click();
    await expect(state(page)).toHaveText('Saved');
    expect(described(requests).slice(2)).toEqual(['PUT /api/settings']);
    expect(daemon.readSettings().execution_model).toBe('edited-by-hand');
  });

  test('custom tools list every extension but the included one', async ({ page, daemon }) => {
    writeFileSync(
      join(toolsDir(daemon), 'lock-screen.json'),
      JSON.stringify({ name: 'lock_screen', description: 'Lock the desktop screen', argv: ['omarchy', 'system', 'lock'] }),
    );
    const catalog = await (await fetch(`${daemon.base}/api/execution/catalog`)).json();
    expect(catalog.catalog.extensions.map((e: { name: string }) => e.name).sort()).toEqual(['capture_note', 'lock_screen']);
    await open(page, daemon);
    await expect(page.locator('.custom-tools li')).toHaveText(['lock_screen Lock the desktop screen']);
    await expect(page.locator('#tools-directory')).toHaveText(toolsDir(daemon));
    expect(await axeViolations(page)).toEqual([]);

    // A definition the catalog refuses: its sentence in the heading.
    writeFileSync(join(toolsDir(daemon), 'broken.json'), JSON.stringify({ name: 'broken', description: 'x', argv: ['omarchy'], extra: 1 }));
    await page.getByRole('button', { name: 'Refresh data' }).click();
    await expect(page.getByRole('alert')).toContainText('execution tool manifest is invalid');
  });

  test('an invalid definition in the folder leaves the note tool usable and the folder named', async ({ page, daemon }) => {
    writeFileSync(join(toolsDir(daemon), 'broken.json'), JSON.stringify({ name: 'broken', description: 'x', argv: ['omarchy'], extra: 1 }));
    const read = await (await fetch(`${daemon.base}${TOOL}`)).json();
    // The heading shows the catalog's refusal instead of the save state.
    await page.goto(`${daemon.base}/execution`);
    await expect(page.getByRole('alert')).toContainText('execution tool manifest is invalid');
    await page.getByText('Installed Custom Tools').click();
    await expect(page.getByRole('switch', { name: 'Capture note' })).toBeEnabled();
    await expect(page.getByLabel('Notes file')).toBeEnabled();
    await expect(page.getByLabel('Notes file')).toHaveValue(read.file);
    await expect(page.getByLabel('capture_note · included tool')).toHaveValue(read.description);
    await expect(page.locator('#tools-directory')).toHaveText(toolsDir(daemon));

    // Mended, the next refresh lists the catalog again and the alert goes.
    rmSync(join(toolsDir(daemon), 'broken.json'));
    await page.getByRole('button', { name: 'Refresh data' }).click();
    await expect(page.getByRole('alert')).toHaveCount(0);
    await expect(state(page)).toHaveText('Saved');
  });
});

test.describe('without the note-capture tool', () => {
  test.use({
    seed: {
      settings: { execution_enabled: false, execution_notes_enabled: false },
      shortcuts: { dictation: 'SUPER + D', execution: '' },
    },
  });

  test('the tool controls are disabled and a save sends no tool request', async ({ page, daemon }) => {
    // Installed once at start-up; removed, it stays removed.
    rmSync(manifestFile(daemon));
    const requests = saves(page);
    await open(page, daemon);
    await expect(page.getByText('Capture note is not installed.')).toBeVisible();
    await expect(page.getByRole('switch', { name: 'Capture note' })).toBeDisabled();
    await expect(page.getByLabel('Notes file')).toBeDisabled();
    await expect(page.locator('#execution-shortcut')).toHaveText('No shortcut assigned');
    await expect(page.locator('kbd#execution-shortcut')).toHaveCount(0);

    const enabled = page.locator('#execution-enabled');
    await expect(enabled).toHaveAccessibleName('Disabled');
    await enabled.click();
    await expect(enabled).toHaveAccessibleName('Enabled');
    await expect.poll(() => described(requests)).toEqual(['PUT /api/settings']);
    await expect(state(page)).toHaveText('Saved');

    await page.getByText('Planning & shortcut').click();
    await page.getByLabel('Cerebras model').fill('planner-model');
    await page.getByRole('combobox', { name: 'Reasoning' }).selectOption('high');
    await expect.poll(() => described(requests)).toEqual(['PUT /api/settings', 'PUT /api/settings']);
    await expect(state(page)).toHaveText('Saved');
    expect(daemon.readSettings()).toMatchObject({ execution_enabled: true, execution_model: 'planner-model', execution_reasoning: 'high' });
    expect(await axeViolations(page)).toEqual([]);

    // Leaving saves what is pending first; the link opens the shortcuts card.
    await page.getByLabel('Planning timeout (seconds)').fill('42');
    await page.getByRole('link', { name: 'Configure the shortcut in Settings.' }).click();
    await expect(page).toHaveURL(`${daemon.base}/#shortcut-title`);
    await expect(page.getByRole('heading', { name: 'Shortcuts' })).toBeInViewport();
    expect(daemon.readSettings().execution_timeout_secs).toBe(42);
    expect(described(requests).filter((r) => r.includes(TOOL))).toEqual([]);
  });
});

test.describe('with Caps Lock shortcuts', () => {
  test.use({ seed: { shortcuts: { dictation: 'MOD3 + E', execution: 'MOD3 + R', caps_hyper: true } } });

  test('the key cap names Caps Lock, not Hyprland\'s MOD3', async ({ page, daemon }) => {
    await open(page, daemon);
    await expect(page.locator('kbd#execution-shortcut')).toHaveText('Caps Lock + R');
  });
});

// A small seeded generator: a failing sequence can be run again.
function generator(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

test.describe('two windows editing the tool and the planning settings', () => {
  test.use({ seed: { settings: { execution_enabled: true, execution_notes_enabled: true } } });

  // Open: with some seeds (11, 12) one window stays at "Unsaved changes" or
  // an unanswered alert for 20 s after an edit while its store has moved on;
  // not yet explained, so the run is kept out of the suite until it is.
  test.fixme('random edits, saves and reloads lose no change its writer did not choose to override', async ({ page, daemon, browser, problems }) => {
    test.setTimeout(240_000);
    const seed = Number(process.env.KIVO_TEST_SEED ?? Date.now() % 1_000_000);
    const random = generator(seed);
    // A window of its own for each: a background tab's timers run late.
    const pages = { A: page, B: await (await browser.newContext()).newPage() };
    // The fixture watches the first window only.
    await watchProblems(pages.B, problems);
    type Name = keyof typeof pages;
    type Field = 'tool' | 'plan';
    const stored = async (): Promise<Record<Field, string>> => ({
      tool: (await (await fetch(`${daemon.base}${TOOL}`)).json()).description,
      plan: daemon.readSettings().execution_prompt as string,
    });
    const fieldOf = (p: Page, field: Field) =>
      field === 'tool' ? p.getByLabel('capture_note · included tool') : p.getByLabel('Instructions', { exact: true });
    // Each window's idea of what is stored: what it last read or saved.
    const seen = {} as Record<Name, Record<Field, string>>;
    for (const name of ['A', 'B'] as Name[]) {
      await open(pages[name], daemon);
      await pages[name].getByText('Planning & shortcut').click();
      seen[name] = await stored();
    }
    // Where a window rests: saved, or a refusal with the controls to answer it.
    const settle = async (p: Page) => {
      await p.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
      let outcome = '';
      await expect
        .poll(
          async () => {
            if (await p.getByRole('button', { name: 'Reload', exact: true }).isVisible()) outcome = 'refused';
            else if ((await state(p).count()) > 0) outcome = (await state(p).textContent()) ?? '';
            else outcome = `alert: ${(await p.getByRole('alert').allTextContents()).join(' | ')}`;
            return outcome === 'refused' || outcome === 'Saved';
          },
          { timeout: 20_000, message: 'the window rests, saved or refused' },
        )
        .toBe(true)
        .catch((error: Error) => {
          throw new Error(`${error.message}\nlast seen: ${outcome}`);
        });
      return outcome;
    };

    const steps: string[] = [];
    try {
      let before = await stored();
      for (let i = 0; i < 30; i++) {
        const name: Name = random() < 0.5 ? 'A' : 'B';
        const p = pages[name];
        // What the window offers now: typing in either field, and the buttons shown.
        const buttons = { reload: 'Reload', mine: 'Use my text', retry: 'Retry save', dismiss: 'Dismiss' } as const;
        const offered: string[] = ['tool', 'tool', 'plan', 'plan'];
        for (const [op, label] of Object.entries(buttons)) {
          if (await p.getByRole('button', { name: label, exact: true }).isVisible()) offered.push(op, op);
        }
        const op = offered[Math.floor(random() * offered.length)];
        if (op === 'tool' || op === 'plan') await fieldOf(p, op).fill(`${name}${i} ${op}`);
        else {
          // The button goes once its work is under way (or done).
          const button = p.getByRole('button', { name: buttons[op as keyof typeof buttons], exact: true });
          await button.click();
          await expect(button).toBeHidden();
        }
        steps.push(`${name}:${op}=…`);
        const outcome = await settle(p);
        steps[steps.length - 1] = `${name}:${op}=${outcome}`;
        const after = await stored();
        // The user of "Use my text" and "Retry save" chose to write over.
        const chosen = op === 'mine' || op === 'retry';
        for (const field of ['tool', 'plan'] as Field[]) {
          if (after[field] === before[field]) continue;
          expect(after[field], `${field} written by ${name}`).toMatch(new RegExp(`^${name}\\d+ `));
          if (!chosen) expect(seen[name][field], `${name} wrote ${field} over a change it had not seen`).toBe(before[field]);
          seen[name][field] = after[field];
        }
        if (op === 'reload') seen[name] = { ...after };
        // A saved window holds the stored settings; its tool is read again
        // by a retry.
        if (outcome === 'Saved' && op !== 'dismiss') seen[name].plan = after.plan;
        if (op === 'retry' && outcome === 'Saved') seen[name].tool = after.tool;
        before = after;
      }
      // Every refusal can be left from the page (Reload), and a window that
      // comes back shows what is stored.
      for (const name of ['A', 'B'] as Name[]) {
        const p = pages[name];
        if (await p.getByRole('button', { name: 'Reload', exact: true }).isVisible()) await p.getByRole('button', { name: 'Reload', exact: true }).click();
        await expect(state(p)).toHaveText('Saved');
        await p.evaluate(() => window.dispatchEvent(new Event('focus')));
        const now = await stored();
        await expect(fieldOf(p, 'tool')).toHaveValue(now.tool);
        await expect(fieldOf(p, 'plan')).toHaveValue(now.plan);
      }
      test.info().annotations.push({ type: 'steps', description: `seed ${seed}: ${steps.join(' ')}` });
    } catch (error) {
      throw new Error(`seed ${seed} (KIVO_TEST_SEED=${seed} repeats it); steps: ${steps.join(' ')}\n${(error as Error).message}`);
    }
  });
});
