// The feedback page against a real daemon and the feedback service's
// stand-in: the nonce of a retried send, the text and nonce across a reload,
// the voice draft taken over once, the thread and the read marker, and a
// history entry attached with its text and recording.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Request } from '@playwright/test';
import { axeViolations } from './axe';
import { silentWav, test, expect, type Daemon } from './fixtures';

const POST_MESSAGES = 'POST /kivo-feedback/api/messages';
const GET_MESSAGES = 'GET /kivo-feedback/api/messages';
const TIMED_OUT = "Request timed out. Check Kivo's status before trying again.";
const SENT = 'Sent. Replies will appear here.';

// The messages the feedback service received, as the daemon sent them.
function delivered(daemon: Daemon): { nonce: string; text: string; transcript?: unknown; audio_base64?: string }[] {
  return daemon
    .chatLog()
    .filter((e) => e.event === 'request' && e.method === 'POST' && e.target === '/kivo-feedback/api/messages')
    .map((e) => JSON.parse(String(e.body)));
}

function sends(page: Page): Request[] {
  const seen: Request[] = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/feedback/send') seen.push(r);
  });
  return seen;
}

const field = (page: Page) => page.getByLabel('Your message');
const alert = (page: Page) => page.locator('.feedback-page').getByRole('alert');
const status = (page: Page) => page.locator('.feedback-status[role="status"]');

test.describe('sending', () => {
  test.use({ seed: { chat: { [POST_MESSAGES]: [{ hang: true }, { json: { id: 2 } }] } } });

  test('a send that timed out goes again with its nonce; new text gets a new one', async ({ page, daemon }) => {
    const posted = sends(page);
    await page.clock.install();
    await page.goto(`${daemon.base}/feedback`);
    await expect(page.getByText('No messages yet. Send your first message below.')).toBeVisible();
    await field(page).fill('  The overlay hides my cursor.  ');
    await page.getByRole('button', { name: 'Send' }).click();
    await expect(status(page)).toHaveText('Sending…');
    await expect(field(page)).toBeDisabled();
    await expect.poll(() => delivered(daemon).length).toBe(1);
    await page.clock.runFor(55_000);
    await expect(alert(page)).toHaveText(TIMED_OUT);
    await expect(field(page)).toHaveValue('  The overlay hides my cursor.  ');

    await page.getByRole('button', { name: 'Send' }).click();
    await expect(status(page)).toHaveText(SENT);
    await expect(field(page)).toHaveValue('');
    const [first, second] = posted.map((r) => r.postDataJSON());
    expect(first).toEqual({ text: 'The overlay hides my cursor.', nonce: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect(second).toEqual(first);
    const received = delivered(daemon);
    expect(received).toHaveLength(2);
    expect(received[1].nonce).toBe(received[0].nonce);
    expect(received[0].text).toMatch(/^The overlay hides my cursor\.\n\n\[Kivo /);

    await field(page).fill('The overlay hides my cursor.');
    await page.getByRole('button', { name: 'Send' }).click();
    await expect(status(page)).toHaveText(SENT);
    expect(posted[2].postDataJSON().nonce).not.toBe(first.nonce);
    expect(await page.evaluate(() => sessionStorage.getItem('feedback-retry'))).toBeNull();
  });
});

test.describe('a refused send', () => {
  test.use({ seed: { chat: { [POST_MESSAGES]: [{ status: 500 }, { json: { id: 9 } }] } } });

  test('keeps the text and the nonce across a reload', async ({ page, daemon }) => {
    const posted = sends(page);
    await page.goto(`${daemon.base}/feedback`);
    await field(page).fill('Please add a dark overlay.');
    await page.getByRole('button', { name: 'Send' }).click();
    await expect(alert(page)).toHaveText('Feedback server rejected the request (500). Your draft is kept');
    await page.reload();
    await expect(field(page)).toHaveValue('Please add a dark overlay.');
    await page.getByRole('button', { name: 'Send' }).click();
    await expect(status(page)).toHaveText(SENT);
    expect(posted.map((r) => r.postDataJSON().nonce)).toEqual([posted[0].postDataJSON().nonce, posted[0].postDataJSON().nonce]);
    await page.reload();
    await expect(field(page)).toHaveValue('');
  });
});

test.describe('the daemon away', () => {
  test.use({ seed: { chat: {} } });

  test('a refresh failure goes once a refresh succeeds', async ({ page, daemon }) => {
    await page.goto(`${daemon.base}/feedback`);
    await expect(page.getByText('No messages yet. Send your first message below.')).toBeVisible();
    const port = daemon.port;
    await daemon.stop();
    await expect(alert(page)).not.toHaveText('');
    await daemon.start(port);
    await expect(alert(page)).toHaveText('');
    await expect(page.getByText('No messages yet. Send your first message below.')).toBeVisible();
  });
});

test.describe('the voice draft', () => {
  test.use({ seed: { chat: {} } });

  test('joins the typed text once and is acknowledged once', async ({ page, daemon }) => {
    let reply = { draft: '', endpoint: '', revision: '' };
    await page.route('**/api/feedback/state', (route) => route.fulfill({ json: reply }));
    const acks: unknown[] = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/feedback/ack') acks.push(r.postDataJSON());
    });
    await page.clock.install();
    await page.goto(`${daemon.base}/feedback`);
    await field(page).fill('Typed first');
    await page.getByRole('button', { name: 'Refresh data' }).focus();
    reply = { draft: 'then spoken', endpoint: '', revision: 'r-1' };
    await page.clock.runFor(3_000);
    await expect(field(page)).toHaveValue('Typed first\nthen spoken');
    await expect(field(page)).toBeFocused();
    await expect.poll(() => acks).toEqual([{ revision: 'r-1' }]);
    // The daemon still offers the same revision (emptied or not): nothing more.
    await page.clock.runFor(3_000);
    await page.clock.runFor(3_000);
    await expect(field(page)).toHaveValue('Typed first\nthen spoken');
    expect(acks).toHaveLength(1);
    await page.reload();
    await expect(field(page)).toHaveValue('Typed first\nthen spoken');
    await page.clock.runFor(3_000);
    expect(acks).toHaveLength(1);
  });
});

test.describe('the thread', () => {
  test.use({
    seed: {
      chat: {
        [GET_MESSAGES]: [
          {
            json: {
              messages: [
                { id: 3, sender: 'user', text: 'It pastes twice.', created: 1760000000, transcript: { raw_text: 'it pastes twice', corrected_text: 'It pastes twice.' } },
                { id: 7, sender: 'developer', text: 'Which application?', created: 1760000100 },
                { id: 12, sender: 'developer', text: 'Fixed in the next version.', created: 1760000200, audio_size: 44 },
              ],
            },
          },
        ],
      },
    },
  });

  test('shows the messages and marks the newest read at once', async ({ page, daemon }) => {
    // A conversation exists once the key does.
    writeFileSync(join(daemon.config, 'kivo', 'feedback-key'), 'ab'.repeat(32), { mode: 0o600 });
    await page.addInitScript(() => {
      if (localStorage.getItem('feedback-read') === null) localStorage.setItem('feedback-read', '3');
    });
    await page.clock.install();
    await page.goto(`${daemon.base}/history`);
    const link = page.locator('#feedback-link');
    await expect(link).toHaveText('Feedback (2 new)');
    await link.click();
    await expect(page).toHaveTitle('Kivo · Feedback');
    // The header's next round is 30 s away on a stopped clock: the page's
    // own load clears the count.
    await expect(link).toHaveText('Feedback');
    expect(await page.evaluate(() => localStorage.getItem('feedback-read'))).toBe('12');

    const items = page.locator('.feedback-messages > li');
    await expect(items).toHaveCount(3);
    await expect(items.nth(0)).toContainText('You');
    await expect(items.nth(0)).toContainText('It pastes twice.');
    await expect(items.nth(1)).toContainText('Maravelin');
    await items.nth(0).getByText('Shared transcript').click();
    await expect(items.nth(0).locator('pre')).toHaveText('Raw transcription\nit pastes twice\n\nCorrected text\nIt pastes twice.');
    await expect(items.nth(2).locator('audio')).toHaveAttribute('src', '/api/feedback/audio/12');
    await expect(items.nth(1).locator('audio')).toHaveCount(0);
    await expect(page.getByRole('log')).toHaveAttribute('aria-live', 'polite');
    expect(await axeViolations(page)).toEqual([]);
  });
});

test.describe('attachments', () => {
  test.use({
    seed: {
      chat: {},
      sessions: Array.from({ length: 51 }, (_, i) => ({ id: `old-${String(i).padStart(2, '0')}` })),
    },
  });

  test('an entry shares its text and recording; another entry clears the choices', async ({ page, daemon }) => {
    daemon.seed({
      records: {
        sessions: [
          { id: 'with-audio', raw_text: 'raw words', corrected_text: 'Corrected words.', wav: silentWav(daemon.root, 16_000) },
          { id: 'no-audio', raw_text: 'only text', corrected_text: 'Only text.' },
        ],
      },
    });
    const posted = sends(page);
    await page.goto(`${daemon.base}/feedback`);
    await page.getByText('Attach a history entry (optional)').click();
    const entry = page.getByLabel('History entry');
    await expect(entry.locator('option')).toHaveCount(51);
    await expect(entry.locator('option').first()).toHaveText('Choose an entry…');
    await page.getByRole('button', { name: 'Load older entries' }).click();
    await expect(entry.locator('option')).toHaveCount(54);
    await expect(page.getByRole('button', { name: 'Load older entries' })).toHaveCount(0);

    const text = page.getByRole('checkbox', { name: 'Include raw and corrected text' });
    const audio = page.getByRole('checkbox', { name: 'Include audio recording' });
    const line = page.locator('#attachments');
    const choose = async (id: string, raw: string, corrected: string) => {
      await entry.selectOption(id);
      await expect(page.locator('.feedback-preview pre')).toHaveText(`Raw transcription\n${raw}\n\nCorrected text\n${corrected}`);
    };
    await choose('with-audio', 'raw words', 'Corrected words.');
    await expect(line).toHaveText('Sending: message.');
    await expect(page.getByText('31 KiB · preview locally before sharing')).toBeVisible();
    await expect(page.locator('.feedback-preview audio')).toHaveAttribute('src', '/api/audio/with-audio');
    await text.check();
    await audio.check();
    await expect(line).toHaveText('Sending: message + raw and corrected text + audio recording.');

    await choose('no-audio', 'only text', 'Only text.');
    await expect(text).not.toBeChecked();
    await expect(audio).not.toBeChecked();
    await expect(audio).toBeDisabled();
    await expect(page.getByText('No retained recording available within the 10 MiB limit.')).toBeVisible();
    await expect(page.locator('.feedback-preview audio')).toHaveCount(0);
    await expect(line).toHaveText('Sending: message.');
    await text.check();
    await expect(line).toHaveText('Sending: message + raw and corrected text.');

    await choose('with-audio', 'raw words', 'Corrected words.');
    await text.check();
    await audio.check();
    expect(await axeViolations(page)).toEqual([]);

    await field(page).fill('This one was misheard.');
    await page.getByRole('button', { name: 'Send' }).click();
    await expect(status(page)).toHaveText(SENT);
    const body = posted[0].postDataJSON();
    expect(body).toMatchObject({
      text: 'This one was misheard.',
      transcript: { raw_text: 'raw words', corrected_text: 'Corrected words.' },
      audio_id: 'with-audio',
      audio_sha256: expect.stringMatching(/^[0-9a-f]{64}$/),
    });
    const [received] = delivered(daemon);
    expect(received.transcript).toEqual({ corrected_text: 'Corrected words.', raw_text: 'raw words' });
    expect(Buffer.from(received.audio_base64!, 'base64').length).toBe(44 + 32_000);
    await expect(entry).toHaveValue('');
    await expect(page.locator('.feedback-preview')).toHaveCount(0);
    await expect(line).toHaveText('Sending: message.');
  });
});
