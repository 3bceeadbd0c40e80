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

// The drafts laid over a list read again. A draft stays over its entry's
// newest version: it is saved under that version's revision, and an entry
// that changed since the draft was begun is marked as changed elsewhere
// (the user then chooses), unless it changed to just what the draft holds.
// Marks of rows without a draft go. Null when an edited entry is gone from
// the list: its draft has nothing left to stay over.
export function rebaseDrafts(
  entries: Entry[],
  drafts: ReadonlyMap<string, RowForm>,
  changedElsewhere: ReadonlySet<string>,
): { drafts: Map<string, RowForm>; changedElsewhere: Set<string> } | null {
  const byId = new Map(entries.map((e) => [e.id, e]));
  const out = { drafts: new Map<string, RowForm>(), changedElsewhere: new Set<string>() };
  for (const [id, draft] of drafts) {
    const entry = byId.get(id);
    if (!entry) return null;
    const current = formOf(entry);
    if (current.revision === draft.revision) {
      out.drafts.set(id, draft);
      if (changedElsewhere.has(id)) out.changedElsewhere.add(id);
      continue;
    }
    const rebased = { ...draft, revision: current.revision };
    if (sameForm(rebased, current)) continue;
    out.drafts.set(id, rebased);
    out.changedElsewhere.add(id);
  }
  return out;
}

// What a row changed elsewhere now holds, where it differs from the user's
// draft: the line shown beside the choice.
export function otherVersion(entry: Entry, draft: RowForm): string {
  const other = formOf(entry);
  const parts: string[] = [];
  if (other.term !== draft.term) parts.push(`term “${other.term}”`);
  if (other.description !== draft.description) parts.push(other.description ? `description “${other.description}”` : 'no description');
  if (other.score !== draft.score) parts.push(`score ${other.score}`);
  if (other.status !== draft.status) parts.push(`status ${STATUS_NAMES[other.status as Status] ?? other.status}`);
  return parts.length > 0 ? `Changed elsewhere to ${parts.join(', ')}.` : 'Changed elsewhere.';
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
export function groupEntries(filtered: Entry[], pageOf: Record<Status, number>): Group[] {
  const score = (e: Entry) => (typeof e.score === 'number' && Number.isFinite(e.score) ? e.score : 0);
  const order: Status[] = ['accepted', 'rejected', 'pending'];
  return order.map((status) => {
    let members = filtered.filter((e) => e.status === status);
    if (status === 'accepted') members = [...members].sort((a, b) => score(b) - score(a));
    const pages = Math.max(1, Math.ceil(members.length / PAGE_ROWS));
    const page = Math.min(Math.max(0, pageOf[status] ?? 0), pages - 1);
    return { status, members, rows: members.slice(page * PAGE_ROWS, (page + 1) * PAGE_ROWS), page, pages };
  });
}

export const countLine = (filtered: number, all: number) => `${filtered} of ${all} entries`;
