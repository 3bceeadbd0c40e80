// The dictionary page's rules that need no browser: row forms, the score
// check and when a score is sent, the three groups and their pages.

export type Status = 'accepted' | 'pending' | 'rejected';

export interface Entry {
  id: string;
  term: string;
  description?: string;
  score?: number;
  status: string;
  revision?: number;
  original?: string;
}

export interface RowForm {
  term: string;
  description: string;
  score: string;
  status: string;
  revision: number;
}

export const STATUS_NAMES: Record<Status, string> = { accepted: 'Accepted', pending: 'Suggestion', rejected: 'Blocked' };
export const PAGE_ROWS = 100;
export const SCORE_ERROR = 'Score must be between -1000 and 1000.';
export const NEW_ENTRY: RowForm = { term: '', description: '', score: '0', status: 'accepted', revision: 0 };

export const scoreText = (score: unknown): string => (typeof score === 'number' && Number.isFinite(score) ? score.toFixed(2) : '0.00');

export function formOf(entry: Entry): RowForm {
  return {
    term: entry.term,
    description: entry.description ?? '',
    score: scoreText(entry.score),
    status: entry.status,
    revision: typeof entry.revision === 'number' ? entry.revision : 0,
  };
}

export const sameForm = (a: RowForm, b: RowForm): boolean =>
  a.term === b.term && a.description === b.description && a.score === b.score && a.status === b.status && a.revision === b.revision;

// The score as a number, or the sentence that refuses it.
export function checkScore(text: string): { score: number } | { error: string } {
  if (text.trim() === '') return { error: SCORE_ERROR };
  const score = Number(text);
  if (!Number.isFinite(score) || score < -1000 || score > 1000) return { error: SCORE_ERROR };
  return { score };
}

// The body that saves a row: the score goes only when its text differs from
// the entry's score with two decimals, so an untouched score keeps following
// the dictionary's own scoring.
export function saveBody(entry: Entry, row: RowForm, status?: string): { body: Record<string, unknown> } | { error: string } {
  const body: Record<string, unknown> = {
    term: row.term,
    description: row.description,
    status: status ?? row.status,
    revision: row.revision,
  };
  if (row.score !== scoreText(entry.score)) {
    const checked = checkScore(row.score);
    if ('error' in checked) return checked;
    body.score = checked.score;
  }
  return { body };
}

// What a row holds once a write of it is answered: the form the write left
// (`after`), with every part the user changed while the write was on its way
// (where `now` differs from `sent`) kept as typed. Null when nothing of the
// user's is left to save.
export function keepTyped(after: RowForm, sent: RowForm, now: RowForm | undefined): RowForm | null {
  if (!now) return null;
  const form = { ...after };
  for (const part of ['term', 'description', 'score', 'status'] as const) {
    if (now[part] !== sent[part]) form[part] = now[part];
  }
  return sameForm(form, after) ? null : form;
}

// A draft laid over a newer version of its entry: per part, the user's value
// where the draft changed it from the version it was over (`old`), else the
// newer version's (`theirs`), so that what another writer changed in parts the
// user left alone is kept.
export function mergeDraft(old: RowForm, theirs: RowForm, mine: RowForm): RowForm {
  const form = { ...theirs };
  for (const part of ['term', 'description', 'score', 'status'] as const) {
    if (mine[part] !== old[part]) form[part] = mine[part];
  }
  return form;
}

// Why an edited row waits for the user's choice: its entry changed elsewhere
// (saved over, it would undo that change) or was deleted elsewhere (nothing
// is left to save over). `from` is the version the user began from: the row
// keeps its name, and the line beside the choice tells what the other writer
// changed since.
export interface Mark {
  kind: 'changed' | 'deleted';
  from: RowForm;
}

export type RowState = 'clean' | 'edited' | Mark['kind'];

// The drafts laid over a list read again (`entries`; `held` is the list the
// drafts were over). Each draft is merged over its entry's newest version; an
// entry that changed since is marked (the user then chooses), unless it
// changed to just what the draft holds. An edited entry gone from the list
// stays in it at its place, marked as deleted. Marks of rows without a draft go.
export function rebaseDrafts(
  held: readonly Entry[],
  entries: readonly Entry[],
  drafts: ReadonlyMap<string, RowForm>,
  marks: ReadonlyMap<string, Mark>,
): { entries: Entry[]; drafts: Map<string, RowForm>; marks: Map<string, Mark> } {
  const before = new Map(held.map((e) => [e.id, e]));
  const now = new Map(entries.map((e) => [e.id, e]));
  const out = { entries: [...entries], drafts: new Map<string, RowForm>(), marks: new Map<string, Mark>() };
  for (const [id, draft] of drafts) {
    const old = before.get(id);
    const entry = now.get(id);
    const mark = marks.get(id);
    if (!entry) {
      if (!old) continue;
      out.drafts.set(id, draft);
      out.marks.set(id, { kind: 'deleted', from: mark?.from ?? formOf(old) });
      continue;
    }
    const theirs = formOf(entry);
    const oldForm = old ? formOf(old) : theirs;
    const merged = mergeDraft(oldForm, theirs, draft);
    if (sameForm(merged, theirs)) continue;
    out.drafts.set(id, merged);
    if (theirs.revision !== oldForm.revision || mark?.kind === 'deleted') out.marks.set(id, { kind: 'changed', from: mark?.from ?? oldForm });
    else if (mark) out.marks.set(id, mark);
  }
  // Rows deleted elsewhere keep their place among the others.
  held.forEach((entry, index) => {
    if (out.marks.get(entry.id)?.kind === 'deleted') out.entries.splice(Math.min(index, out.entries.length), 0, entry);
  });
  return out;
}

// What the other writer changed since the user began (`from`): the line
// shown beside the choice.
export function otherVersion(entry: Entry, from: RowForm): string {
  const other = formOf(entry);
  const parts: string[] = [];
  if (other.term !== from.term) parts.push(`term “${other.term}”`);
  if (other.description !== from.description) parts.push(other.description ? `description “${other.description}”` : 'no description');
  if (other.score !== from.score) parts.push(`score ${other.score}`);
  if (other.status !== from.status) parts.push(`status ${STATUS_NAMES[other.status as Status] ?? other.status}`);
  return parts.length > 0 ? `Changed elsewhere to ${parts.join(', ')}.` : 'Changed elsewhere.';
}

export const DELETED_LINE = 'Deleted elsewhere. Your edit is kept here.';

// The buttons of a row in each state, in their order. The choice comes
// first; a row deleted elsewhere can no longer be accepted or blocked, and
// its Delete just lets it go.
export type RowAction = 'Save mine' | 'Use other' | 'Save as new' | 'Discard my edit' | 'Accept' | 'Block' | 'Discard' | 'Delete';

export function rowActions(state: RowState, status: string): RowAction[] {
  const actions: RowAction[] = [];
  if (state === 'changed') actions.push('Save mine', 'Use other');
  if (state === 'deleted') actions.push('Save as new', 'Discard my edit');
  const pending = status === 'pending';
  if (pending && state !== 'deleted') actions.push('Accept', 'Block');
  actions.push(pending ? 'Discard' : 'Delete');
  return actions;
}

// What Escape leaves in a row: the form it had when the focus came into it,
// or the form of its save still on the way (`floor`; null for the entry
// itself), so that Escape takes back only what was typed since. Null: no
// draft, the row shows its entry.
export function escapeTo(floor: RowForm | null, entry: RowForm): RowForm | null {
  return floor && !sameForm(floor, entry) ? floor : null;
}

export function addBody(row: RowForm): { body: Record<string, unknown> } | { error: string } {
  const checked = checkScore(row.score);
  if ('error' in checked) return checked;
  return { body: { term: row.term, description: row.description, score: checked.score, status: row.status } };
}

export const newEntryChanged = (row: RowForm): boolean =>
  row.term.trim() !== '' || row.description.trim() !== '' || row.score !== '0' || row.status !== 'accepted';

export interface Group {
  status: Status;
  members: Entry[];
  rows: Entry[]; // the current page
  page: number;
  pages: number;
}

export function filterEntries(entries: Entry[], search: string): Entry[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return entries;
  return entries.filter((e) => `${e.term} ${e.description ?? ''}`.toLowerCase().includes(needle));
}

// Accepted (highest score first), blocked, then suggestions (server order).
// `place` gives the group of an entry (by default its status).
export function groupEntries(filtered: Entry[], pageOf: Record<Status, number>, place = (e: Entry) => e.status): Group[] {
  const score = (e: Entry) => (typeof e.score === 'number' && Number.isFinite(e.score) ? e.score : 0);
  const order: Status[] = ['accepted', 'rejected', 'pending'];
  return order.map((status) => {
    let members = filtered.filter((e) => place(e) === status);
    if (status === 'accepted') members = [...members].sort((a, b) => score(b) - score(a));
    const pages = Math.max(1, Math.ceil(members.length / PAGE_ROWS));
    const page = Math.min(Math.max(0, pageOf[status] ?? 0), pages - 1);
    return { status, members, rows: members.slice(page * PAGE_ROWS, (page + 1) * PAGE_ROWS), page, pages };
  });
}

export const countLine = (filtered: number, all: number) => `${filtered} of ${all} entries`;
