// The history and flagged pages against a real daemon with a seeded history:
// the URL as the view, basic mode's list, the search debounce and the page
// cache, flagging, new activity, the inspector and the performance panel.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import type { Page, Request } from '@playwright/test';
import { axeViolations } from './axe';
import { silentWav, test, expect } from './fixtures';

// The query strings of the list requests the page sends.
function listRequests(page: Page): string[] {
  const seen: string[] = [];
  page.on('request', (r: Request) => {
    const url = new URL(r.url());
    if (url.pathname === '/api/history') seen.push(url.search.replace(/^\?/, ''));
  });
  return seen;
}

const advanced = (page: Page) => page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
const count = (page: Page) => page.locator('.history-count');
const rows = (page: Page) => page.locator('#history-list [data-session]');
const inspectorTitle = (page: Page) => page.locator('#history-inspector h2');
const query = (page: Page) => new URL(page.url()).search;

const sessions = (n: number, flagged: (i: number) => boolean = () => false) =>
  Array.from({ length: n }, (_, i) => ({ id: `h${String(i).padStart(2, '0')}`, flagged: flagged(i) }));

test.describe('basic mode', () => {
  test.use({ seed: { sessions: sessions(3, (i) => i === 1) } });

  test('names each session the daemon could not read beside the rest of the list', async ({ page, daemon }) => {
    // The daemon's own answer, with a session another program left unreadable.
    await page.route(
      (url) => url.pathname === '/api/history',
      async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        body.unreadable_sessions = [{ id: 'h09', error: 'invalid JSON' }];
        await route.fulfill({ response, json: body });
      },
    );
    await page.goto(`${daemon.base}/history`);
    await expect(page.locator('.history-basic-row')).toHaveCount(3);
    await expect(page.locator('.history-unreadable')).toHaveText(
      'Session h09 could not be read (invalid JSON) and is left out of the list.',
    );
  });

  test('lists dictations only, on both pages, with copy buttons', async ({ page, daemon }) => {
    const requests = listRequests(page);
    await page.goto(`${daemon.base}/history?q=hello&provider=soniox`);
    await expect(page.locator('.history-basic-row')).toHaveCount(3);
    expect(query(page)).toBe('?mode=dictation');
    expect(requests).toEqual(['mode=dictation']);
    await expect(page.getByRole('heading', { name: 'History' })).toBeVisible();
    await expect(page.locator('.history-basic-row').first()).toContainText('Dictation h02');
    await expect(page.getByRole('button', { name: 'Copy corrected' })).toHaveCount(0);

    await page.goto(`${daemon.base}/bookmarks`);
    await expect(page.locator('.history-basic-row')).toHaveCount(1);
    await expect(page.getByRole('heading', { name: 'Flagged dictations' })).toBeVisible();
    expect(requests.at(-1)).toBe('mode=dictation&bookmarked=true');
    await expect(count(page)).toHaveText('1–1 of 1 sessions');
  });

  test('a copy button tells Kivo before it copies, and copies even when Kivo does not answer', async ({ page, daemon, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    // What happens, in order: the daemon hears of the copy (so that the
    // restore after a private paste never puts an older item over it), then
    // the browser writes the clipboard.
    const order: string[] = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/api/clipboard/copying') order.push(`told ${request.method()}`);
    });
    page.on('response', (response) => {
      if (new URL(response.url()).pathname === '/api/clipboard/copying') order.push(`answered ${response.status()}`);
    });
    await page.exposeFunction('noteClipboardWrite', (text: string) => order.push(`copied ${text}`));
    await page.addInitScript(() => {
      const write = navigator.clipboard.writeText.bind(navigator.clipboard);
      navigator.clipboard.writeText = async (text: string) => {
        await (window as unknown as { noteClipboardWrite: (t: string) => Promise<void> }).noteClipboardWrite(text);
        return write(text);
      };
    });
    await page.goto(`${daemon.base}/history`);
    const first = page.locator('.history-basic-row').first();
    await expect(first).toContainText('Dictation h02');
    await first.getByRole('button', { name: 'Copy original' }).click();
    await expect(page.locator('.toast')).toHaveText('Dictation copied');
    expect(order).toEqual(['told POST', 'answered 200', 'copied Dictation h02']);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('Dictation h02');

    order.length = 0;
    await page.route('**/api/clipboard/copying', (route) => route.abort());
    await page.locator('.history-basic-row').nth(1).getByRole('button', { name: 'Copy original' }).click();
    await expect(page.locator('.toast').last()).toHaveText('Dictation copied');
    expect(order).toEqual(['told POST', 'copied Dictation h01']);
  });
});

test.describe('a link to one session in basic mode', () => {
  test('opens that session, a voice action too, and Close leaves the dictations list', async ({ page, daemon }) => {
    daemon.seed({
      records: {
        sessions: [
          { id: 'spoken-1', raw_text: 'a dictation' },
          { id: 'action-1', mode: 'execution', raw_text: 'open my files' },
        ],
      },
    });
    await page.goto(`${daemon.base}/history?session=action-1`);
    const inspector = page.locator('#history-inspector');
    await expect(inspector).toBeVisible();
    await expect(inspector).toContainText('open my files');
    expect(new URLSearchParams(query(page)).get('session')).toBe('action-1');
    await expect(page.locator('.history-basic-row')).toHaveCount(1);

    await inspector.getByRole('button', { name: 'Close' }).click();
    await expect(inspector).toHaveCount(0);
    expect(query(page)).toBe('?mode=dictation');
  });
});

test.describe('a link to one session in a small window', () => {
  test.use({ seed: { sessions: sessions(12) } });

  for (const mode of ['basic', 'advanced']) {
    test(`brings its inspector into view and the focus to it in ${mode} mode; Close gives the focus back to the list`, async ({ page, daemon }) => {
      await page.setViewportSize({ width: 800, height: 600 });
      await page.addInitScript((stored) => localStorage.setItem('kivo-ui-mode', stored), mode);
      await page.goto(`${daemon.base}/history?session=h03`);
      const heading = inspectorTitle(page);
      await expect(heading).toHaveText(/^Dictation · /);
      await expect(heading).toBeInViewport();
      // Below the list, which still starts the page.
      const [list, inspector] = await Promise.all(
        ['#history-list', '#history-inspector'].map((selector) => page.locator(selector).evaluate((e) => e.getBoundingClientRect().top)),
      );
      expect(inspector).toBeGreaterThan(list);
      // The next Tab goes on from the session, not from the page start.
      await expect(heading).toBeFocused();
      await page.keyboard.press('Tab');
      await expect(page.getByRole('button', { name: 'Copy link' })).toBeFocused();

      // Close: back to the session's row, in basic mode (rows without
      // buttons) to the list.
      await page.getByRole('button', { name: 'Close' }).click();
      await expect(page.locator('#history-inspector')).toHaveCount(0);
      const back = page.locator(mode === 'advanced' ? '[data-session="h03"]' : '#history-list');
      await expect(back).toBeFocused();
      await expect(back).toBeInViewport();
    });
  }
});

test.describe('text of any length and direction', () => {
  test('an unbroken string wraps, and right-to-left transcripts run right to left', async ({ page, daemon }) => {
    const long = 'x'.repeat(620);
    const hebrew = 'שלום עולם, מה שלומך?';
    daemon.seed({
      records: {
        sessions: [
          { id: 'long-1', raw_text: long, corrected_text: long },
          { id: 'hebrew-1', raw_text: hebrew, corrected_text: hebrew },
        ],
      },
    });
    const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    const direction = (selector: string) => page.locator(selector).first().evaluate((el) => getComputedStyle(el).direction);
    for (const width of [600, 1280]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(`${daemon.base}/history?session=long-1`);
      await expect(page.locator('.history-basic-row')).toHaveCount(2);
      await expect(page.locator('#history-inspector .transcript').first()).toHaveText(long);
      expect(await overflow(), `${width} px`).toBeLessThanOrEqual(0);
    }
    expect(await direction('.history-basic-row:has-text("שלום") .history-text')).toBe('rtl');
    expect(await direction('.history-basic-row:has-text("xxx") .history-text')).toBe('ltr');
    await page.goto(`${daemon.base}/history?session=hebrew-1`);
    await expect(page.locator('#history-inspector .transcript').first()).toHaveText(hebrew);
    expect(await direction('#history-inspector .transcript')).toBe('rtl');

    await advanced(page);
    await page.goto(`${daemon.base}/history`);
    await expect(rows(page)).toHaveCount(2);
    expect(await overflow()).toBeLessThanOrEqual(0);
    expect(await direction('[data-session="hebrew-1"] .history-preview')).toBe('rtl');
  });
});

test.describe('an empty history', () => {
  test('shows 0 as first, last and total', async ({ page, daemon }) => {
    await advanced(page);
    await page.goto(`${daemon.base}/history`);
    await expect(page.getByText('No sessions match these filters.')).toBeVisible();
    await expect(count(page)).toHaveText('0–0 of 0 sessions');
    await expect(page.getByRole('button', { name: '← Newer' })).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Older →' })).toBeDisabled();
  });
});

test.describe('sixty sessions', () => {
  test.use({ seed: { sessions: sessions(60, (i) => i % 20 === 0) } });

  test('paging, the open session and the filters live in the URL', async ({ page, daemon, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await advanced(page);
    await page.goto(`${daemon.base}/history`);
    await expect(rows(page)).toHaveCount(50);
    await expect(count(page)).toHaveText('1–50 of 60 sessions');
    await expect(page.getByRole('button', { name: '← Newer' })).toBeDisabled();

    await page.getByRole('button', { name: 'Older →' }).click();
    await expect(count(page)).toHaveText('51–60 of 60 sessions');
    expect(query(page)).toMatch(/^\?cursor=/);
    await rows(page).filter({ hasText: 'Dictation h05' }).click();
    await expect(inspectorTitle(page)).toHaveText(/^Dictation · /);
    await expect(page.locator('[data-session="h05"]')).toHaveAttribute('aria-pressed', 'true');
    expect(query(page)).toMatch(/^\?cursor=[^&]+&session=h05$/);

    // A reload and the history's back and forward show the same view.
    await page.reload();
    await expect(count(page)).toHaveText('51–60 of 60 sessions');
    await expect(page.locator('#history-inspector .transcript').first()).toHaveText('Dictation h05');
    await page.goBack();
    await expect(page.locator('#history-inspector')).toHaveCount(0);
    await expect(count(page)).toHaveText('51–60 of 60 sessions');
    await page.goForward();
    await expect(page.locator('#history-inspector .transcript').first()).toHaveText('Dictation h05');

    // "Copy link" opened in a new page shows the same inspector.
    await page.getByRole('button', { name: 'Copy link' }).click();
    await expect(page.locator('.toast')).toHaveText('Session link copied');
    const link = await page.evaluate(() => navigator.clipboard.readText());
    expect(link).toBe(page.url());
    const other = await context.newPage();
    await other.goto(link);
    await expect(other.locator('#history-inspector h2')).toHaveText((await inspectorTitle(page).textContent())!);
    await expect(other.locator('#history-inspector .transcript').first()).toHaveText('Dictation h05');
    await other.close();

    // The second page's previous cursor is empty: "← Newer" leads to the first page.
    await page.getByRole('button', { name: '← Newer' }).click();
    await expect(count(page)).toHaveText('1–50 of 60 sessions');
    expect(query(page)).toBe('');

    // A filter pushes its own URL; back returns to the list before it.
    await page.getByRole('combobox', { name: 'Outcome' }).selectOption('Held');
    await expect(page.getByText('No sessions match these filters.')).toBeVisible();
    expect(query(page)).toBe('?outcome=held');
    await page.goBack();
    await expect(count(page)).toHaveText('1–50 of 60 sessions');
    await expect(page.getByRole('combobox', { name: 'Outcome' })).toHaveValue('');
  });

  test('a window opening on the list draws every row with its date, and a page coming back keeps its scroll', async ({ page, daemon }) => {
    await page.goto(`${daemon.base}/history`);
    const list = page.locator('#history-list');
    await expect(page.locator('.history-basic-row')).toHaveCount(50);
    // Each row's date line, as the browser's locale writes its time.
    const expected = await page.evaluate(async () => {
      const reply = await (await fetch('/api/history?mode=dictation')).json();
      return reply.items.map((item: { created_at: string }) => new Date(item.created_at).toLocaleString());
    });
    expect(expected).toHaveLength(50);
    await expect(page.locator('.history-basic-row .history-meta')).toHaveText(expected);

    // Each page of the list keeps its own scroll position.
    const scrollTop = () => list.evaluate((element) => element.scrollTop);
    await page.getByRole('button', { name: 'Older →' }).click();
    await expect(count(page)).toHaveText('51–60 of 60 sessions');
    const scrolled = await list.evaluate((element) => {
      element.scrollTop = 300;
      return element.scrollTop;
    });
    expect(scrolled).toBeGreaterThan(0);
    await page.getByRole('button', { name: '← Newer' }).click();
    await expect(count(page)).toHaveText('1–50 of 60 sessions');
    await expect.poll(scrollTop).toBe(0);
    await page.getByRole('button', { name: 'Older →' }).click();
    await expect(count(page)).toHaveText('51–60 of 60 sessions');
    await expect.poll(scrollTop).toBe(scrolled);
  });

  test('typing a search sends one request; seven queries later the first is fetched again', async ({ page, daemon }) => {
    await advanced(page);
    const requests = listRequests(page);
    await page.clock.install();
    await page.goto(`${daemon.base}/history`);
    await expect(rows(page)).toHaveCount(50);
    // A little ahead: the page's clock runs on while this is sent.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
    const search = page.getByRole('searchbox', { name: 'Search history' });
    await search.pressSequentially('h0');
    await page.clock.runFor(299);
    expect(requests).toEqual(['']);
    await page.clock.runFor(1);
    await expect(rows(page)).toHaveCount(10);
    expect(requests).toEqual(['', 'q=h0']);
    await expect(count(page)).toHaveText('1–10 of 10 sessions');

    // Six more queries: the first list ("") leaves the cache of six.
    for (const q of ['h1', 'h2', 'h3', 'h4', 'h5']) {
      await search.fill(q);
      await search.press('Enter');
      await expect.poll(() => requests.at(-1)).toBe(`q=${q}`);
      await expect(count(page)).toHaveText('1–10 of 10 sessions');
    }
    expect(requests).toHaveLength(7);
    // "h5" is cached: back to it sends nothing; "" is fetched again.
    await search.fill('h5');
    await search.press('Enter');
    await expect(count(page)).toHaveText('1–10 of 10 sessions');
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await expect(count(page)).toHaveText('1–50 of 60 sessions');
    expect(requests).toEqual(['', 'q=h0', 'q=h1', 'q=h2', 'q=h3', 'q=h4', 'q=h5', '']);
  });
});

test.describe('flags', () => {
  test.use({ seed: { sessions: sessions(4, (i) => i < 3) } });

  test('unflagging on the flagged page removes the row; flagging toasts', async ({ page, daemon }) => {
    await advanced(page);
    await page.goto(`${daemon.base}/bookmarks`);
    await expect(count(page)).toHaveText('1–3 of 3 sessions');
    await expect(page.locator('#performance-panel')).toHaveCount(0);
    await page.locator('[data-session="h01"]').click();
    await page.getByRole('button', { name: 'Unflag' }).click();
    await expect(page.locator('.toast')).toHaveText('Dictation unflagged');
    await expect(page.locator('[data-session="h01"]')).toHaveCount(0);
    await expect(count(page)).toHaveText('1–2 of 2 sessions');

    await page.getByRole('link', { name: 'All' }).click();
    await expect(page).toHaveURL(/\/history$/);
    await page.locator('[data-session="h03"]').click();
    const flag = page.getByRole('button', { name: 'Flag', exact: true });
    await expect(flag).toHaveAttribute('aria-pressed', 'false');
    await flag.click();
    await expect(page.locator('.toast')).toHaveText('Dictation flagged');
    await expect(page.getByRole('button', { name: 'Unflag' })).toHaveAttribute('aria-pressed', 'true');
    await expect(page.locator('[data-session="h03"] .history-flag')).toHaveText('Flagged');
    // The flagged page remembers where it was and now lists three again.
    await page.getByRole('link', { name: 'Flagged' }).click();
    await expect(count(page)).toHaveText('1–3 of 3 sessions');
  });
});

test.describe('new activity', () => {
  test.use({ seed: { sessions: sessions(2) } });

  test('a finished session elsewhere offers a refresh; a recording never does', async ({ page, daemon }) => {
    // The status the page polls, with the phase and session the test sets.
    let status: Record<string, unknown> = {};
    await page.route('**/api/status', (route) => route.fulfill({ json: { version: 'test', keys: { soniox: true, cerebras: true }, ...status } }));
    status = { phase: 'idle', session_id: 'h01' };
    const requests = listRequests(page);
    await page.goto(`${daemon.base}/history`);
    await expect(page.locator('.history-basic-row')).toHaveCount(2);
    const polled = async () => {
      const seen = page.waitForRequest('**/api/status');
      await seen;
      await page.waitForRequest('**/api/status');
    };
    // The page has seen h01 finish before anything else happens.
    await polled();
    status = { phase: 'recording', session_id: 'h02' };
    await polled();
    await expect(page.getByRole('button', { name: 'New activity · refresh history' })).toHaveCount(0);
    status = { phase: 'idle', session_id: 'h02' };
    await expect(page.getByRole('button', { name: 'New activity · refresh history' })).toBeVisible();
    const before = requests.length;
    await page.getByRole('button', { name: 'New activity · refresh history' }).click();
    await expect(page.getByRole('button', { name: 'New activity · refresh history' })).toHaveCount(0);
    expect(requests.length).toBe(before + 1);
    // The list loaded under h02 stays quiet while h02 remains the latest.
    await polled();
    await expect(page.getByRole('button', { name: 'New activity · refresh history' })).toHaveCount(0);
  });
});

test.describe('a replay', () => {
  test.use({ seed: { sessions: sessions(1) } });

  test('that finishes while the history is shown brings the refresh button', async ({ page, daemon }) => {
    await page.goto(`${daemon.base}/history`);
    await expect(page.locator('.history-basic-row')).toHaveCount(1);
    await page.waitForRequest('**/api/status');
    // Without a Soniox key the replay ends at once as a stored error.
    const run = spawnSync(process.env.KIVO_BIN!, ['replay', silentWav(daemon.root)], { env: daemon.env, encoding: 'utf8' });
    expect(run.status, run.stderr).toBe(0);
    await page.getByRole('button', { name: 'New activity · refresh history' }).click();
    await expect(page.locator('.history-basic-row')).toHaveCount(2);
  });
});

const decision = (reason: string) => ({
  rule_version: 1,
  threshold: 0.8,
  skipped: false,
  reason,
  text_token_count: 2,
  minimum_confidence: 0.5,
  hint_word_count: 0,
  uncertain_word_count: 1,
});

test.describe('the inspector', () => {
  test('shows the difference, token confidence, the plan, the raw observations and the audio', async ({ page, daemon, context }) => {
    daemon.seed({
      records: {
        sessions: [
          {
            id: 'soniox-1',
            raw_text: 'Hello world',
            corrected_text: 'Hello, world!',
            correction_decision: decision('tokens_below_threshold'),
            stt_metadata: {
              provider: 'soniox',
              responses: [
                {
                  tokens: [
                    { text: 'Hello', confidence: 0.95, is_final: true },
                    { text: ',', confidence: 0.4, is_final: true },
                    { text: ' world', confidence: 0.7, is_final: true },
                    { text: '<end>', confidence: 1, is_final: true },
                  ],
                },
              ],
            },
            wav: silentWav(daemon.root),
          },
          {
            id: 'eleven-1',
            raw_text: 'Hi there',
            correction_decision: decision('token_at_threshold'),
            settings: { stt_backend: 'elevenlabs' },
            stt_metadata: { provider: 'elevenlabs', words: [{ text: 'Hi', logprob: -0.1, start: 0, end: 0.3 }, { text: 'there', logprob: 0.5 }] },
          },
          {
            id: 'action-1',
            mode: 'execution',
            raw_text: 'open my files',
            execution_plan: { summary: 'Open the file manager', calls: [{ name: 'open_app', arguments: { app: 'files' } }, { name: 'type_text', arguments: null }] },
            execution_result: { outcomes: [{ status: 'completed', ok: true, exit_code: 0 }] },
          },
        ],
      },
    });
    await advanced(page);
    await page.goto(`${daemon.base}/history?session=soniox-1`);
    const inspector = page.locator('#history-inspector');

    // Hello world → Hello, world!: four pieces, two of them added.
    const pieces = inspector.getByRole('group', { name: 'Inline transcript changes' }).locator('> *');
    await expect(pieces).toHaveCount(4);
    await expect(pieces).toHaveText(['Hello', ',', ' world', '!']);
    await expect(inspector.getByRole('group', { name: /^Added text: / })).toHaveCount(2);
    await expect(inspector.getByRole('group', { name: 'Added text: ,' })).toBeVisible();
    await expect(inspector.getByText('Removed text is crossed out; added text is underlined.')).toBeVisible();

    await expect(inspector.getByText('Correction ran · threshold > 80%', { exact: true })).toBeVisible();
    for (const token of ['"<end>"', '","']) {
      await expect(inspector.getByRole('listitem', { name: new RegExp(`^${token}: `) })).toHaveAttribute('title', 'Excluded from threshold');
    }
    await expect(inspector.getByRole('listitem', { name: /^"Hello": 95%/ })).toHaveClass(/tone-success/);
    await expect(inspector.getByRole('listitem', { name: /^" world": 70%/ })).toHaveClass(/tone-warning/);
    await expect(inspector.getByText('STT backend soniox')).toBeVisible();
    await expect(inspector.getByText('STT model stt-rt-v5')).toBeVisible();

    // Collapsed sections hold nothing until opened.
    await expect(inspector.locator('pre.json')).toHaveCount(0);
    await inspector.getByText('Full stored session record').click();
    await expect(inspector.locator('pre.json')).toContainText('"id": "soniox-1"');

    // Raw observations: copied, refused, exported.
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await inspector.getByRole('button', { name: 'Copy raw JSON' }).click();
    await expect(page.locator('.toast')).toHaveText('Provider observations copied');
    const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
    expect(copied.provider).toBe('soniox');
    expect(copied.responses[0].tokens).toHaveLength(4);
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    });
    await inspector.getByRole('button', { name: 'Copy raw JSON' }).click();
    await expect(page.locator('.toast')).toHaveText('Clipboard access was unavailable');
    const [download] = await Promise.all([page.waitForEvent('download'), inspector.getByRole('button', { name: 'Export raw JSON' }).click()]);
    expect(download.suggestedFilename()).toBe('kivo-soniox-1-provider-observations.json');
    const exported = readFileSync((await download.path())!, 'utf8');
    expect(exported.endsWith('}\n')).toBe(true);
    expect(JSON.parse(exported)).toEqual(copied);

    // The retained recording opens in a new window as audio/wav.
    const [popup] = await Promise.all([page.waitForEvent('popup'), inspector.getByRole('link', { name: 'Play retained audio' }).click()]);
    await popup.waitForLoadState();
    expect(await popup.evaluate(() => document.contentType)).toBe('audio/wav');
    await popup.close();

    // ElevenLabs: exp(logprob) as the percentage; a positive logprob is invalid.
    await page.locator('[data-session="eleven-1"]').click();
    await expect(inspector.getByText('Correction ran · threshold > 80% · token at threshold', { exact: true })).toBeVisible();
    await expect(inspector.getByRole('listitem', { name: /^"Hi": 90\.483742%/ })).toContainText('90.483742%');
    const there = inspector.getByRole('listitem', { name: /^"there": unavailable/ });
    await expect(there).toContainText('Unavailable');
    await expect(there).toHaveAttribute('title', /^Missing or invalid score · \?–\? s · logprob: 0\.5$/);
    await expect(inspector.getByText('Corrected text is unavailable; all raw transcript text is shown as removed.')).toBeVisible();
    await expect(inspector.getByRole('group', { name: 'Removed text: Hi there' })).toBeVisible();
    await expect(inspector.getByText('STT model scribe_v2_realtime')).toBeVisible();
    await expect(inspector.getByRole('link', { name: 'Play retained audio' })).toHaveCount(0);

    // A voice action: its plan and results instead of the corrected text and diff.
    await page.locator('[data-session="action-1"]').click();
    await expect(inspectorTitle(page)).toHaveText(/^Execution · /);
    await expect(inspector.getByText('Open the file manager')).toBeVisible();
    await expect(inspector.getByText('1. open_app')).toBeVisible();
    await expect(inspector.getByText('Execution result: completed · exit 0')).toBeVisible();
    await expect(inspector.getByText('2. type_text')).toBeVisible();
    await expect(inspector.getByText('No result recorded for this step.')).toBeVisible();
    await expect(inspector.getByText('Raw → corrected diff')).toHaveCount(0);
    await inspector.getByText('Arguments').click();
    await expect(inspector.locator('pre.json')).toContainText('"app": "files"');
    expect(await axeViolations(page)).toEqual([]);
  });
});

test.describe('performance', () => {
  const row = (over: Record<string, unknown>) => ({
    stt_backend: 'soniox',
    stt_model: 'stt-rt-v5',
    llm_model: 'gpt-oss-120b',
    correction_reasoning: 'low',
    capture_mode: 'warm',
    outcome: 'output_attempted',
    ...over,
  });
  test.use({
    seed: {
      records: {
        performance: [
          ...[300, 100, 400, 200].map((ms) => row({ stop_to_output_ms: ms, stt_ms: ms })),
          row({ capture_mode: 'cold', outcome: 'failed', stop_to_output_ms: null }),
        ],
      },
    },
  });

  test('groups rows, shows nearest-rank percentiles, exports them, and retries a failed load', async ({ page, daemon }) => {
    await advanced(page);
    let fail = true;
    await page.route('**/api/performance', async (route) => {
      if (fail) {
        fail = false;
        await route.fulfill({ status: 500, json: { error: 'Could not load performance history' } });
      } else {
        await route.continue();
      }
    });
    await page.goto(`${daemon.base}/history`);
    const panel = page.locator('#performance-panel');
    await page.locator('#performance-title').click();
    await expect(panel.getByRole('status')).toHaveText('Statistics unavailable: Could not load performance history');
    await page.locator('#performance-title').click();
    await expect(panel.getByRole('status')).toHaveCount(0);
    await page.locator('#performance-title').click();
    await expect(panel.getByRole('status')).toHaveText(/^5 recorded sessions · .+ to .+$/);

    const table = panel.getByRole('region', { name: 'Performance by configuration' });
    const header = await table.locator('thead th').allTextContents();
    const cells = async (i: number) => {
      const values = await table.locator('tbody tr').nth(i).locator('td').allTextContents();
      return Object.fromEntries(header.map((h, j) => [h, values[j]]));
    };
    // Newest first: the cold row opens the first group.
    await expect(table.locator('tbody tr')).toHaveCount(2);
    expect(await cells(1)).toMatchObject({
      'Output / total': '4 / 4',
      'Stop→output p50': '200 ms',
      'Stop→output p95': '400 ms',
      'STT p50': '200 ms',
      'Paste p50': '—',
    });
    expect((await cells(1))['Backend / STT / correction / reasoning']).toBe('soniox / stt-rt-v5 / gpt-oss-120b · low');
    const cold = await cells(0);
    expect(cold['Output / total']).toBe('0 / 1');
    for (const [label, value] of Object.entries(cold)) if (/p50|p95/.test(label)) expect(value, label).toBe('—');

    const [download] = await Promise.all([page.waitForEvent('download'), panel.getByRole('button', { name: 'Export loaded statistics' }).click()]);
    expect(download.suggestedFilename()).toBe('kivo-performance.jsonl');
    const text = readFileSync((await download.path())!, 'utf8');
    expect(text.endsWith('\n')).toBe(true);
    const lines = text.trimEnd().split('\n').map((l) => JSON.parse(l));
    expect(lines).toHaveLength(5);
    expect(lines.map((l) => l.stop_to_output_ms)).toEqual([null, 200, 400, 100, 300]);

    await panel.getByText('Step timings · latest 50 sessions').click();
    await expect(panel.getByRole('region', { name: 'Step timings' }).locator('tbody tr')).toHaveCount(5);
    expect(await axeViolations(page)).toEqual([]);
  });
});

test.describe('accessibility', () => {
  test.use({ seed: { sessions: sessions(3, (i) => i === 0) } });

  test('the list is busy while loading, rows are pressed buttons, axe finds nothing', async ({ page, daemon }) => {
    await advanced(page);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route((url) => url.pathname === '/api/history', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${daemon.base}/history`);
    const list = page.getByRole('region', { name: 'Sessions' });
    await expect(list).toHaveAttribute('aria-busy', 'true');
    await expect(list).toContainText('Loading history…');
    release();
    await expect(list).toHaveAttribute('aria-busy', 'false');
    await expect(list.getByRole('button')).toHaveCount(3);
    await list.getByRole('button').first().click();
    await expect(list.getByRole('button', { pressed: true })).toHaveCount(1);
    await expect(page.locator('#history-inspector .transcript').first()).toBeVisible();
    expect(await axeViolations(page)).toEqual([]);
    await page.goto(`${daemon.base}/bookmarks`);
    await expect(list.getByRole('button')).toHaveCount(1);
    expect(await axeViolations(page)).toEqual([]);
  });
});

test.describe('sessions another program left unreadable', () => {
  test.use({ seed: { sessions: sessions(5) } });

  test('the count says what is shown, and an unreadable session\'s link says so without a Retry that cannot help', async ({ page, daemon }) => {
    const file = `${daemon.data}/kivo/history.sqlite3`;
    const run = spawnSync('sqlite3', ['-cmd', '.timeout 5000', file, "UPDATE sessions SET label='{not json' WHERE id IN ('h01','h03')"], { encoding: 'utf8' });
    expect(run.status, run.stderr).toBe(0);

    await page.goto(`${daemon.base}/history`);
    await expect(page.locator('.history-basic-row')).toHaveCount(3);
    await expect(page.locator('.history-unreadable')).toHaveCount(2);
    await expect(count(page)).toHaveText('1–5 of 5 sessions (3 shown, 2 could not be read)');
    await expect(page.getByRole('button', { name: 'Older →' })).toBeDisabled();

    // A link to one of them: the daemon's sentence, final.
    const details: number[] = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/api/history/h01') details.push(r.status());
    });
    await page.goto(`${daemon.base}/history?session=h01`);
    const inspector = page.locator('#history-inspector');
    await expect(inspector.getByRole('alert')).toHaveText(/Session h01 could not be read \(.+\)$/);
    await expect(inspector.getByRole('button', { name: 'Retry' })).toHaveCount(0);
    expect(details).toHaveLength(1);
    expect(details[0]).toBeGreaterThanOrEqual(400);
    await expect(inspector.getByRole('button', { name: 'Close' })).toBeEnabled();
    expect(await axeViolations(page)).toEqual([]);
  });

  test('a session detail the daemon failed on for the moment keeps its Retry', async ({ page, daemon }) => {
    let fail = true;
    await page.route(
      (url) => url.pathname === '/api/history/h02',
      async (route) => {
        if (fail) await route.fulfill({ status: 503, json: { error: 'History is locked by another program' } });
        else await route.continue();
      },
    );
    await page.goto(`${daemon.base}/history?session=h02`);
    const inspector = page.locator('#history-inspector');
    await expect(inspector.getByRole('alert')).toHaveText('History is locked by another program');
    fail = false;
    await inspector.getByRole('button', { name: 'Retry' }).click();
    await expect(inspector.getByRole('alert')).toHaveCount(0);
    await expect(inspector.getByRole('heading', { level: 2 })).not.toHaveText('Session details');
  });
});
