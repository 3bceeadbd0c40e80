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
  NEW_ENTRY,
  newEntryChanged,
  otherVersion,
  rebaseDrafts,
  sameForm,
  saveBody,
  SCORE_ERROR,
  type Entry,
  type RowForm,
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
  const last = groupEntries(entries, { accepted: 9, rejected: -1, pending: 0 });
  expect([last[0].page, last[0].rows.length, last[1].page]).toEqual([2, 50, 0]);

  const found = filterEntries(entries, '  group b ');
  expect(found).toHaveLength(30);
  expect(groupEntries(found, { accepted: 2, rejected: 0, pending: 0 })[0]).toMatchObject({ page: 0, pages: 1 });
  expect(filterEntries(entries, 'TERM 1 ')).toHaveLength(1 + 10 + 100); // "term 1", "term 1x", "term 1xx" (trimmed)
  expect(countLine(30, 253)).toBe('30 of 253 entries');
});

test('a list read again under drafts: each stays over its entry\'s newest version, a changed entry marked', () => {
  const mine = { ...formOf(entry()), description: 'mine' };
  const cases: {
    name: string;
    entries: Entry[];
    drafts: [string, RowForm][];
    marked?: string[];
    expected: { drafts: [string, RowForm][]; changedElsewhere: string[] } | null;
  }[] = [
    { name: 'unchanged', entries: [entry()], drafts: [['e1', mine]], expected: { drafts: [['e1', mine]], changedElsewhere: [] } },
    {
      name: 'changed elsewhere: the draft rebased and marked',
      entries: [entry({ description: 'theirs', revision: 4 })],
      drafts: [['e1', mine]],
      expected: { drafts: [['e1', { ...mine, revision: 4 }]], changedElsewhere: ['e1'] },
    },
    {
      name: 'changed elsewhere to what the draft holds: nothing left to save',
      entries: [entry({ description: 'mine', revision: 4 })],
      drafts: [['e1', mine]],
      expected: { drafts: [], changedElsewhere: [] },
    },
    {
      name: 'a mark stays while the entry is as it was marked',
      entries: [entry({ description: 'theirs', revision: 4 })],
      drafts: [['e1', { ...mine, revision: 4 }]],
      marked: ['e1', 'gone'],
      expected: { drafts: [['e1', { ...mine, revision: 4 }]], changedElsewhere: ['e1'] },
    },
    {
      name: 'other entries come and go around the draft',
      entries: [entry({ id: 'new', term: 'Hyprland', revision: 0 }), entry()],
      drafts: [['e1', mine]],
      expected: { drafts: [['e1', mine]], changedElsewhere: [] },
    },
    { name: 'an edited entry deleted elsewhere: nothing to stay over', entries: [entry({ id: 'other' })], drafts: [['e1', mine]], expected: null },
    { name: 'no drafts', entries: [], drafts: [], marked: ['e1'], expected: { drafts: [], changedElsewhere: [] } },
  ];
  for (const c of cases) {
    const out = rebaseDrafts(c.entries, new Map(c.drafts), new Set(c.marked ?? []));
    expect(out && { drafts: [...out.drafts], changedElsewhere: [...out.changedElsewhere] }, c.name).toEqual(c.expected);
  }
});

test('the other version beside the user\'s: the parts that differ', () => {
  const mine = formOf(entry());
  const cases: [string, Partial<Entry>, string][] = [
    ['a description', { description: 'theirs' }, 'Changed elsewhere to description “theirs”.'],
    ['an emptied description', { description: '' }, 'Changed elsewhere to no description.'],
    ['term and status', { term: 'Kivo app', status: 'rejected' }, 'Changed elsewhere to term “Kivo app”, status Blocked.'],
    ['a score', { score: 2 }, 'Changed elsewhere to score 2.00.'],
    ['only the revision', { revision: 9 }, 'Changed elsewhere.'],
  ];
  for (const [name, change, expected] of cases) expect(otherVersion(entry(change), mine), name).toBe(expected);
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
