// The correction review page against a desktop daemon that heard a dictation
// and then the correction command (the recorder, Hyprland and Soniox
// stand-ins), with the chat stand-in playing the model: explaining, the
// proposal, approving into the dictionary, and a cancel that a late model
// reply never overrides.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { axeViolations } from './axe';
import { completion, desktopSeed, heard, test, expect, type Daemon } from './fixtures';

// A model turn of the review: its answer and the entries it proposes.
const answer = (reply: string, entries: Record<string, unknown>[], extra: Record<string, unknown> = {}) =>
  completion(JSON.stringify({ reply, entries }), extra);

const dictionaryFile = (daemon: Daemon) => join(daemon.data, 'kivo', 'auto-dictionary.json');

function writeDictionary(daemon: Daemon) {
  mkdirSync(join(daemon.data, 'kivo'), { recursive: true, mode: 0o700 });
  const kivo = {
    id: 'kivo',
    revision: 0,
    term: 'Kivo',
    original: '',
    description: 'the app',
    status: 'accepted',
    usage_score: 0,
    score_updated_at: 0,
    score_adjustment: 0,
  };
  writeFileSync(dictionaryFile(daemon), JSON.stringify({ entries: [kivo] }), { mode: 0o600 });
}

const PROPOSAL = [
  { term: 'New York', description: 'the city' },
  { id: 'kivo', term: 'Kivo', description: 'the dictation app' },
];

function requests(page: Page, method: string, path: string): Request[] {
  const seen: Request[] = [];
  page.on('request', (r) => {
    if (r.method() === method && new URL(r.url()).pathname === path) seen.push(r);
  });
  return seen;
}

// The window stays open when the page closes it, so the test can watch what
// it does afterwards; the daemon closes the real window by its title.
const keepOpen = (page: Page) =>
  page.addInitScript(() => {
    window.close = () => {
      (window as unknown as { closedByPage: boolean }).closedByPage = true;
    };
  });
const closedByPage = (page: Page) => page.evaluate(() => (window as unknown as { closedByPage?: boolean }).closedByPage === true);

const review = async (daemon: Daemon) => (await fetch(`${daemon.base}/api/review`)).json();

// A dictation, then the correction command: the daemon begins a review of
// the dictation and opens its page. Returns the review's id.
async function beginReview(page: Page, daemon: Daemon): Promise<string> {
  await daemon.speak();
  daemon.script('soniox', heard('Correction.'));
  await daemon.speak();
  const begun = await review(daemon);
  expect(begun, daemon.log()).toMatchObject({ raw_text: 'Hello New Yolk.', busy: false, entries: [] });
  const opened = daemon.calls().filter((line) => line.includes('\tomarchy\t'));
  expect(opened.map((line) => line.split('\t').slice(4))).toEqual([['launch', 'webapp', `${daemon.base}/correction`]]);
  await page.goto(`${daemon.base}/correction`);
  await expect(page).toHaveTitle(`Kivo · Correction review · ${begun.id}`);
  return begun.id;
}

const approve = (page: Page) => page.locator('#approve');
const field = (page: Page) => page.getByLabel('Explain the mistake');
const note = (page: Page) => page.locator('.note');

test('without a review the page waits, titled without an id', async ({ page, daemon }) => {
  await page.goto(`${daemon.base}/correction`);
  await expect(page.getByRole('heading', { name: 'No review is open' })).toBeVisible();
  await expect(page).toHaveTitle('Kivo · Correction review');
  await expect(page.locator('#close-review')).toBeDisabled();
  await expect(page.getByRole('link', { name: 'Dictionary' })).toHaveAttribute('href', '/dictionary');
  await expect(page.getByRole('link', { name: 'Prompt' })).toHaveAttribute('href', '/prompt');
  expect(await axeViolations(page)).toEqual([]);
});

test.describe('a review begun by the correction command', () => {
  // Heard with confidence, the dictation is not corrected: the model only
  // answers the review.
  test.use({
    seed: desktopSeed(heard('Hello New Yolk.', 0.99), {
      'POST /v1/chat/completions': [answer('I will learn “New York” and update “Kivo”.', PROPOSAL)],
    }),
  });

  test('an explanation brings a proposal; approving saves it, and the page stops', async ({ page, daemon }) => {
    writeDictionary(daemon);
    await keepOpen(page);
    const gets = requests(page, 'GET', '/api/review');
    await page.clock.install();
    const id = await beginReview(page, daemon);
    await expect(page.getByText('Hello New Yolk.', { exact: true }).first()).toBeVisible();
    await expect(page.getByText('Nothing proposed yet. Explain the mistake below.')).toBeVisible();
    await expect(approve(page)).toHaveText('Accept & save');
    await expect(approve(page)).toBeDisabled();

    await field(page).fill('  It is the city New York. ');
    await page.locator('#send-message').click();
    await expect(approve(page)).toHaveText('Accept & save 2 entries');
    await expect(field(page)).toHaveValue('');
    const preview = page.locator('.review-entry');
    await expect(preview.nth(0)).toContainText('Add');
    await expect(preview.nth(0).getByRole('heading', { name: 'New York' })).toBeVisible();
    await expect(preview.nth(0)).toContainText('Spelling: N · e · w · [space] · Y · o · r · k');
    await expect(preview.nth(1)).toContainText('Update');
    await expect(preview.nth(1)).toContainText('Previously: Kivo — the app (accepted)');
    const thread = page.getByRole('list', { name: 'Conversation' });
    await expect(thread.locator('.message-own')).toHaveText('YouIt is the city New York.');
    await expect(thread.locator('.message').last()).toContainText('Proposed spelling · not saved New York, Kivo');
    expect(await axeViolations(page)).toEqual([]);

    // Text in the field holds the approval back; "Change spelling or meaning" leads there.
    await page.locator('#revise').click();
    await expect(field(page)).toBeFocused();
    await field(page).fill('and');
    await expect(approve(page)).toBeDisabled();
    await field(page).fill('');
    await expect(approve(page)).toBeEnabled();

    await approve(page).click();
    await expect(note(page)).toHaveText('Dictionary entries saved. This review is closed.');
    await expect.poll(() => closedByPage(page)).toBe(true);
    const stored = JSON.parse(readFileSync(dictionaryFile(daemon), 'utf8')).entries;
    expect(stored.find((e: { term: string }) => e.term === 'New York')).toMatchObject({ description: 'the city', status: 'accepted' });
    expect(stored.find((e: { id: string }) => e.id === 'kivo')).toMatchObject({ description: 'the dictation app' });
    expect(await review(daemon)).toBeNull();
    // The daemon closes the window by this title.
    await expect(page).toHaveTitle(`Kivo · Correction review · ${id}`);
    const polled = gets.length;
    await page.clock.runFor(5000);
    expect(gets).toHaveLength(polled);
  });

  test('a cancel while the model holds an explanation closes the review; the late reply is ignored', async ({ page, daemon }) => {
    daemon.script('chat', {
      'POST /v1/chat/completions': [answer('I will learn “New York”.', PROPOSAL.slice(0, 1)), answer('Too late.', PROPOSAL, { delay_ms: 2500 })],
    });
    await keepOpen(page);
    const gets = requests(page, 'GET', '/api/review');
    await beginReview(page, daemon);
    await field(page).fill('It is the city New York.');
    await page.locator('#send-message').click();
    await expect(approve(page)).toHaveText('Accept & save 1 entry');

    await field(page).fill('Also Kivo.');
    await page.locator('#send-message').click();
    await expect(page.getByRole('status').filter({ hasText: 'Thinking…' })).toBeVisible();
    // While the model thinks, an emptied field does not allow the approval.
    await field(page).fill('');
    await expect(approve(page)).toBeDisabled();
    await expect(page.locator('#send-message')).toBeDisabled();

    const late = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/review/message' && r.request().postDataJSON().text === 'Also Kivo.');
    await page.locator('#close-review').click();
    await expect(note(page)).toHaveText('Review closed. No dictionary entries were saved.');
    expect(await closedByPage(page)).toBe(true);
    const polled = gets.length;

    const reply = await late;
    expect(reply.status()).toBe(400);
    expect(await reply.json()).toEqual({ error: 'review is no longer active' });
    await expect(note(page)).toHaveText('Review closed. No dictionary entries were saved.');
    await expect(page.getByRole('alert')).toHaveCount(0);
    await expect(approve(page)).toHaveCount(0);
    expect(gets).toHaveLength(polled);
    expect(await review(daemon)).toBeNull();
  });
});
