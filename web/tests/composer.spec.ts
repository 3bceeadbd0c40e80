// The message composer page against a desktop daemon: a dictation into a
// messaging window (the Hyprland, PipeWire and Soniox stand-ins) becomes the
// draft the page shows; typing saves once it pauses, a draft changed or
// closed elsewhere never overwrites unsaved text, and "Insert message" pastes
// into the messaging window and closes the page.
import { readFileSync, renameSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { axeViolations } from './axe';
import { completion, heard, test, expect, watchProblems, type Daemon, type Seed } from './fixtures';

const APP = { address: '0x1a', class: 'zentmail', title: 'Inbox - Zentmail', pid: 42 };
const PAGE_WINDOW = '0x3c';
const TITLE = 'Kivo · Message composer';

const desktop: Seed = {
  settings: { onboarding_completed: true, pre_roll_ms: 0, message_composer_apps: 'Zentmail' },
  keys: { soniox: 'test-soniox-key' },
  desktop: true,
  soniox: {},
};

// The stand-in's window list, replaced at once: the daemon reads it meanwhile.
function windows(daemon: Daemon, list: object[], active = APP.address) {
  const file = join(daemon.state, 'hyprctl.clients.out');
  writeFileSync(`${file}.tmp`, `[\n${list.map((c) => JSON.stringify(c)).join(',\n')}\n]\n`);
  renameSync(`${file}.tmp`, file);
  daemon.fixture('hyprctl.active', `${active}\n`);
}

// The browser's window of the page, as Hyprland lists it once titled.
const pageWindow = (id: string) => ({ address: PAGE_WINDOW, class: 'chromium', title: `${TITLE} · ${id}`, pid: 43 });

const received = (daemon: Daemon, address: string) => {
  const file = join(daemon.state, `received.${address}`);
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};

async function api(daemon: Daemon, path: string, body?: unknown): Promise<{ status: number; json: any }> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (body !== undefined) {
    const { token } = await (await fetch(`${daemon.base}/api/token`)).json();
    headers['Content-Type'] = 'application/json';
    headers['X-Kivo-Token'] = token;
  }
  const reply = await fetch(`${daemon.base}${path}`, { method: body === undefined ? 'GET' : 'POST', headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: reply.status, json: await reply.json() };
}

// A dictation with `text` as the transcript (sure of every word, so no
// correction runs); resolves once its session's work ended.
async function dictate(daemon: Daemon, text: string) {
  daemon.script('soniox', heard(text, 0.99));
  await daemon.speak();
}

// A dictation into the messaging window that becomes a new draft; its state.
async function newDraft(daemon: Daemon, text: string) {
  windows(daemon, [APP]);
  await dictate(daemon, text);
  const { json: state } = await api(daemon, '/api/composer');
  expect(state?.draft, 'the dictation became the draft').toBe(text);
  windows(daemon, [APP, pageWindow(state.id)]);
  return state as { id: string; revision: number; draft: string };
}

// Saves as another window would; the new revision.
async function saveElsewhere(daemon: Daemon, id: string, revision: number, draft: string) {
  const reply = await api(daemon, '/api/composer/update', { id, revision, draft });
  expect(reply.status, JSON.stringify(reply.json)).toBe(200);
  return reply.json.revision as number;
}

function requests(page: Page, method: string, path: string): Request[] {
  const seen: Request[] = [];
  page.on('request', (r) => {
    if (r.method() === method && new URL(r.url()).pathname === path) seen.push(r);
  });
  return seen;
}

// Opens the page on a clock that runs only when the test moves it; it runs
// while the page starts.
async function openPaused(page: Page, daemon: Daemon, again = false) {
  if (again) await page.clock.resume();
  else await page.clock.install();
  await page.goto(`${daemon.base}/composer`);
  // The window draws once its first data is in, which may follow the load
  // event; its clock runs until then, so its first effects run too.
  await page.locator('#root > *').first().waitFor();
  // A little ahead: the page's clock runs on while this is sent.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
}

test.afterEach(async ({ daemon }, testInfo) => {
  if (testInfo.status !== testInfo.expectedStatus) console.log(daemon.log().split('\n').filter((l) => !l.includes('state_transition')).slice(-60).join('\n'));
});

// Moves the page's clock in small steps until `done` (at most 3 s of it).
async function tickUntil(page: Page, done: () => Promise<boolean>) {
  for (let i = 0; i < 12 && !(await done()); i++) {
    await page.clock.runFor(250);
    await page.waitForTimeout(50);
  }
}

const CLOSED = 'This draft was closed elsewhere. Your unsaved text is kept here; copy it before closing.';
const RESTARTED = 'Kivo restarted and no longer holds this draft. Its text is kept here; copy it before closing.';
const field = (page: Page) => page.getByLabel('Message text');
const revisionLine = (page: Page) => page.getByText(/^Draft revision /);

test.describe('a desktop daemon', () => {
  test.use({ seed: desktop });

  test('a dictation becomes the draft; Shift+Enter inserts it into the messaging window and the page closes', async ({ page, daemon, problems }) => {
    const draft = await newDraft(daemon, 'See you at noon.');
    expect(daemon.calls().filter((c) => c.includes('\tomarchy\t')).map((c) => c.split('\t').slice(-3))).toEqual([
      ['launch', 'webapp', `${daemon.base}/composer`],
    ]);

    // Opened by a script of the same origin, as the window of a web app, so
    // it may close itself.
    await page.goto(`${daemon.base}/hyper-guide`);
    const opened = page.context().waitForEvent('page');
    await page.evaluate((url) => window.open(url), `${daemon.base}/composer`);
    const composer = await opened;
    await watchProblems(composer, problems);
    await composer.waitForLoadState();
    await expect(composer).toHaveTitle(`${TITLE} · ${draft.id}`);
    await expect(field(composer)).toHaveValue('See you at noon.');
    await expect(composer.locator('#target-app')).toHaveText('To Zentmail');
    await expect(composer.getByText('Your dictation shortcut adds dictated text. Edit this draft directly.')).toBeVisible();
    await expect(revisionLine(composer)).toHaveText('Draft revision 0');
    expect(await axeViolations(composer)).toEqual([]);

    await field(composer).press('End');
    await field(composer).pressSequentially(' Bring snacks.');
    await expect(revisionLine(composer)).toHaveText('Draft revision 1');
    expect((await api(daemon, '/api/composer')).json.draft).toBe('See you at noon. Bring snacks.');

    // From anywhere on the page, not only the field.
    const sends = requests(composer, 'POST', '/api/composer/send');
    const closed = composer.waitForEvent('close');
    await composer.getByRole('heading', { name: 'Message draft' }).click();
    await composer.keyboard.press('Shift+Enter');
    await closed;
    expect(sends.map((r) => r.postDataJSON())).toEqual([{ id: draft.id, revision: 1, draft: 'See you at noon. Bring snacks.' }]);
    expect(received(daemon, APP.address)).toBe('See you at noon. Bring snacks.');
    expect(readFileSync(join(daemon.state, 'hyprctl.closed'), 'utf8')).toContain(PAGE_WINDOW);
    expect((await api(daemon, '/api/composer')).json).toBeNull();
  });

  test('typing saves once 250 ms after it pauses; a newer revision over edits is a conflict, resolved either way', async ({ page, daemon }) => {
    const draft = await newDraft(daemon, 'See you at noon.');
    let revision = draft.revision;
    for (const text of ['See you at 1.', 'See you at 2.', 'See you at 3.', 'See you at 4.']) revision = await saveElsewhere(daemon, draft.id, revision, text);
    expect(revision).toBe(4);

    const updates = requests(page, 'POST', '/api/composer/update');
    await openPaused(page, daemon);
    await expect(revisionLine(page)).toHaveText('Draft revision 4');
    await field(page).press('End');
    await field(page).pressSequentially('abc');
    await page.clock.runFor(249);
    expect(updates).toHaveLength(0);
    await page.clock.runFor(1);
    await expect(revisionLine(page)).toHaveText('Draft revision 5');
    expect(updates.map((r) => r.postDataJSON())).toEqual([{ id: draft.id, revision: 4, draft: 'See you at 4.abc' }]);

    // Revision 6 from elsewhere arrives by the poll while the field holds
    // edits based on 5: keystrokes 200 ms apart never let the save start.
    await saveElsewhere(daemon, draft.id, 5, 'See you at five.');
    const conflict = page.getByRole('region', { name: 'Draft conflict' });
    for (const key of 'de') {
      await field(page).press(key);
      await page.clock.runFor(200);
    }
    for (let i = 0; i < 3 && !(await conflict.isVisible()); i++) {
      await field(page).press('f');
      await page.clock.runFor(200);
    }
    await expect(conflict).toBeVisible();
    await expect(conflict.locator('pre')).toHaveText('See you at five.');
    await expect(page.locator('#send')).toBeDisabled();
    await page.clock.runFor(1000);
    expect(updates, 'no save during a conflict').toHaveLength(1);
    const mine = await field(page).inputValue();
    expect(mine.startsWith('See you at 4.abcde')).toBe(true);

    // "Keep my edits": saved at once over revision 6.
    await conflict.getByRole('button', { name: 'Keep my edits' }).click();
    await expect(revisionLine(page)).toHaveText('Draft revision 7');
    expect(updates[1].postDataJSON()).toEqual({ id: draft.id, revision: 6, draft: mine });
    await expect(field(page)).toHaveValue(mine);

    // Again, now "Use latest draft".
    await saveElsewhere(daemon, draft.id, 7, 'See you at eight.');
    for (let i = 0; i < 5 && !(await conflict.isVisible()); i++) {
      await field(page).press('g');
      await page.clock.runFor(200);
    }
    await expect(conflict).toBeVisible();
    // axe waits on timers: from here the clock runs.
    await page.clock.resume();
    expect(await axeViolations(page)).toEqual([]);
    await conflict.getByRole('button', { name: 'Use latest draft' }).click();
    await expect(conflict).toBeHidden();
    await expect(field(page)).toHaveValue('See you at eight.');
    await expect(revisionLine(page)).toHaveText('Draft revision 8');
    await page.waitForTimeout(1000);
    expect(updates, 'the latest draft needs no save').toHaveLength(2);
    await expect(page.locator('#send')).toBeEnabled();
  });

  test('another draft over edits keeps the text and Discard then sends nothing; no draft without edits is waiting', async ({ page, daemon }) => {
    const first = await newDraft(daemon, 'See you at noon.');
    const polls = requests(page, 'GET', '/api/composer');
    await openPaused(page, daemon);
    await expect(page).toHaveTitle(`${TITLE} · ${first.id}`);
    await field(page).fill('My own words');

    // The draft is discarded elsewhere and a new dictation starts another.
    expect((await api(daemon, '/api/composer/close', { id: first.id })).json).toEqual({ ok: true });
    const second = await newDraft(daemon, 'Another message.');
    expect(second.id).not.toBe(first.id);
    // The save still due finds its draft gone ("composer is no longer active"),
    // then a poll brings the other one.
    await tickUntil(page, async () => (await page.getByText(CLOSED).count()) > 0);
    await expect(page.getByRole('alert')).toHaveText(CLOSED);
    await expect(field(page)).toHaveValue('My own words');
    await expect(page.locator('#send')).toBeDisabled();
    await expect(page).toHaveTitle(`${TITLE} · ${first.id}`);
    await page.clock.runFor(1000);
    await expect(field(page)).toHaveValue('My own words');

    const closes = requests(page, 'POST', '/api/composer/close');
    const updates = requests(page, 'POST', '/api/composer/update');
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await expect(page.getByText('Draft discarded.')).toBeVisible();
    await expect(page).toHaveTitle(TITLE);
    const polled = polls.length;
    await page.clock.runFor(2000);
    expect(closes).toHaveLength(0);
    expect(updates).toHaveLength(0);
    expect(polls, 'polling stopped').toHaveLength(polled);
    expect((await api(daemon, '/api/composer')).json?.id, 'the other draft lives on').toBe(second.id);

    // A fresh page shows the second draft; closed elsewhere without edits,
    // the page waits for the next one.
    await openPaused(page, daemon, true);
    await expect(page).toHaveTitle(`${TITLE} · ${second.id}`);
    await api(daemon, '/api/composer/close', { id: second.id });
    const waiting = page.getByRole('heading', { name: 'No message draft' });
    await tickUntil(page, () => waiting.isVisible());
    await expect(waiting).toBeVisible();
    await expect(page.getByText('Dictate while a recognized messaging application is focused.')).toBeVisible();
    await expect(page).toHaveTitle(TITLE);
    await page.clock.resume();
    expect(await axeViolations(page)).toEqual([]);
  });
  test('a reload right after typing loses no key; a daemon restart keeps the draft on the page and says why', async ({ page, daemon }) => {
    const draft = await newDraft(daemon, 'See you at noon.');
    await page.goto(`${daemon.base}/composer`);
    await expect(field(page)).toHaveValue('See you at noon.');
    await field(page).press('End');
    // The last keys go out with the page: the pause that saves them never comes.
    await field(page).pressSequentially(' Bring cake.');
    await page.reload();
    await expect(field(page)).toHaveValue('See you at noon. Bring cake.');
    expect((await api(daemon, '/api/composer')).json.draft).toBe('See you at noon. Bring cake.');
    await expect(revisionLine(page)).toHaveText('Draft revision 1');

    // The draft was all saved; the restarted daemon holds none.
    await daemon.restart();
    expect((await api(daemon, '/api/composer')).json).toBeNull();
    await expect(page.getByRole('alert')).toHaveText(RESTARTED);
    await expect(field(page)).toHaveValue('See you at noon. Bring cake.');
    await expect(page.getByRole('heading', { name: 'No message draft' })).toHaveCount(0);
    await expect(page).toHaveTitle(`${TITLE} · ${draft.id}`);
    await expect(page.locator('#send')).toBeDisabled();
    await page.waitForTimeout(1500);
    await expect(field(page)).toHaveValue('See you at noon. Bring cake.');
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await expect(page.getByText('Draft discarded.')).toBeVisible();
  });

  test('across a daemon restart the lost draft cannot be typed into, and the next dictation shows with the old text beside it', async ({ page, daemon, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const draft = await newDraft(daemon, 'See you at noon.');
    await page.goto(`${daemon.base}/composer`);
    await expect(field(page)).toHaveValue('See you at noon.');
    const status = page.locator('#target-app').locator('xpath=../..').getByRole('status');
    await expect(status).toHaveText('Ready');

    await daemon.restart();
    await expect(page.getByRole('alert')).toHaveText(RESTARTED);
    // The status tells the truth, and the text can be copied but not typed
    // into: nothing could save it.
    await expect(status).toHaveText('Not held by Kivo');
    await expect(field(page)).not.toBeEditable();
    const updates = requests(page, 'POST', '/api/composer/update');
    await field(page).click();
    await page.keyboard.type(' Bring cake.');
    await expect(field(page)).toHaveValue('See you at noon.');
    expect(updates).toHaveLength(0);

    // The next dictation after the restart takes the page.
    const second = await newDraft(daemon, 'Running late.');
    expect(second.id).not.toBe(draft.id);
    await expect(field(page)).toHaveValue('Running late.');
    await expect(page).toHaveTitle(`${TITLE} · ${second.id}`);
    await expect(status).toHaveText('Ready');
    await expect(page.getByRole('alert')).toHaveCount(0);
    await expect(field(page)).toBeEditable();
    const kept = page.getByLabel('Earlier draft text');
    await expect(kept).toHaveValue('See you at noon.');
    await page.getByRole('button', { name: 'Copy text' }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('See you at noon.');
    expect(await axeViolations(page)).toEqual([]);

    // Typing into the new draft saves as usual.
    await field(page).press('End');
    await field(page).pressSequentially(' Sorry.');
    await expect.poll(async () => (await api(daemon, '/api/composer')).json.draft).toBe('Running late. Sorry.');
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await expect(kept).toHaveCount(0);
    await expect(field(page)).toBeFocused();
  });

  test('a save the daemon refuses stops the insert and keeps the text; Settings opens the settings window', async ({ page, daemon }) => {
    await newDraft(daemon, 'See you at noon.');
    const sends = requests(page, 'POST', '/api/composer/send');
    await openPaused(page, daemon);
    await expect(field(page)).toHaveValue('See you at noon.');
    const long = 'a'.repeat(20_001);
    await field(page).fill(long);
    // Inserting saves the edits first, without waiting for the timer.
    await page.keyboard.press('Shift+Enter');
    await expect(page.getByRole('alert')).toHaveText('The message is too long');
    expect(sends).toHaveLength(0);
    await expect(field(page)).toHaveValue(long);
    await expect(revisionLine(page)).toHaveText('Draft revision 0');
    expect(received(daemon, APP.address)).toBe('');

    await page.getByRole('button', { name: 'Settings' }).click();
    await expect
      .poll(() => daemon.calls().filter((c) => c.includes('\tomarchy\t')).map((c) => c.split('\t').slice(-1)[0]))
      .toEqual([`${daemon.base}/composer`, `${daemon.base}/`]);
  });
});

test.describe('a desktop daemon with correction', () => {
  test.use({
    seed: {
      ...desktop,
      keys: { soniox: 'test-soniox-key', cerebras: 'test-cerebras-key' },
      // The edit held a while, so the page sees the engine interpreting.
      settings: { ...desktop.settings, llm_timeout_ms: 10_000 },
      chat: { 'POST /v1/chat/completions': [completion('{"action":"edit","text":"See you at 1 PM."}', { delay_ms: 3000 })] },
    },
  });

  test('a dictation into the composer window edits the draft; Shift+Enter does nothing meanwhile', async ({ page, daemon }) => {
    const draft = await newDraft(daemon, 'See you at noon.');
    await page.goto(`${daemon.base}/composer`);
    await expect(field(page)).toHaveValue('See you at noon.');
    await expect(page.getByText('Use your dictation shortcut to refine or continue.')).toBeVisible();
    await expect(page.getByRole('status').filter({ hasText: /^Ready$/ })).toBeVisible();

    // Spoken into the composer's window, the words are an instruction.
    windows(daemon, [APP, pageWindow(draft.id)], PAGE_WINDOW);
    const sends = requests(page, 'POST', '/api/composer/send');
    const spoken = dictate(daemon, 'Make it 1 PM.');
    await expect(page.getByText('Interpreting…')).toBeVisible({ timeout: 20_000 });
    await expect(field(page)).toBeDisabled();
    await expect(page.locator('#send')).toBeDisabled();
    await page.keyboard.press('Shift+Enter');
    await spoken;
    await expect(field(page)).toHaveValue('See you at 1 PM.');
    await expect(page.getByRole('status').filter({ hasText: /^Ready$/ })).toBeVisible();
    expect(sends, 'nothing inserted while interpreting').toHaveLength(0);
    expect(received(daemon, APP.address)).toBe('');
  });
});
