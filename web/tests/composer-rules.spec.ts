// The composer page's pure rules as tables, without a browser: applying a
// state from the daemon, a save's reply, a resolved conflict, and when the
// page may insert.
import { expect, test } from '@playwright/test';
import {
  applySaved,
  applyState,
  canInsert,
  cardStatus,
  CLOSED_ELSEWHERE,
  EMPTY_VIEW,
  RESTARTED,
  isInsertKey,
  readState,
  resolveConflict,
  titleOf,
  typed,
  type ComposerState,
  type View,
} from '../src/composer/logic';

const state = (over: Partial<ComposerState> = {}): ComposerState => ({
  id: 'c1',
  revision: 4,
  draft: 'See you at noon.',
  target_app: 'Zentmail',
  busy: false,
  error: null,
  correction_enabled: true,
  ...over,
});

// A page showing revision 4 of "c1", its field in step with it.
const showing = (over: Partial<View> = {}): View => ({ ...applyState(EMPTY_VIEW, state()).view, ...over });
const edited = (text = 'See you at one.') => typed(showing(), text);

test('applying a state from the daemon', () => {
  const cases: { name: string; view: View; next: ComposerState | null; restarted?: boolean; expected: Partial<View>; replaced: boolean }[] = [
    {
      name: 'the first draft',
      view: EMPTY_VIEW,
      next: state({ error: 'Refinement failed' }),
      expected: { shown: state({ error: 'Refinement failed' }), text: 'See you at noon.', base: 4, edits: false, message: 'Refinement failed' },
      replaced: true,
    },
    {
      name: 'a newer revision without edits',
      view: showing(),
      next: state({ revision: 5, draft: 'See you at one.' }),
      expected: { text: 'See you at one.', base: 5, conflict: false, message: '' },
      replaced: true,
    },
    {
      name: 'the same draft again',
      view: showing({ message: 'Request timed out' }),
      next: state(),
      expected: { text: 'See you at noon.', base: 4, message: '' },
      replaced: false,
    },
    {
      name: 'an older revision of the shown draft',
      view: showing(),
      next: state({ revision: 3, draft: 'old' }),
      expected: { shown: state(), text: 'See you at noon.', base: 4 },
      replaced: false,
    },
    {
      name: 'a newer revision over edits: conflict, the text and base kept',
      view: edited(),
      next: state({ revision: 5, draft: 'See you at two.' }),
      expected: { shown: state({ revision: 5, draft: 'See you at two.' }), text: 'See you at one.', base: 4, edits: true, conflict: true },
      replaced: false,
    },
    {
      name: 'the base revision over edits: no conflict, the message kept',
      view: { ...edited(), message: 'Request timed out' },
      next: state({ busy: true }),
      expected: { text: 'See you at one.', base: 4, edits: true, conflict: false, message: 'Request timed out' },
      replaced: false,
    },
    {
      name: 'another draft over edits: closed elsewhere, nothing applied',
      view: edited(),
      next: state({ id: 'c2', revision: 0, draft: 'Other' }),
      expected: { shown: state(), text: 'See you at one.', base: 4, edits: true, closedElsewhere: true, message: CLOSED_ELSEWHERE },
      replaced: false,
    },
    {
      name: 'no draft over edits: the text is kept as for a draft closed elsewhere',
      view: edited(),
      next: null,
      expected: { shown: state(), text: 'See you at one.', edits: true, closedElsewhere: true, message: CLOSED_ELSEWHERE },
      replaced: false,
    },
    {
      name: 'another draft without edits takes over, its conflict cleared',
      view: showing({ conflict: true }),
      next: state({ id: 'c2', revision: 0, draft: 'Other' }),
      expected: { shown: state({ id: 'c2', revision: 0, draft: 'Other' }), text: 'Other', base: 0, conflict: false, closedElsewhere: false },
      replaced: true,
    },
    {
      name: 'no draft without edits: waiting, the field and message emptied',
      view: showing({ message: 'Refinement failed' }),
      next: null,
      expected: { shown: null, text: '', base: 0, edits: false, message: '' },
      replaced: true,
    },
    {
      name: 'no draft while none is shown',
      view: EMPTY_VIEW,
      next: null,
      expected: EMPTY_VIEW,
      replaced: false,
    },
    {
      name: 'no draft from a restarted daemon: the saved draft stays, locked, with why',
      view: showing(),
      next: null,
      restarted: true,
      expected: { shown: state(), text: 'See you at noon.', base: 4, edits: false, closedElsewhere: true, restarted: true, message: RESTARTED },
      replaced: false,
    },
    {
      name: 'no draft from a restarted daemon over edits: the text kept, with why',
      view: edited(),
      next: null,
      restarted: true,
      expected: { shown: state(), text: 'See you at one.', edits: true, closedElsewhere: true, message: RESTARTED },
      replaced: false,
    },
    {
      name: 'a new draft straight from a restarted daemon: shown, the lost text kept beside it',
      view: edited(),
      next: state({ id: 'c2', revision: 0, draft: 'Other' }),
      restarted: true,
      expected: { shown: state({ id: 'c2', revision: 0, draft: 'Other' }), text: 'Other', base: 0, edits: false, closedElsewhere: false, restarted: false, kept: 'See you at one.' },
      replaced: true,
    },
    {
      name: 'locked by a restart, the daemon\'s next draft: shown, the lost text kept beside it',
      view: applyState(edited(), null, true).view,
      next: state({ id: 'c2', revision: 1, draft: 'Other', error: 'Refinement failed' }),
      expected: { shown: state({ id: 'c2', revision: 1, draft: 'Other', error: 'Refinement failed' }), text: 'Other', base: 1, edits: false, closedElsewhere: false, message: 'Refinement failed', kept: 'See you at one.' },
      replaced: true,
    },
    {
      name: 'locked by a restart, still no draft: locked as it was',
      view: applyState(showing(), null, true).view,
      next: null,
      expected: { shown: state(), text: 'See you at noon.', closedElsewhere: true, restarted: true, kept: null },
      replaced: false,
    },
    {
      name: 'kept text stays through the next draft\'s revisions',
      view: { ...showing(), kept: 'Lost text' },
      next: state({ revision: 5, draft: 'See you at one.' }),
      expected: { text: 'See you at one.', kept: 'Lost text' },
      replaced: true,
    },
    {
      name: 'an empty lost draft keeps what was kept before',
      view: applyState({ ...showing({ text: '' }), kept: 'Older text' }, null, true).view,
      next: state({ id: 'c3' }),
      expected: { shown: state({ id: 'c3' }), kept: 'Older text' },
      replaced: true,
    },
    {
      name: 'a restarted daemon while none is shown: waiting as before',
      view: EMPTY_VIEW,
      next: null,
      restarted: true,
      expected: EMPTY_VIEW,
      replaced: false,
    },
  ];
  for (const c of cases) {
    const { view, replaced } = applyState(c.view, c.next, c.restarted);
    expect(view, c.name).toMatchObject(c.expected);
    expect(replaced, `${c.name}: replaced`).toBe(c.replaced);
  }

  // Once locked, later states change nothing until the page discards.
  const locked = applyState(edited(), null).view;
  for (const next of [state({ revision: 9 }), state({ id: 'c3' }), null]) expect(applyState(locked, next).view).toBe(locked);
});

test('a save reply: the new base, edits typed meanwhile kept', () => {
  const saved = state({ revision: 5, draft: 'See you at one.' });
  const cases: { name: string; view: View; reply: ComposerState | null | undefined; sent: string; expected: Partial<View> }[] = [
    { name: 'nothing typed meanwhile', view: { ...edited(), message: 'old error' }, reply: saved, sent: 'See you at one.', expected: { shown: saved, base: 5, edits: false, message: '' } },
    { name: 'typed on meanwhile', view: edited('See you at one!'), reply: saved, sent: 'See you at one.', expected: { base: 5, edits: true, text: 'See you at one!' } },
    { name: 'a reply for another draft', view: edited(), reply: state({ id: 'c2', revision: 5 }), sent: 'See you at one.', expected: { shown: state(), base: 4, edits: true } },
    { name: 'no state in the reply', view: edited(), reply: undefined, sent: 'See you at one.', expected: { base: 4, edits: true } },
  ];
  for (const c of cases) expect(applySaved(c.view, c.reply, c.sent), c.name).toMatchObject(c.expected);
});

test('resolving a conflict', () => {
  const conflicted = applyState(edited(), state({ revision: 5, draft: 'See you at two.' })).view;
  expect(resolveConflict({ ...conflicted, message: 'x' }, 'keep')).toMatchObject({ base: 5, conflict: false, edits: true, text: 'See you at one.', message: '' });
  expect(resolveConflict(conflicted, 'latest')).toMatchObject({ base: 5, conflict: false, edits: false, text: 'See you at two.' });
});

test('when the page may insert, and the card status', () => {
  const idle = { saving: false, sending: false };
  const cases: [string, View, { saving: boolean; sending: boolean }, boolean][] = [
    ['a shown draft', showing(), idle, true],
    ['with edits', edited(), idle, true],
    ['no draft', EMPTY_VIEW, idle, false],
    ['while saving', showing(), { saving: true, sending: false }, false],
    ['while sending', showing(), { saving: false, sending: true }, false],
    ['during a conflict', showing({ conflict: true }), idle, false],
    ['closed elsewhere', showing({ closedElsewhere: true }), idle, false],
    ['while the engine interprets', showing({ shown: state({ busy: true }) }), idle, false],
  ];
  for (const [name, view, work, allowed] of cases) expect(canInsert(view, work), name).toBe(allowed);

  expect(cardStatus(showing({ shown: state({ busy: true }) }), true)).toBe('Sending…');
  expect(cardStatus(showing({ shown: state({ busy: true }) }), false)).toBe('Interpreting…');
  // A draft closed elsewhere is no longer followed: its busy flag counts no
  // more, and the status says the daemon no longer holds it.
  expect(cardStatus(showing({ shown: state({ busy: true }), closedElsewhere: true }), false)).toBe('Closed elsewhere');
  expect(cardStatus(applyState(edited(), null, true).view, false)).toBe('Not held by Kivo');
  expect(cardStatus(showing(), false)).toBe('Ready');
});

test('the title, the insert key and the reading of a reply', () => {
  expect(titleOf(state({ id: 'a-1' }))).toBe('Kivo · Message composer · a-1');
  expect(titleOf(null)).toBe('Kivo · Message composer');

  const key = { key: 'Enter', shiftKey: true, ctrlKey: false, altKey: false, metaKey: false, isComposing: false, repeat: false };
  expect(isInsertKey(key)).toBe(true);
  for (const change of [{ shiftKey: false }, { ctrlKey: true }, { altKey: true }, { metaKey: true }, { isComposing: true }, { repeat: true }, { key: 'a' }]) {
    expect(isInsertKey({ ...key, ...change }), JSON.stringify(change)).toBe(false);
  }

  expect(readState(null)).toBeNull();
  for (const bad of [undefined, 'x', [], {}, { id: 1, revision: 0 }, { id: 'c1' }]) expect(readState(bad), JSON.stringify(bad)).toBeUndefined();
  expect(readState({ id: 'c1', revision: 2, draft: 'x', target_app: '', busy: true, error: '', correction_enabled: false, source_id: 's' })).toEqual({
    id: 'c1',
    revision: 2,
    draft: 'x',
    target_app: '',
    busy: true,
    error: null,
    correction_enabled: false,
    source_id: 's',
  });
});
