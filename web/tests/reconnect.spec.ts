// A change made while the daemon is away: its save fails for want of a
// connection, and once the daemon answers again the page saves it once by
// its own rule, without the user's retry. A save the daemon refused stays
// with the user.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page, Request } from '@playwright/test';
import { editSettingsByHand, test, expect, type Daemon } from './fixtures';

const TOOL = '/api/execution/capture-note';

// The writes the page sends from now on, as "METHOD /path".
function writes(page: Page): string[] {
  const seen: string[] = [];
  page.on('request', (r: Request) => {
    if (r.method() !== 'GET') seen.push(`${r.method()} ${new URL(r.url()).pathname}`);
  });
  return seen;
}

const dictionaryTerms = (daemon: Daemon): string[] => {
  const file = join(daemon.data, 'kivo', 'auto-dictionary.json');
  return (JSON.parse(readFileSync(file, 'utf8')).entries as { term: string }[]).map((e) => e.term);
};

interface Row {
  path: string;
  // The page's save-state pill.
  state: (page: Page) => Locator;
  ready(page: Page): Promise<void>;
  // The change, made while the daemon is stopped.
  edit(page: Page): Promise<void>;
  // The failed save as the page shows it.
  failed: string;
  // The writes one save of the change sends, in order.
  save: string[];
  // Whether the daemon holds the change.
  stored(daemon: Daemon): Promise<boolean>;
}

const rows: Row[] = [
  {
    path: '/',
    state: (page) => page.locator('#settings-state'),
    ready: async (page) => expect(page.locator('#settings-state')).toHaveText('Saved'),
    edit: async (page) => {
      await page.getByLabel('Mode', { exact: true }).selectOption('correction');
    },
    failed: 'Could not save',
    save: ['PUT /api/settings'],
    stored: async (daemon) => daemon.readSettings().correction_enabled === true,
  },
  {
    path: '/dictionary',
    state: (page) => page.locator('#dictionary-state'),
    ready: async (page) => {
      await expect(page.locator('.dictionary-group').first()).toBeVisible();
      await expect(page.getByText('Loading dictionary…')).toHaveCount(0);
    },
    edit: async (page) => {
      await page.locator('#new-term').fill('Maravelin');
      await page.locator('#new-term').press('Enter');
    },
    failed: 'Not saved',
    save: ['POST /api/dictionary'],
    stored: async (daemon) => dictionaryTerms(daemon).includes('Maravelin'),
  },
  {
    path: '/execution',
    // A failed save shows its alert in the pill's place.
    state: (page) => page.locator('.execution-page .page-heading .actions'),
    ready: async (page) => {
      await expect(page.locator('#execution-state')).toHaveText('Saved');
      await page.getByText('Installed Custom Tools').click();
      await expect(page.getByLabel('capture_note · included tool')).not.toHaveValue('');
    },
    edit: async (page) => {
      await page.getByLabel('capture_note · included tool').fill('Capture a note when I say so.');
    },
    failed: 'Failed to fetch',
    save: [`PUT ${TOOL}`, 'PUT /api/settings'],
    stored: async (daemon) => (await (await fetch(`${daemon.base}${TOOL}`)).json()).description === 'Capture a note when I say so.',
  },
];

test.use({
  seed: {
    settings: { correction_enabled: false, execution_enabled: true, execution_notes_enabled: true },
    shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' },
  },
});

// Opens the row's page, stops the daemon and makes the change, whose save
// fails. Answers the writes sent from the change on and the port to start
// the daemon on again.
async function changeWhileAway(page: Page, daemon: Daemon, row: Row): Promise<{ sent: string[]; port: number }> {
  await page.goto(`${daemon.base}${row.path}`);
  await row.ready(page);
  const port = daemon.port;
  await daemon.stop();
  await expect(page.getByText('Offline')).toBeVisible();
  const sent = writes(page);
  await row.edit(page);
  await expect(row.state(page)).toHaveText(row.failed);
  return { sent, port };
}

for (const row of rows) {
  test(`${row.path}: a change made while the daemon was away is saved once when it answers again`, async ({ page, daemon }) => {
    const { sent, port } = await changeWhileAway(page, daemon, row);
    await expect(page.getByRole('alert').filter({ hasText: 'Failed to fetch' }).first()).toBeVisible();
    const whileAway = sent.length;

    await daemon.start(port);
    await expect(page.getByText('Connected')).toBeVisible();
    await expect(row.state(page)).toHaveText('Saved');
    expect(await row.stored(daemon)).toBe(true);
    await expect(page.getByRole('alert').filter({ hasText: 'Failed to fetch' })).toHaveCount(0);
    // Once: the status rounds that follow send nothing more.
    await page.waitForTimeout(1500);
    expect(sent.slice(whileAway)).toEqual(row.save);
  });
}

test('a save the daemon refused waits for the user, also when the status answers', async ({ page, daemon }) => {
  await page.goto(`${daemon.base}/`);
  await expect(page.locator('#settings-state')).toHaveText('Saved');
  await editSettingsByHand(daemon, { pre_roll_ms: 123 });
  const sent = writes(page);
  await page.getByLabel('Mode', { exact: true }).selectOption('correction');
  await expect(page.locator('#settings-state')).toHaveText('Could not save');
  await page.waitForTimeout(2000);
  expect(sent).toEqual(['PUT /api/settings']);
  await expect(page.getByRole('button', { name: 'Retry save' })).toBeVisible();
});

test('/execution: the tool edited by hand while the daemon was away refuses the save made when it answers again', async ({ page, daemon }) => {
  const row = rows.find((r) => r.path === '/execution')!;
  const manifestFile = join(daemon.config, 'kivo', 'tools.d', 'capture-note.json');
  const { sent, port } = await changeWhileAway(page, daemon, row);
  const manifest = JSON.parse(readFileSync(manifestFile, 'utf8'));
  const notesByHand = join(daemon.home, 'by-hand.md');
  const byHand = {
    ...manifest,
    description: 'Capture a note only when I start with "note".',
    argv: [...manifest.argv.slice(0, -1), notesByHand],
  };
  writeFileSync(manifestFile, JSON.stringify(byHand, null, 2));
  const whileAway = sent.length;

  await daemon.start(port);
  await expect(page.getByText('Connected')).toBeVisible();
  await expect(row.state(page)).toHaveText('Tool changed externally. Reload before saving; your edits are still shown here.');
  // The settings were not sent after the refused tool, and nothing else is.
  await page.waitForTimeout(1500);
  expect(sent.slice(whileAway)).toEqual([`PUT ${TOOL}`]);
  expect(JSON.parse(readFileSync(manifestFile, 'utf8'))).toEqual(byHand);
  const instructions = page.getByLabel('capture_note · included tool');
  await expect(instructions).toHaveValue('Capture a note when I say so.');

  // Told, the user's retry saves their text over the hand edit, and keeps
  // the hand-edited notes file they left alone.
  await page.getByRole('button', { name: 'Retry save' }).click();
  await expect(page.locator('#execution-state')).toHaveText('Saved');
  expect(await row.stored(daemon)).toBe(true);
  expect(JSON.parse(readFileSync(manifestFile, 'utf8')).argv.at(-1)).toBe(notesByHand);
  await expect(page.getByLabel('Notes file')).toHaveValue(notesByHand);
});
