// The dictionary page against a real daemon whose dictionary is seeded as its
// file: reloads that keep drafts, the score rule, pages, suggestions, a row
// changed elsewhere, the leave guard and the keyboard.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { axeViolations } from './axe';
import { test, expect, type Daemon } from './fixtures';

interface Term {
  id: string;
  term: string;
  description?: string;
  status?: string;
  score?: number;
  revision?: number;
  original?: string;
}

const dictionaryFile = (daemon: Daemon) => join(daemon.data, 'kivo', 'auto-dictionary.json');

// The dictionary file as Kivo writes it; the score is all adjustment.
function writeDictionary(daemon: Daemon, terms: Term[]) {
  mkdirSync(join(daemon.data, 'kivo'), { recursive: true, mode: 0o700 });
  const entries = terms.map((t) => ({
    id: t.id,
    revision: t.revision ?? 0,
    term: t.term,
    original: t.original ?? '',
    description: t.description ?? '',
    status: t.status ?? 'accepted',
    usage_score: 0,
    score_updated_at: 0,
    score_adjustment: t.score ?? 0,
  }));
  writeFileSync(dictionaryFile(daemon), JSON.stringify({ entries }, null, 2), { mode: 0o600 });
}

const stored = (daemon: Daemon) => JSON.parse(readFileSync(dictionaryFile(daemon), 'utf8')).entries as Term[];

function requests(page: Page, method: string, path = '/api/dictionary'): Request[] {
  const seen: Request[] = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (r.method() === method && url.pathname.startsWith(path)) seen.push(r);
  });
  return seen;
}

const advanced = (page: Page) => page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
const state = (page: Page) => page.locator('#dictionary-state');
const table = (page: Page, name: string) => page.getByRole('region', { name });

async function open(page: Page, daemon: Daemon, terms: Term[]) {
  writeDictionary(daemon, terms);
  await page.goto(`${daemon.base}/dictionary`);
  await expect(page.locator('#entry-count')).toHaveText(`${terms.length} of ${terms.length} entries`);
}

const KIVO: Term = { id: 'kivo', term: 'Kivo', description: 'the app', score: 1.5 };
const OMARCHY: Term = { id: 'omarchy', term: 'Omarchy', description: 'the desktop' };

// Holds the page's dictionary writes, while asked to, until released.
async function holdWrites(page: Page) {
  let gate: Promise<void> | null = null;
  let open = () => {};
  await page.route(
    (url) => url.pathname.startsWith('/api/dictionary'),
    async (route) => {
      if (route.request().method() !== 'GET') await gate;
      await route.continue();
    },
  );
  return {
    hold: () => void (gate = new Promise<void>((resolve) => (open = resolve))),
    release: () => {
      gate = null;
      open();
    },
  };
}

const focused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName);

// Where the user goes on typing after editing Kivo's description: what
// leaves that row (a click elsewhere, or Enter in it) and what each keeps.
interface Target {
  field: string;
  leave: 'click' | 'Enter';
  before: string;
  typed: string;
  kept(terms: Term[]): unknown;
  expected: unknown;
  // The writes of Kivo's row.
  kivoWrites: number;
}

const TARGETS: Target[] = [
  {
    field: 'New term',
    leave: 'click',
    before: '',
    typed: 'Hyprland',
    kept: (terms) => [terms.find((t) => t.term === 'Hyprland')?.status, terms.find((t) => t.id === 'kivo')?.description],
    expected: ['accepted', 'the app, edited'],
    kivoWrites: 1,
  },
  {
    field: 'Description for Omarchy',
    leave: 'click',
    before: 'the desktop',
    typed: ' by DHH',
    kept: (terms) => terms.map((t) => t.description),
    expected: ['the app, edited', 'the desktop by DHH'],
    kivoWrites: 1,
  },
  {
    field: 'Description for Kivo',
    leave: 'Enter',
    before: 'the app, edited',
    typed: ' twice',
    kept: (terms) => terms.map((t) => [t.description, t.revision]),
    expected: [
      ['the app, edited twice', 2],
      ['the desktop', 0],
    ],
    kivoWrites: 2,
  },
];

for (const mode of ['basic', 'advanced']) {
  test(`${mode} mode: typing on as a row starts saving loses no key and writes each change once`, async ({ page, daemon }) => {
    if (mode === 'advanced') await advanced(page);
    const writes = await holdWrites(page);
    const puts = requests(page, 'PUT');
    const posts = requests(page, 'POST');
    // The keys come while the row's save is on its way (held), or once it
    // has been answered.
    for (const whileSaving of [true, false]) {
      for (const target of TARGETS) {
        const name = `${target.field} after ${target.leave}, ${whileSaving ? 'while the save runs' : 'after it'}`;
        await open(page, daemon, [KIVO, OMARCHY]);
        const [putsBefore, postsBefore] = [puts.length, posts.length];
        await page.getByRole('textbox', { name: 'Description for Kivo' }).click();
        await page.keyboard.press('End');
        await page.keyboard.type(', edited');
        if (whileSaving) writes.hold();
        const field = page.getByRole('textbox', { name: target.field, exact: true });
        if (target.leave === 'click') await field.click();
        else await page.keyboard.press('Enter');
        await expect.poll(() => puts.length, name).toBe(putsBefore + 1);
        if (!whileSaving) await expect(state(page), name).toHaveText('Saved');
        await page.keyboard.type(target.typed);
        expect(await focused(page), name).toBe(target.field);
        await expect(field, name).toHaveValue(target.before + target.typed);
        writes.release();
        await expect(state(page), name).toHaveText('Unsaved changes');
        await expect(field, name).toHaveValue(target.before + target.typed);
        await page.keyboard.press('Enter');
        await expect(state(page), name).toHaveText('Saved');
        expect(target.kept(stored(daemon)), name).toEqual(target.expected);
        const kivo = puts.slice(putsBefore).filter((r) => new URL(r.url()).pathname.endsWith('/kivo'));
        expect(kivo.map((r) => r.postDataJSON().revision), name).toEqual(target.kivoWrites === 1 ? [0] : [0, 1]);
        expect(posts.length - postsBefore, name).toBe(target.field === 'New term' ? 1 : 0);
      }
    }
  });
}

test('with the daemon away, a term typed right after leaving an edited row is kept and saved on its return', async ({ page, daemon }) => {
  await open(page, daemon, [KIVO]);
  const port = daemon.port;
  await daemon.stop();
  await expect(page.getByText('Offline')).toBeVisible();
  await page.getByRole('textbox', { name: 'Description for Kivo' }).fill('the dictation app');
  const newTerm = page.locator('#new-term');
  await newTerm.click();
  await page.keyboard.type('Maravelin');
  await expect(page.getByRole('alert').filter({ hasText: 'Failed to fetch' }).first()).toBeVisible();
  await expect(newTerm).toBeFocused();
  await expect(newTerm).toHaveValue('Maravelin');

  await daemon.start(port);
  await expect(state(page)).toHaveText('Saved');
  expect(stored(daemon).map((t) => [t.term, t.description]).sort()).toEqual([
    ['Kivo', 'the dictation app'],
    ['Maravelin', ''],
  ]);
  await expect(newTerm).toHaveValue('');
});

test('a row taken out of its table hands the focus to the next row, the one before, or the new term', async ({ page, daemon }) => {
  await open(page, daemon, [
    { id: 'a', term: 'Alpha', score: 3 },
    { id: 'b', term: 'Beta', score: 2 },
    { id: 'c', term: 'Gamma', score: 1 },
    { id: 's1', term: 'Wayland', status: 'pending' },
    { id: 's2', term: 'Waybar', status: 'pending' },
  ]);
  // The focused control: its row's term and its own name.
  const focus = () =>
    page.evaluate(() => {
      const element = document.activeElement as HTMLElement;
      const term = element.closest('tr:not(.new-entry)')?.querySelector('input')?.value;
      return term ? `${term} ${element.textContent}` : element.getAttribute('aria-label') || element.id || element.tagName;
    });
  const row = (term: string) => page.locator('tr', { has: page.getByRole('textbox', { name: `Term for ${term}` }) });
  await row('Beta').getByRole('button', { name: 'Delete' }).click();
  const steps: [string, string][] = [
    ['the next row', 'Gamma Delete'],
    ['the row before (Gamma was the last)', 'Alpha Delete'],
    ['the new term (Alpha was the only one)', 'New term'],
  ];
  for (const [name, expected] of steps) {
    await expect.poll(focus, name).toBe(expected);
    if (expected !== 'New term') await page.keyboard.press('Enter');
  }
  await expect(page.locator('#entry-count')).toHaveText('2 of 2 entries');

  // Accepting moves a suggestion out of its table; the last one takes the table along.
  await row('Wayland').getByRole('button', { name: 'Accept' }).click();
  await expect.poll(focus).toBe('Waybar Accept');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await expect.poll(focus).toBe('Waybar Discard');
  await page.keyboard.press('Enter');
  await expect(table(page, 'Suggestions table')).toHaveCount(0);
  await expect.poll(focus).toBe('search');
  expect(stored(daemon).map((t) => [t.term, t.status])).toEqual([['Wayland', 'accepted']]);
});

test('the two-second reload and Refresh keep unsaved work; Escape restores the row', async ({ page, daemon }) => {
  const gets = requests(page, 'GET');
  await page.clock.install();
  await open(page, daemon, [KIVO, { id: 'omarchy', term: 'Omarchy' }]);
  // A little ahead: the page's clock runs on while this is sent.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
  await page.clock.runFor(2000);
  await expect.poll(() => gets.length).toBeGreaterThanOrEqual(2);
  const before = gets.length;

  // An edited row, the focus still in it: the reload takes what changed
  // elsewhere in other rows and leaves the edit as typed.
  const description = page.getByRole('textbox', { name: 'Description for Kivo' });
  await description.fill('the dictation app');
  await expect(state(page)).toHaveText('Unsaved changes');
  writeDictionary(daemon, [KIVO, { id: 'omarchy', term: 'Omarchy', description: 'the desktop', revision: 1 }]);
  await page.clock.runFor(2000);
  await expect.poll(() => gets.length).toBeGreaterThan(before);
  await expect(page.getByRole('textbox', { name: 'Description for Omarchy' })).toHaveValue('the desktop');
  await expect(description).toHaveValue('the dictation app');
  await expect(description).toBeFocused();
  await expect(state(page)).toHaveText('Unsaved changes');
  await description.press('Escape');
  await expect(description).toHaveValue('the app');
  await expect(state(page)).toHaveText('Saved');

  // A new entry without its term stays when the focus leaves; Refresh
  // reads the list and keeps it.
  const newDescription = page.locator('#new-description');
  await newDescription.fill('a note');
  const refresh = page.locator('#refresh-dictionary');
  const count = gets.length;
  await refresh.click();
  await expect.poll(() => gets.length).toBe(count + 1);
  await expect(page.getByRole('alert')).toHaveCount(0);
  await expect(newDescription).toHaveValue('a note');
  await expect(state(page)).toHaveText('Unsaved changes');
});

// The focus is taken out of the row as a user leaves it, through the page.
const leave = (page: Page) => page.locator('#search').click();

test('two windows editing one row: the user chooses, no circle, no text lost', async ({ page, daemon, context }) => {
  await open(page, daemon, [KIVO]);
  const other = await context.newPage();
  await other.goto(`${daemon.base}/dictionary`);
  const mine = page.getByRole('textbox', { name: 'Description for Kivo' });
  const theirs = other.getByRole('textbox', { name: 'Description for Kivo' });
  const conflict = page.getByRole('group', { name: 'Changed elsewhere: Kivo' });

  for (const choice of ['Save mine', 'Use other'] as const) {
    const typed = `mine, then ${choice}`;
    const written = `theirs, before ${choice}`;
    await mine.fill(typed);
    await theirs.fill(written);
    await leave(other);
    await expect(other.locator('#dictionary-state')).toHaveText('Saved');
    expect(stored(daemon)[0].description).toBe(written);

    // Leaving the row (or the reload before it) finds the entry changed:
    // the other value is shown beside the user's, which stays.
    await leave(page);
    await expect(conflict).toContainText(`Changed elsewhere to description “${written}”.`);
    await expect(mine).toHaveValue(typed);
    // Refresh keeps the choice open instead of refusing.
    await page.locator('#refresh-dictionary').click();
    await expect(page.getByRole('alert').filter({ hasText: 'before refreshing' })).toHaveCount(0);
    await expect(mine).toHaveValue(typed);
    await expect(conflict).toBeVisible();
    // Leaving again does not decide for the user.
    await mine.click();
    await leave(page);
    await page.waitForTimeout(300);
    expect(stored(daemon)[0].description).toBe(written);

    await conflict.getByRole('button', { name: choice }).click();
    await expect(conflict).toHaveCount(0);
    await expect(state(page)).toHaveText('Saved');
    await expect(page.getByRole('alert')).toHaveCount(0);
    const kept = choice === 'Save mine' ? typed : written;
    await expect(mine).toHaveValue(kept);
    expect(stored(daemon)[0].description).toBe(kept);
    await expect(theirs).toHaveValue(kept);
  }
  expect(await axeViolations(page)).toEqual([]);
  await other.close();
});

for (const mode of ['basic', 'advanced']) {
  test(`${mode} mode: Escape while a save is on its way keeps the committed value`, async ({ page, daemon }) => {
    if (mode === 'advanced') await advanced(page);
    const writes = await holdWrites(page);
    const puts = requests(page, 'PUT');
    await open(page, daemon, [KIVO]);
    const description = page.getByRole('textbox', { name: 'Description for Kivo' });
    await description.click();
    await page.keyboard.press('End');
    await page.keyboard.type(', edited');
    writes.hold();
    await leave(page);
    await expect.poll(() => puts.length).toBe(1);

    // Back into the row while the save is held: Escape takes back only what
    // was typed since.
    await description.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' more');
    await page.keyboard.press('Escape');
    await expect(description).toHaveValue('the app, edited');
    writes.release();
    await expect(state(page)).toHaveText('Saved');
    await expect(description).toHaveValue('the app, edited');
    expect(stored(daemon)[0]).toMatchObject({ description: 'the app, edited', revision: 1 });
    await page.waitForTimeout(500);
    expect(puts).toHaveLength(1);
  });
}

test('"Failed to fetch" from a reload clears once the daemon answers, an edit begun meanwhile kept', async ({ page, daemon }) => {
  await open(page, daemon, [KIVO]);
  const port = daemon.port;
  await daemon.stop();
  // The page's own reload fails first; the edit begins after.
  const alert = page.locator('.dictionary-page').getByRole('alert');
  await expect(alert).toHaveText('Failed to fetch');
  const description = page.getByRole('textbox', { name: 'Description for Kivo' });
  await description.fill('typed while away');
  await daemon.start(port);
  await expect(alert).toHaveCount(0);
  await expect(page.getByRole('alert')).toHaveCount(0);
  await expect(description).toHaveValue('typed while away');
  await expect(description).toBeFocused();
  await expect(state(page)).toHaveText('Unsaved changes');
});

test.describe('advanced mode', () => {
  test('a score is sent only when changed; out of range it is refused', async ({ page, daemon }) => {
    await advanced(page);
    const puts = requests(page, 'PUT');
    await open(page, daemon, [KIVO]);
    const score = page.getByRole('spinbutton', { name: 'Score for Kivo' });
    await expect(score).toHaveValue('1.50');

    await score.fill('1.50');
    await page.getByRole('textbox', { name: 'Description for Kivo' }).fill('renamed');
    await page.keyboard.press('Tab'); // to the score
    await page.keyboard.press('Tab'); // to the status
    await page.keyboard.press('Tab'); // to Delete
    expect(puts).toHaveLength(0);
    await page.keyboard.press('Tab'); // out of the row: saved
    await expect(state(page)).toHaveText('Saved');
    expect(puts).toHaveLength(1);
    expect(puts[0].postDataJSON()).toEqual({ term: 'Kivo', description: 'renamed', status: 'accepted', revision: 0 });
    await expect(page.locator('.toast')).toHaveText('Dictionary changes saved');

    await score.fill('2');
    await score.press('Enter');
    await expect.poll(() => puts.length).toBe(2);
    expect(puts[1].postDataJSON()).toEqual({ term: 'Kivo', description: 'renamed', status: 'accepted', revision: 1, score: 2 });
    await expect(state(page)).toHaveText('Saved');
    await expect(score).toHaveValue('2.00');

    await score.fill('1001');
    await score.press('Enter');
    await expect(page.getByRole('alert')).toHaveText('Score must be between -1000 and 1000.');
    await expect(state(page)).toHaveText('Not saved');
    expect(puts).toHaveLength(2);

    // A new entry with its score and status.
    await score.press('Escape');
    await page.locator('#new-term').fill('Hyprland');
    await page.locator('#new-score').fill('7');
    await page.locator('#new-status').selectOption('Blocked');
    await page.locator('#new-term').press('Enter');
    await expect(table(page, 'Blocked terms table').getByRole('textbox', { name: 'Term for Hyprland' })).toBeVisible();
    await expect(page.locator('#new-term')).toHaveValue('');
    expect(stored(daemon).find((t) => t.term === 'Hyprland')).toMatchObject({ status: 'rejected', score_adjustment: 7 });
  });
});

test('250 accepted entries make three pages; a search leaving 30 makes one', async ({ page, daemon }) => {
  const terms = Array.from({ length: 250 }, (_, i) => ({
    id: `t${i}`,
    term: `term-${String(i).padStart(3, '0')}`,
    description: i % 25 < 3 ? 'team name' : '',
    score: i,
  }));
  await open(page, daemon, terms);
  const accepted = page.locator('section', { has: table(page, 'Accepted terms table') });
  await expect(accepted.getByRole('heading')).toHaveText('Accepted (250)');
  await expect(accepted.getByLabel('Page 1 / 3')).toHaveText('1 / 3');
  await expect(table(page, 'Accepted terms table').getByRole('textbox', { name: /^Term for / })).toHaveCount(100);
  // Highest score first.
  await expect(table(page, 'Accepted terms table').getByRole('textbox', { name: /^Term for / }).first()).toHaveValue('term-249');
  await accepted.getByRole('button', { name: 'Next' }).click();
  await accepted.getByRole('button', { name: 'Next' }).click();
  await expect(accepted.getByLabel('Page 3 / 3')).toBeVisible();
  await expect(accepted.getByRole('button', { name: 'Next' })).toBeDisabled();
  await expect(table(page, 'Accepted terms table').getByRole('textbox', { name: /^Term for / })).toHaveCount(50);

  await page.getByRole('searchbox', { name: 'Search dictionary' }).fill('TEAM');
  await expect(accepted.getByRole('heading')).toHaveText('Accepted (30)');
  await expect(accepted.getByLabel('Page 1 / 1')).toBeVisible();
  await expect(page.locator('#entry-count')).toHaveText('30 of 250 entries');
  await expect(page.getByRole('region', { name: 'Blocked terms table' })).toContainText('No matching blocked terms.');
});

test('accepting the last suggestion removes the Suggestions table', async ({ page, daemon }) => {
  const puts = requests(page, 'PUT');
  await open(page, daemon, [KIVO, { id: 's1', term: 'Wayland', status: 'pending', original: 'whalen', revision: 2 }]);
  const suggestions = table(page, 'Suggestions table');
  await expect(suggestions.getByRole('textbox', { name: 'Term for Wayland' })).toHaveAttribute('title', 'Changed from “whalen”');
  await suggestions.getByRole('button', { name: 'Accept' }).click();
  await expect(suggestions).toHaveCount(0);
  await expect(table(page, 'Accepted terms table').getByRole('textbox', { name: 'Term for Wayland' })).toBeVisible();
  expect(puts[0].postDataJSON()).toEqual({ term: 'Wayland', description: '', status: 'accepted', revision: 2 });
  expect(stored(daemon).find((t) => t.id === 's1')).toMatchObject({ status: 'accepted', revision: 3 });

  await page.locator('tr', { has: page.getByRole('textbox', { name: 'Term for Wayland' }) }).getByRole('button', { name: 'Delete' }).click();
  await expect(page.locator('#entry-count')).toHaveText('1 of 1 entries');
  expect(stored(daemon).map((t) => t.id)).toEqual(['kivo']);
});

test('a row changed elsewhere keeps the page until the user chooses', async ({ page, daemon }) => {
  await open(page, daemon, [KIVO]);
  await page.getByRole('textbox', { name: 'Description for Kivo' }).fill('mine');
  writeDictionary(daemon, [{ ...KIVO, description: 'theirs', revision: 1 }]);
  await page.getByRole('link', { name: 'History' }).click();
  await expect(page.getByRole('group', { name: 'Changed elsewhere: Kivo' })).toContainText('Changed elsewhere to description “theirs”.');
  await expect(state(page)).toHaveText('Not saved');
  expect(new URL(page.url()).pathname).toBe('/dictionary');
  expect(stored(daemon)[0].description).toBe('theirs');
  // Asked again, the guard says what is left to choose.
  await page.getByRole('link', { name: 'History' }).click();
  await expect(page.getByRole('alert')).toHaveText('Entries changed elsewhere while you edited them: “Kivo”. Choose in each, then try again.');
  expect(new URL(page.url()).pathname).toBe('/dictionary');
  await page.getByRole('button', { name: 'Save mine' }).click();
  await expect(state(page)).toHaveText('Saved');
  expect(stored(daemon)[0]).toMatchObject({ description: 'mine', revision: 2 });
  await page.getByRole('link', { name: 'History' }).click();
  await expect.poll(() => new URL(page.url()).pathname).toBe('/history');
});

// A second window on the same daemon, its list loaded.
async function secondWindow(page: Page, daemon: Daemon) {
  const other = await page.context().newPage();
  await other.goto(`${daemon.base}/dictionary`);
  await expect(other.locator('#entry-count')).not.toHaveText('0 of 0 entries');
  return other;
}

// The page opened with its clock stopped just ahead of now: its two-second
// reload runs only when the test moves the clock.
async function openStill(page: Page, daemon: Daemon, terms: Term[]) {
  await page.clock.install();
  await open(page, daemon, terms);
  for (;;) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 200);
      return;
    } catch (e) {
      if (!String(e).includes('to the past')) throw e;
    }
  }
}

const focusedRow = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement as HTMLElement;
    return `${element.getAttribute('aria-label') || element.id || element.tagName} in ${element.closest('tr')?.getAttribute('data-entry') ?? '-'}`;
  });

for (const way of ['Save as new', 'Discard my edit', 'Delete', 'Escape'] as const) {
  test(`an entry deleted in another window while edited here: its row says so, the list follows, and ${way} gets out`, async ({ page, daemon }) => {
    const puts = requests(page, 'PUT');
    const deletes = requests(page, 'DELETE');
    await openStill(page, daemon, [KIVO, OMARCHY]);
    const description = page.getByRole('textbox', { name: 'Description for Kivo' });
    await description.fill('the dictation app');
    const other = await secondWindow(page, daemon);
    await other.locator('tr', { has: other.getByRole('textbox', { name: 'Term for Kivo' }) }).getByRole('button', { name: 'Delete' }).click();
    await other.locator('#new-term').fill('Hyprland');
    await other.locator('#new-term').press('Enter');
    await expect.poll(() => stored(daemon).map((t) => t.term).sort()).toEqual(['Hyprland', 'Omarchy']);

    // The reload while the focus is still in the row: the row stays with the
    // edit and says what happened; the rest of the list follows.
    await page.clock.runFor(2000);
    const deleted = page.getByRole('group', { name: 'Deleted elsewhere: Kivo' });
    await expect(deleted).toContainText('Deleted elsewhere. Your edit is kept here.');
    await expect(page.getByRole('textbox', { name: 'Term for Hyprland' })).toBeVisible();
    await expect(description).toHaveValue('the dictation app');
    await expect(description).toBeFocused();
    // Refresh and leaving the row neither refuse nor send anything.
    await page.locator('#refresh-dictionary').click();
    await expect(page.getByRole('alert')).toHaveCount(0);
    await description.click();
    await page.locator('#search').click();
    await other.locator('#new-term').fill('Waybar');
    await other.locator('#new-term').press('Enter');
    await expect.poll(() => stored(daemon).length).toBe(3);
    await page.clock.runFor(2000);
    await expect(page.getByRole('textbox', { name: 'Term for Waybar' })).toBeVisible();
    await expect(deleted).toBeVisible();
    expect(puts).toHaveLength(0);
    await expect(page.locator('#entry-count')).toHaveText('4 of 4 entries');

    // Each way out, as a keyboard or mouse user takes it.
    if (way === 'Escape') {
      await description.click();
      await page.keyboard.press('Escape');
    } else {
      await page.locator('tr', { has: deleted }).getByRole('button', { name: way }).click();
    }
    await expect(deleted).toHaveCount(0);
    await expect(state(page)).toHaveText('Saved');
    await expect(page.getByRole('alert')).toHaveCount(0);
    if (way === 'Save as new') {
      await expect(page.getByRole('textbox', { name: 'Description for Kivo' })).toHaveValue('the dictation app');
      expect(stored(daemon).find((t) => t.term === 'Kivo')).toMatchObject({ description: 'the dictation app' });
      await expect.poll(() => focusedRow(page)).toMatch(/^Term for Kivo in /);
    } else {
      await expect(page.getByRole('textbox', { name: 'Term for Kivo' })).toHaveCount(0);
      expect(stored(daemon).map((t) => t.term).sort()).toEqual(['Hyprland', 'Omarchy', 'Waybar']);
      await expect.poll(() => focusedRow(page)).not.toMatch(/^BODY/);
    }
    expect(puts).toHaveLength(0);
    expect(deletes).toHaveLength(0);
    await page.clock.runFor(2000);
    await expect(page.locator('#entry-count')).toHaveText(`${way === 'Save as new' ? 4 : 3} of ${way === 'Save as new' ? 4 : 3} entries`);
    await other.close();
  });
}

test('a row changed in another window while edited here: marked at the reload, the other fields follow, "Save mine" keeps both changes', async ({ page, daemon }) => {
  await advanced(page);
  await openStill(page, daemon, [KIVO, { id: 's1', term: 'Wayland', description: 'a compositor', status: 'pending' }]);
  const description = page.getByRole('textbox', { name: 'Description for Kivo' });
  await description.fill('mine');
  const other = await secondWindow(page, daemon);
  await other.getByRole('textbox', { name: 'Term for Kivo' }).fill('Kivo app');
  await other.locator('#search').click();
  await expect.poll(() => stored(daemon)[0].term).toBe('Kivo app');

  // The reload marks the row while the focus is in it: the line tells the
  // other writer's change only, the term follows it, the description stays
  // mine, and the fields keep the name the user knows.
  await page.clock.runFor(2000);
  const changed = page.getByRole('group', { name: 'Changed elsewhere: Kivo' });
  await expect(changed).toContainText('Changed elsewhere to term “Kivo app”.');
  await expect(page.getByRole('textbox', { name: 'Term for Kivo' })).toHaveValue('Kivo app');
  await expect(description).toHaveValue('mine');
  await expect(description).toBeFocused();
  await changed.getByRole('button', { name: 'Save mine' }).click();
  await expect(changed).toHaveCount(0);
  await expect(state(page)).toHaveText('Saved');
  expect(stored(daemon)[0]).toMatchObject({ term: 'Kivo app', description: 'mine', revision: 2 });
  await expect.poll(() => focusedRow(page)).toBe('Term for Kivo app in kivo');

  // A suggestion accepted from the desktop while its description is edited
  // here stays accepted when the edit is saved.
  const suggestion = page.getByRole('textbox', { name: 'Description for Wayland' });
  await suggestion.fill('the Wayland protocol');
  await other.evaluate(async () => {
    const { token } = await (await fetch('/api/token')).json();
    await fetch('/api/dictionary/decide', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kivo-Token': token },
      body: JSON.stringify({ id: 's1', action: 'accept' }),
    });
  });
  await page.clock.runFor(2000);
  const accepted = page.getByRole('group', { name: 'Changed elsewhere: Wayland' });
  await expect(accepted).toContainText('Changed elsewhere to no description, status Accepted.');
  // It stays in its table, the focus in it, until the user chooses.
  await expect(table(page, 'Suggestions table').getByRole('combobox', { name: 'Status for Wayland' })).toHaveValue('accepted');
  await expect(suggestion).toBeFocused();
  await accepted.getByRole('button', { name: 'Save mine' }).click();
  await expect(accepted).toHaveCount(0);
  expect(stored(daemon).find((t) => t.id === 's1')).toMatchObject({ status: 'accepted', description: 'the Wayland protocol' });
  await expect(table(page, 'Accepted terms table').getByRole('textbox', { name: 'Description for Wayland' })).toHaveValue('the Wayland protocol');
  await other.close();
});

test('a save refused because the row changed elsewhere names the row; "Use other" hands the focus to the row', async ({ page, daemon }) => {
  await openStill(page, daemon, [OMARCHY, KIVO]);
  const description = page.getByRole('textbox', { name: 'Description for Kivo' });
  await description.fill('mine');
  const other = await secondWindow(page, daemon);
  await other.getByRole('textbox', { name: 'Term for Kivo' }).fill('Kivo app');
  await other.locator('#search').click();
  await expect.poll(() => stored(daemon).find((t) => t.id === 'kivo')?.term).toBe('Kivo app');

  // Left before a reload: the save is refused and the row marked.
  await page.locator('#search').click();
  await expect(page.getByRole('alert')).toHaveText('“Kivo” changed elsewhere while you edited it. Choose in its row: save yours or use the other.');
  const changed = page.getByRole('group', { name: 'Changed elsewhere: Kivo' });
  await expect(changed).toContainText('Changed elsewhere to term “Kivo app”.');
  await expect(description).toHaveValue('mine');
  await expect(page.getByRole('textbox', { name: 'Term for Kivo' })).toHaveValue('Kivo app');
  await changed.getByRole('button', { name: 'Use other' }).click();
  await expect(changed).toHaveCount(0);
  await expect(page.getByRole('alert')).toHaveCount(0);
  await expect(page.getByRole('textbox', { name: 'Description for Kivo app' })).toHaveValue('the app');
  await expect.poll(() => focusedRow(page)).toBe('Term for Kivo app in kivo');
  expect(stored(daemon).find((t) => t.id === 'kivo')).toMatchObject({ term: 'Kivo app', description: 'the app' });
  // The checker waits on timers of its own.
  await page.clock.resume();
  expect(await axeViolations(page)).toEqual([]);

  // Any refusal of a row's save names the row.
  const term = page.getByRole('textbox', { name: 'Term for Kivo app' });
  await term.fill('omarchy');
  await term.press('Enter');
  await expect(page.getByRole('alert')).toHaveText('“Kivo app” was not saved: This term already exists in the dictionary');
  await other.close();
});

test('the leave-page warning rises while work is unsaved', async ({ page, daemon }) => {
  await open(page, daemon, [KIVO]);
  await page.locator('#new-description').fill('a half-typed note');
  let dialogs = 0;
  page.on('dialog', async (dialog) => {
    expect(dialog.type()).toBe('beforeunload');
    dialogs++;
    await dialog.dismiss();
  });
  await page.close({ runBeforeUnload: true });
  await expect.poll(() => dialogs).toBe(1);
});

test('leaving with an edited row saves it, then navigates', async ({ page, daemon }) => {
  await open(page, daemon, [KIVO]);
  await page.getByRole('textbox', { name: 'Description for Kivo' }).fill('saved on the way out');
  await page.getByRole('link', { name: 'History' }).click();
  await expect(page).toHaveURL(/\/history/);
  expect(stored(daemon)[0].description).toBe('saved on the way out');
});

test('named tables and regions; the keyboard saves and cancels; axe finds nothing', async ({ page, daemon }) => {
  await advanced(page);
  await open(page, daemon, [KIVO, { id: 'b', term: 'Spam', status: 'rejected' }, { id: 's', term: 'Wayland', status: 'pending' }]);
  for (const name of ['Accepted terms table', 'Blocked terms table', 'Suggestions table']) {
    await expect(table(page, name)).toBeVisible();
  }
  await expect(page.getByRole('table', { name: 'Dictionary entries save when you leave a row. Escape cancels its edits.' })).toBeVisible();
  expect(await axeViolations(page)).toEqual([]);

  const term = page.getByRole('textbox', { name: 'Term for Spam' });
  await term.fill('Spam mail');
  await expect(page.locator('tr.edited')).toHaveCount(1);
  await term.press('Enter');
  await expect(state(page)).toHaveText('Saved');
  await expect(page.getByRole('textbox', { name: 'Term for Spam mail' })).toBeVisible();
  expect(stored(daemon).find((t) => t.id === 'b')).toMatchObject({ term: 'Spam mail', status: 'rejected' });

  await page.locator('#new-term').fill('Preact');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab'); // out of the new-entry row
  await expect(page.getByRole('textbox', { name: 'Term for Preact' })).toBeVisible();
  await expect(page.locator('#new-term')).toHaveValue('');
  expect(await axeViolations(page)).toEqual([]);
});
