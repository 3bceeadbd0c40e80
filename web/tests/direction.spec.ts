// Fields that hold the user's own text take the direction of what is typed
// into them: Hebrew runs right to left, with its question mark at the left
// end, and English in the same field left to right again.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { test, expect, type Daemon } from './fixtures';

const HEBREW = 'האם זה עובד?';
const ENGLISH = 'Does it work?';

// A state for the page's own poll, as the daemon would answer it.
async function answer(page: Page, path: string, json: unknown): Promise<void> {
  await page.route((url) => url.pathname === path, (route) => route.fulfill({ json }));
}

interface PageCase {
  path: string;
  prepare?(page: Page, daemon: Daemon): Promise<void>;
  // What brings the fields into view once the page is shown.
  open?(page: Page): Promise<void>;
  fields: [string, (page: Page) => Locator][];
}

const pages: PageCase[] = [
  {
    path: '/composer',
    prepare: (page) =>
      answer(page, '/api/composer', {
        id: 'draft-1',
        revision: 1,
        draft: '',
        target_app: 'Zentmail',
        busy: false,
        error: null,
        correction_enabled: false,
      }),
    fields: [['composer draft', (page) => page.getByLabel('Message text')]],
  },
  {
    path: '/execution',
    open: (page) => page.getByText('Installed Custom Tools').click(),
    fields: [['note-capture instructions', (page) => page.getByLabel('capture_note · included tool')]],
  },
  { path: '/feedback', fields: [['feedback message', (page) => page.getByLabel('Your message')]] },
  {
    path: '/correction',
    prepare: (page) =>
      answer(page, '/api/review', { id: 'r1', revision: 1, busy: false, raw_text: 'kivo', corrected_text: 'Kivo', entries: [], messages: [] }),
    fields: [['review reply', (page) => page.getByRole('textbox', { name: 'Explain the mistake' })]],
  },
  {
    path: '/action-conversation',
    prepare: (page) =>
      answer(page, '/api/action-conversation', {
        conversation: { busy: false, id: 'c1', messages: [{ role: 'assistant', content: 'Which file?' }] },
      }),
    fields: [['discussion reply', (page) => page.getByLabel('Your reply')]],
  },
  {
    path: '/dictionary',
    prepare: async (_page, daemon) => {
      mkdirSync(join(daemon.data, 'kivo'), { recursive: true, mode: 0o700 });
      const entry = {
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
      writeFileSync(join(daemon.data, 'kivo', 'auto-dictionary.json'), JSON.stringify({ entries: [entry] }), { mode: 0o600 });
    },
    fields: [
      ['dictionary term', (page) => page.getByLabel('Term for Kivo')],
      ['dictionary description', (page) => page.getByLabel('Description for Kivo')],
      ['new term', (page) => page.locator('#new-term')],
      ['new description', (page) => page.locator('#new-description')],
      // Last: Hebrew in it leaves no row to show.
      ['dictionary search', (page) => page.getByRole('searchbox', { name: 'Search dictionary' })],
    ],
  },
  {
    path: '/history',
    prepare: async (page) => {
      await page.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    },
    fields: [['history search', (page) => page.getByRole('searchbox', { name: 'Search history' })]],
  },
  {
    // The settings page with everything shown.
    path: '/prompt',
    open: async (page) => {
      await page.getByRole('combobox', { name: 'Mode' }).selectOption('With correction');
    },
    fields: [['correction command', (page) => page.getByLabel('Correction command')]],
  },
];

const direction = (field: Locator) =>
  field.evaluate((el) => ({ rtl: el.matches(':dir(rtl)'), computed: getComputedStyle(el).direction }));

for (const { path, prepare, open, fields } of pages) {
  test(`${path}: the user's text runs in its own direction`, async ({ page, daemon }) => {
    await prepare?.(page, daemon);
    await page.goto(`${daemon.base}${path}`);
    await open?.(page);
    for (const [name, locate] of fields) {
      const field = locate(page);
      await expect(field, name).toBeEditable();
      const before = await field.inputValue();
      await field.fill(HEBREW);
      expect(await direction(field), name).toEqual({ rtl: true, computed: 'rtl' });
      await field.fill(ENGLISH);
      expect(await direction(field), name).toEqual({ rtl: false, computed: 'ltr' });
      // Left as found, so leaving the row saves nothing.
      await field.fill(before);
    }
  });
}

test.describe('setup', () => {
  test.use({ seed: { settings: { onboarding_step: 2, onboarding_completed: false }, shortcuts: { dictation: 'SUPER + D', execution: 'SUPER + R' } } });

  test('the practice dictation runs in its own direction', async ({ page, daemon }) => {
    await page.goto(`${daemon.base}/onboarding`);
    const field = page.getByLabel('Your first dictation');
    await field.fill(HEBREW);
    expect(await direction(field)).toEqual({ rtl: true, computed: 'rtl' });
  });
});
