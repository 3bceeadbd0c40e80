// The dictionary page's pure rules as tables, without a browser.
import { expect, test } from '@playwright/test';
import {
  addBody,
  checkScore,
  countLine,
  escapeTo,
  filterEntries,
  formOf,
  groupEntries,
  keepTyped,
  mergeDraft,
  NEW_ENTRY,
  newEntryChanged,
  otherVersion,
  rebaseDrafts,
  rowActions,
  sameForm,
  saveBody,
  SCORE_ERROR,
  type Entry,
  type Mark,
  type RowAction,
  type RowForm,
  type RowState,
} from '../src/dictionary/logic';

const entry = (over: Partial<Entry> = {}): Entry => ({ id: 'e1', term: 'Kivo', description: 'the app', score: 1.5, status: 'accepted', revision: 3, ...over });

test('row forms: two decimals, revision 0 when absent, equal only when all five parts are', () => {
  expect(formOf(entry())).toEqual({ term: 'Kivo', description: 'the app', score: '1.50', status: 'accepted', revision: 3 });
  expect(formOf({ id: 'x', term: 't', status: 'pending' })).toEqual({ term: 't', description: '', score: '0.00', status: 'pending', revision: 0 });
  const base = formOf(entry());
  for (const change of [{ term: 'kivo' }, { description: '' }, { score: '1.5' }, { status: 'rejected' }, { revision: 4 }]) {
    expect(sameForm(base, { ...base, ...change }), JSON.stringify(change)).toBe(false);
  }
  expect(sameForm(base, { ...base })).toBe(true);
});

test('the score check', () => {
  const cases: [string, number | null][] = [
    ['0', 0],
    ['-1000', -1000],
    ['1000', 1000],
    ['2.345', 2.345],
    ['1001', null],
    ['-1000.01', null],
    ['', null],
    ['  ', null],
    ['abc', null],
    ['Infinity', null],
  ];
  for (const [text, score] of cases) expect(checkScore(text), text).toEqual(score === null ? { error: SCORE_ERROR } : { score });
});

test('a save sends the score only when its text differs from the entry with two decimals', () => {
  const row = (score: string) => ({ ...formOf(entry()), score, description: 'new' });
  const cases: [string, unknown][] = [
    ['1.50', undefined],
    ['1.5', 1.5],
    ['2', 2],
    ['-3.25', -3.25],
  ];
  for (const [score, sent] of cases) {
    const built = saveBody(entry(), row(score));
    expect('body' in built && built.body.score, score).toBe(sent);
  }
  expect(saveBody(entry(), row('1001'))).toEqual({ error: SCORE_ERROR });
  // An unchanged score is never checked, also when the entry's own is odd.
  expect(saveBody(entry({ score: undefined }), { ...formOf(entry({ score: undefined })) })).toEqual({
    body: { term: 'Kivo', description: 'the app', status: 'accepted', revision: 3 },
  });
  const accepted = saveBody(entry({ status: 'pending' }), formOf(entry({ status: 'pending' })), 'accepted');
  expect('body' in accepted && accepted.body.status).toBe('accepted');
  expect(addBody({ ...NEW_ENTRY, term: 'x', score: '' })).toEqual({ error: SCORE_ERROR });
  expect(addBody({ ...NEW_ENTRY, term: 'x', status: 'rejected' })).toEqual({ body: { term: 'x', description: '', score: 0, status: 'rejected' } });
});

test('a reply keeps what was typed into the row while its write was on its way', () => {
  const sentRow = { ...formOf(entry()), description: 'sent' };
  const saved = formOf(entry({ description: 'sent', revision: 4 }));
  const suggestion = formOf(entry({ status: 'pending' }));
  const accepted = formOf(entry({ status: 'accepted', revision: 4 }));
  const typedTerm = { ...NEW_ENTRY, term: 'Hypr' };
  const cases: [string, RowForm, RowForm, RowForm | undefined, RowForm | null][] = [
    ['nothing typed since', saved, sentRow, sentRow, null],
    ['the draft dropped (Escape) meanwhile', saved, sentRow, undefined, null],
    ['typed on', saved, sentRow, { ...sentRow, description: 'sent, and more' }, { ...saved, description: 'sent, and more' }],
    ['typed back to what was sent', saved, sentRow, { ...sentRow }, null],
    // Accept sends another status than the row shows: the row keeps the new one.
    ['a term typed while Accept runs', accepted, suggestion, { ...suggestion, term: 'Kivo!' }, { ...accepted, term: 'Kivo!' }],
    ['the new entry, untouched since', NEW_ENTRY, typedTerm, typedTerm, null],
    ['the new entry, its term typed on', NEW_ENTRY, typedTerm, { ...typedTerm, term: 'Hyprland' }, { ...NEW_ENTRY, term: 'Hyprland' }],
    ['the new entry, a description typed', NEW_ENTRY, typedTerm, { ...typedTerm, description: 'd' }, { ...NEW_ENTRY, description: 'd' }],
  ];
  for (const [name, after, sent, now, kept] of cases) expect(keepTyped(after, sent, now), name).toEqual(kept);
});

test('the new entry counts as unsaved work once any part differs', () => {
  const cases: [Partial<typeof NEW_ENTRY>, boolean][] = [
    [{}, false],
    [{ term: '   ' }, false],
    [{ term: 'x' }, true],
    [{ description: 'd' }, true],
    [{ score: '0.00' }, true],
    [{ status: 'rejected' }, true],
  ];
  for (const [change, unsaved] of cases) expect(newEntryChanged({ ...NEW_ENTRY, ...change }), JSON.stringify(change)).toBe(unsaved);
});

test('groups, their order and pages of 100 rows', () => {
  const entries: Entry[] = [
    ...Array.from({ length: 250 }, (_, i) => entry({ id: `a${i}`, term: `term ${i}`, description: i < 30 ? 'Group B' : '', score: i })),
    entry({ id: 'r1', term: 'blocked', status: 'rejected' }),
    entry({ id: 'p2', term: 'second', status: 'pending' }),
    entry({ id: 'p1', term: 'first', status: 'pending' }),
  ];
  const [accepted, rejected, pending] = groupEntries(entries, { accepted: 0, rejected: 5, pending: 0 });
  expect([accepted.status, rejected.status, pending.status]).toEqual(['accepted', 'rejected', 'pending']);
  expect([accepted.pages, accepted.rows.length, accepted.rows[0].score]).toEqual([3, 100, 249]);
  expect([rejected.page, rejected.pages]).toEqual([0, 1]);
  expect(pending.rows.map((e) => e.id)).toEqual(['p2', 'p1']);
  // A row placed by another status than its own (one waiting for a choice).
  const placed = groupEntries(entries, { accepted: 0, rejected: 0, pending: 0 }, (e) => (e.id === 'r1' ? 'pending' : e.status));
  expect([placed[1].members.length, placed[2].rows.map((e) => e.id)]).toEqual([0, ['r1', 'p2', 'p1']]);
  const last = groupEntries(entries, { accepted: 9, rejected: -1, pending: 0 });
  expect([last[0].page, last[0].rows.length, last[1].page]).toEqual([2, 50, 0]);

  const found = filterEntries(entries, '  group b ');
  expect(found).toHaveLength(30);
  expect(groupEntries(found, { accepted: 2, rejected: 0, pending: 0 })[0]).toMatchObject({ page: 0, pages: 1 });
  expect(filterEntries(entries, 'TERM 1 ')).toHaveLength(1 + 10 + 100); // "term 1", "term 1x", "term 1xx" (trimmed)
  expect(countLine(30, 253)).toBe('30 of 253 entries');
});

test('a draft laid over a newer version keeps the other writer\'s value in every part the user left alone', () => {
  const old = formOf(entry({ status: 'pending' }));
  const cases: [string, Partial<RowForm>, Partial<Entry>, RowForm][] = [
    ['they renamed, I described', { description: 'mine' }, { term: 'Kivo app' }, { ...old, term: 'Kivo app', description: 'mine', revision: 4 }],
    ['accepted elsewhere while I described', { description: 'mine' }, { status: 'accepted' }, { ...old, description: 'mine', status: 'accepted', revision: 4 }],
    ['both changed the description: mine stays', { description: 'mine' }, { description: 'theirs' }, { ...old, description: 'mine', revision: 4 }],
    ['my score and status over their term', { score: '9', status: 'rejected' }, { term: 'K' }, { ...old, term: 'K', score: '9', status: 'rejected', revision: 4 }],
    ['typed back to where I began: theirs', {}, { description: 'theirs' }, { ...old, description: 'theirs', revision: 4 }],
  ];
  for (const [name, mine, theirs, expected] of cases) {
    expect(mergeDraft(old, formOf(entry({ status: 'pending', revision: 4, ...theirs })), { ...old, ...mine }), name).toEqual(expected);
  }
});

test('a list read again under drafts: each merged over its entry\'s newest version, a changed or deleted entry marked', () => {
  const began = formOf(entry());
  const mine = { ...began, description: 'mine' };
  const changed = { kind: 'changed' as const, from: began };
  const deleted = { kind: 'deleted' as const, from: began };
  const other = entry({ id: 'other', term: 'Omarchy' });
  const cases: {
    name: string;
    held?: Entry[];
    entries: Entry[];
    drafts: [string, RowForm][];
    marks?: [string, Mark][];
    expected: { entries: string[]; drafts: [string, RowForm][]; marks: [string, Mark][] };
  }[] = [
    { name: 'unchanged', entries: [entry()], drafts: [['e1', mine]], expected: { entries: ['e1'], drafts: [['e1', mine]], marks: [] } },
    {
      name: 'changed elsewhere: merged and marked, named after where the user began',
      entries: [entry({ term: 'Kivo app', description: 'theirs', revision: 4 })],
      drafts: [['e1', mine]],
      expected: { entries: ['e1'], drafts: [['e1', { ...mine, term: 'Kivo app', revision: 4 }]], marks: [['e1', changed]] },
    },
    {
      name: 'changed elsewhere to what the draft holds: nothing left to save',
      entries: [entry({ description: 'mine', revision: 4 })],
      drafts: [['e1', mine]],
      expected: { entries: ['e1'], drafts: [], marks: [] },
    },
    {
      name: 'a mark stays while the entry is as it was marked',
      held: [entry({ description: 'theirs', revision: 4 })],
      entries: [entry({ description: 'theirs', revision: 4 })],
      drafts: [['e1', { ...mine, revision: 4 }]],
      marks: [['e1', changed], ['gone', changed]],
      expected: { entries: ['e1'], drafts: [['e1', { ...mine, revision: 4 }]], marks: [['e1', changed]] },
    },
    {
      name: 'changed again: the mark keeps where the user began',
      held: [entry({ description: 'theirs', revision: 4 })],
      entries: [entry({ description: 'theirs', term: 'K', revision: 5 })],
      drafts: [['e1', { ...mine, revision: 4 }]],
      marks: [['e1', changed]],
      expected: { entries: ['e1'], drafts: [['e1', { ...mine, term: 'K', revision: 5 }]], marks: [['e1', changed]] },
    },
    {
      name: 'the score drifts without a new revision: followed, not marked',
      entries: [entry({ score: 1.25 })],
      drafts: [['e1', mine]],
      expected: { entries: ['e1'], drafts: [['e1', { ...mine, score: '1.25' }]], marks: [] },
    },
    {
      name: 'other entries come and go around the draft',
      held: [entry(), other],
      entries: [entry({ id: 'new', term: 'Hyprland', revision: 0 }), entry()],
      drafts: [['e1', mine]],
      expected: { entries: ['new', 'e1'], drafts: [['e1', mine]], marks: [] },
    },
    {
      name: 'an edited entry deleted elsewhere stays at its place, marked',
      held: [other, entry(), entry({ id: 'x' })],
      entries: [other, entry({ id: 'x' })],
      drafts: [['e1', mine]],
      expected: { entries: ['other', 'e1', 'x'], drafts: [['e1', mine]], marks: [['e1', deleted]] },
    },
    {
      name: 'changed, then deleted: the mark keeps where the user began',
      held: [entry({ revision: 4 })],
      entries: [],
      drafts: [['e1', { ...mine, revision: 4 }]],
      marks: [['e1', { kind: 'changed', from: formOf(entry({ term: 'Old' })) }]],
      expected: { entries: ['e1'], drafts: [['e1', { ...mine, revision: 4 }]], marks: [['e1', { kind: 'deleted', from: formOf(entry({ term: 'Old' })) }]] },
    },
    { name: 'no drafts', entries: [], drafts: [], marks: [['e1', changed]], expected: { entries: [], drafts: [], marks: [] } },
  ];
  for (const c of cases) {
    const out = rebaseDrafts(c.held ?? [entry()], c.entries, new Map(c.drafts), new Map(c.marks ?? []));
    expect({ entries: out.entries.map((e) => e.id), drafts: [...out.drafts], marks: [...out.marks] }, c.name).toEqual(c.expected);
  }
});

test('the line beside the choice tells what the other writer changed since the user began, not the user\'s own edit', () => {
  const began = formOf(entry());
  const cases: [string, Partial<Entry>, string][] = [
    ['a description', { description: 'theirs' }, 'Changed elsewhere to description “theirs”.'],
    ['an emptied description', { description: '' }, 'Changed elsewhere to no description.'],
    ['term and status', { term: 'Kivo app', status: 'rejected' }, 'Changed elsewhere to term “Kivo app”, status Blocked.'],
    ['a score', { score: 2 }, 'Changed elsewhere to score 2.00.'],
    ['only the revision', { revision: 9 }, 'Changed elsewhere.'],
  ];
  for (const [name, change, expected] of cases) expect(otherVersion(entry(change), began), name).toBe(expected);
});

test('the buttons of a row in each state', () => {
  const cases: [RowState, string, RowAction[]][] = [
    ['clean', 'accepted', ['Delete']],
    ['edited', 'rejected', ['Delete']],
    ['clean', 'pending', ['Accept', 'Block', 'Discard']],
    ['changed', 'accepted', ['Save mine', 'Use other', 'Delete']],
    ['changed', 'pending', ['Save mine', 'Use other', 'Accept', 'Block', 'Discard']],
    ['deleted', 'accepted', ['Save as new', 'Discard my edit', 'Delete']],
    ['deleted', 'pending', ['Save as new', 'Discard my edit', 'Discard']],
  ];
  for (const [state, status, actions] of cases) expect(rowActions(state, status), `${state} ${status}`).toEqual(actions);
});

test('Escape takes back only what was typed since the row was entered or its save went', () => {
  const committed = formOf(entry());
  const sent = { ...committed, description: 'sent' };
  const cases: [string, RowForm | null, RowForm | null][] = [
    ['entered clean: the entry', null, null],
    ['entered with a draft: the draft', sent, sent],
    ['its save on the way: what it sent', sent, sent],
    ['a floor equal to the entry: no draft', committed, null],
  ];
  for (const [name, floor, expected] of cases) expect(escapeTo(floor, committed), name).toEqual(expected);
});
