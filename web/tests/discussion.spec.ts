// The request discussion page: a voice action left unresolved by a desktop
// daemon (the recorder, Hyprland, Soniox and chat stand-ins) and the user's
// reply to it; without a conversation; and, with the routes held by the
// test, the poll paused while a reply is sent and the reply's time limit.
import type { Page, Request, Route } from '@playwright/test';
import { axeViolations } from './axe';
import { completion, desktopSeed, heard, test, expect } from './fixtures';

const CONVERSATION = '/api/action-conversation';
const MESSAGE = '/api/action-conversation/message';

const gets = (page: Page): Request[] => {
  const seen: Request[] = [];
  page.on('request', (r) => {
    if (r.method() === 'GET' && new URL(r.url()).pathname === CONVERSATION) seen.push(r);
  });
  return seen;
};

const reply = (page: Page) => page.getByLabel('Your reply');

test('without a conversation there is nothing to answer', async ({ page, daemon }) => {
  await page.goto(`${daemon.base}/action-conversation`);
  await expect(page.getByText('No unresolved request. Start with the action shortcut.')).toBeVisible();
  await expect(page).toHaveTitle('Kivo · Discuss request');
  await expect(page.locator('#send')).toBeDisabled();
  await expect(page.locator('#history-link')).toHaveAttribute('href', '/history?session=');
  expect(await axeViolations(page)).toEqual([]);
});

test('a reply pauses the two-second poll; held past 35 s it times out and keeps its text', async ({ page, daemon }) => {
  // A conversation without a session id; the reply is never answered.
  await page.route(
    (url) => url.pathname === CONVERSATION,
    (route) =>
      route.fulfill({
        json: { conversation: { busy: false, id: 'c1', messages: [{ role: 'assistant', content: 'Which file?' }] } },
      }),
  );
  const held: Route[] = [];
  await page.route(
    (url) => url.pathname === MESSAGE,
    (route) => {
      held.push(route);
    },
  );
  const polls = gets(page);
  await page.clock.install();
  await page.goto(`${daemon.base}/action-conversation`);
  await expect(page.getByText('Which file?')).toBeVisible();
  await expect(page.locator('#history-link')).toHaveAttribute('href', '/history?session=');
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
  await page.clock.runFor(4000);
  await expect.poll(() => polls.length).toBeGreaterThanOrEqual(3);

  await reply(page).fill('  the budget sheet ');
  await page.locator('#send').click();
  await expect.poll(() => held.length).toBe(1);
  expect(held[0].request().postDataJSON()).toEqual({ id: 'c1', text: 'the budget sheet' });
  await expect(page.getByRole('status').filter({ hasText: 'Thinking…' })).toBeVisible();
  await expect(page.locator('#send')).toBeDisabled();
  const before = polls.length;
  await page.clock.runFor(34_000);
  expect(polls).toHaveLength(before);
  await expect(page.getByRole('alert')).toHaveCount(0);

  await page.clock.runFor(1000);
  await expect(page.getByRole('alert')).toHaveText("Request timed out. Check Kivo's status before trying again.");
  await expect(reply(page)).toHaveValue('  the budget sheet ');
  await expect(reply(page)).toBeFocused();
  await expect(page.locator('#send')).toBeEnabled();
  await page.clock.runFor(2000);
  await expect.poll(() => polls.length).toBeGreaterThan(before);
  await page.unrouteAll({ behavior: 'ignoreErrors' });
});

test.describe('a voice action the model could not resolve', () => {
  // The correction, the plan without a call, then the plan of the reply.
  test.use({
    seed: desktopSeed(heard('open the frobnicator'), {
      'POST /v1/chat/completions': [
        completion('open the frobnicator'),
        completion('Which frobnicator do you mean?'),
        completion('I found no application called the blue frobnicator.', { delay_ms: 1500 }),
      ],
    }),
  });

  test('its question, the reply, and the re-planned answer', async ({ page, daemon }) => {
    await daemon.speak('execute-start');
    const { conversation } = await (await fetch(`${daemon.base}${CONVERSATION}`)).json();
    expect(conversation, daemon.log()).toMatchObject({ busy: false });
    const posts: Request[] = [];
    page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === MESSAGE && posts.push(r));

    await page.goto(`${daemon.base}/action-conversation`);
    const thread = page.getByRole('list', { name: 'Conversation' });
    await expect(thread.locator('.message')).toHaveText(['Youopen the frobnicator', 'KivoWhich frobnicator do you mean?']);
    await expect(page.locator('#history-link')).toHaveAttribute('href', `/history?session=${encodeURIComponent(conversation.session_id)}`);

    await reply(page).fill('The blue one');
    await page.locator('#send').click();
    await expect(reply(page)).toHaveValue('');
    await expect(reply(page)).toBeFocused();
    expect(posts.map((r) => r.postDataJSON())).toEqual([{ id: conversation.id, text: 'The blue one' }]);
    await expect(page.getByRole('status').filter({ hasText: 'Working…' })).toBeVisible();
    await expect(page.locator('#send')).toBeDisabled();
    await expect(thread.locator('.message').last()).toHaveText('KivoI found no application called the blue frobnicator.', { timeout: 20_000 });
    await expect(page.locator('#send')).toBeEnabled();
    expect(await axeViolations(page)).toEqual([]);
  });
});
