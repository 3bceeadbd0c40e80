// The correction review page's pure rules as tables, without a browser.
import { expect, test } from '@playwright/test';
import {
  applyState,
  approveLabel,
  canApprove,
  canCancel,
  canSend,
  initialPage,
  previousLine,
  spelling,
  titleOf,
  type PageState,
  type ReviewState,
} from '../src/review/logic';

const review = (over: Partial<ReviewState> = {}): ReviewState => ({
  id: 'r1',
  revision: 2,
  busy: false,
  raw_text: 'new yolk',
  corrected_text: 'New Yolk',
  entries: [{ term: 'New York' }],
  messages: [{ role: 'assistant', content: 'Which words?' }],
  error: null,
  ...over,
});

const page = (over: Partial<PageState> = {}): PageState => ({ ...initialPage(), ...over });

test('applying a state', () => {
  const cases: { name: string; before: PageState; state: ReviewState | null; expect: Partial<PageState>; scroll: boolean }[] = [
    {
      name: 'a first state: shown, its target, its key, scrolled',
      before: page(),
      state: review(),
      expect: { status: 'Ready', target: { id: 'r1', revision: 2 }, lastKey: 'r1:2', error: '' },
      scroll: true,
    },
    {
      name: 'the same revision again: not scrolled',
      before: page({ lastKey: 'r1:2' }),
      state: review(),
      expect: { lastKey: 'r1:2' },
      scroll: false,
    },
    {
      name: 'busy: thinking',
      before: page(),
      state: review({ busy: true, revision: 3 }),
      expect: { status: 'Thinking…', lastKey: 'r1:3' },
      scroll: true,
    },
    {
      name: 'while an action runs the target stays',
      before: page({ running: 'message', target: { id: 'r1', revision: 2 } }),
      state: review({ revision: 4 }),
      expect: { target: { id: 'r1', revision: 2 } },
      scroll: true,
    },
    {
      name: "the page's error of this state wins over the state's",
      before: page({ lastKey: 'r1:2', record: { message: 'review request failed', key: 'r1:2' } }),
      state: review({ error: 'The review request failed. Please try again.' }),
      expect: { error: 'review request failed', record: { message: 'review request failed', key: 'r1:2' } },
      scroll: false,
    },
    {
      name: "an error of another state is dropped; the state's own shows",
      before: page({ record: { message: 'review request failed', key: 'r1:2' } }),
      state: review({ revision: 4, error: 'The review request failed. Please try again.' }),
      expect: { error: 'The review request failed. Please try again.', record: null },
      scroll: true,
    },
    {
      name: 'none: ready, the title without an id, the error kept',
      before: page({ status: 'Thinking…', record: { message: 'review is no longer active', key: 'r1:2' } }),
      state: null,
      expect: { shown: null, status: 'Ready', error: 'review is no longer active' },
      scroll: false,
    },
  ];
  for (const c of cases) {
    const applied = applyState(c.before, c.state);
    expect(applied.page, c.name).toMatchObject({ shown: c.state, ...c.expect });
    expect(applied.scroll, c.name).toBe(c.scroll);
  }
  expect(titleOf(review({ id: '0b5e6c9a-2f4d-4e8b-9a1c-3d2e1f0a9b8c' }))).toBe(
    'Kivo · Correction review · 0b5e6c9a-2f4d-4e8b-9a1c-3d2e1f0a9b8c',
  );
  expect(titleOf(null)).toBe('Kivo · Correction review');
});

test('which actions the page allows', () => {
  const shown = review();
  const cases: { name: string; page: PageState; field: string; send: boolean; approve: boolean; cancel: boolean }[] = [
    { name: 'idle, empty field', page: page({ shown }), field: '', send: false, approve: true, cancel: true },
    { name: 'idle, only blanks', page: page({ shown }), field: ' \n ', send: false, approve: true, cancel: true },
    { name: 'idle, text', page: page({ shown }), field: 'It is a city', send: true, approve: false, cancel: true },
    { name: 'model thinking', page: page({ shown: review({ busy: true }) }), field: 'x', send: false, approve: false, cancel: true },
    { name: 'message on its way', page: page({ shown, running: 'message' }), field: '', send: false, approve: false, cancel: true },
    { name: 'approving', page: page({ shown, running: 'approve' }), field: '', send: false, approve: false, cancel: false },
    { name: 'closing', page: page({ shown, running: 'close' }), field: 'x', send: false, approve: false, cancel: false },
    { name: 'nothing proposed', page: page({ shown: review({ entries: [] }) }), field: '', send: false, approve: false, cancel: true },
    { name: 'no review', page: page(), field: 'x', send: false, approve: false, cancel: false },
  ];
  for (const c of cases) {
    expect([canSend(c.page, c.field), canApprove(c.page, c.field), canCancel(c.page)], c.name).toEqual([c.send, c.approve, c.cancel]);
  }
});

test('the approve label counts the entries', () => {
  const cases: [number, string][] = [
    [0, 'Accept & save'],
    [1, 'Accept & save 1 entry'],
    [2, 'Accept & save 2 entries'],
    [11, 'Accept & save 11 entries'],
  ];
  for (const [n, label] of cases) expect(approveLabel(n)).toBe(label);
});

test('the spelling line and the previous entry', () => {
  const cases: [string, string][] = [
    ['New York', 'N · e · w · [space] · Y · o · r · k'],
    ['Kivo', 'K · i · v · o'],
    ['a  b', 'a · [space] · [space] · b'],
    // A letter with its combining mark, and a character outside the BMP, are one each.
    ['Zoe\u0308', 'Z · o · e\u0308'],
    ['x😀', 'x · 😀'],
    ['', ''],
  ];
  for (const [term, line] of cases) expect(spelling(term), term).toBe(line);

  expect(previousLine({ term: 'Acme', description: 'a company', status: 'accepted' })).toBe('Previously: Acme — a company (accepted)');
  expect(previousLine({ term: 'Acme', description: '', status: 'pending' })).toBe('Previously: Acme (pending)');
});
