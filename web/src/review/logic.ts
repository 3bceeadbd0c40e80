// The correction review page's rules that need no browser: applying a review
// state to the page, which actions the page allows, the approve label and
// the spelling line of a proposed term.
import { graphemesOf } from '../format';

export interface PreviousEntry {
  term: string;
  description?: string;
  status: string;
}

export interface ProposedEntry {
  term: string;
  description?: string;
  previous?: PreviousEntry | null;
}

export interface ReviewMessage {
  role: string;
  content: string;
}

// The review as GET /api/review and POST /api/review/message answer it.
export interface ReviewState {
  id: string;
  revision: number;
  busy: boolean;
  raw_text: string;
  corrected_text: string;
  entries: ProposedEntry[];
  messages: ReviewMessage[];
  error?: string | null;
}

export type ActionKind = 'message' | 'approve' | 'close';

export interface PageState {
  shown: ReviewState | null;
  status: 'Ready' | 'Thinking…';
  error: string; // the error line
  note: string;
  running: ActionKind | null;
  // The id and revision an approval or cancel acts on: the last state seen
  // while no action ran.
  target: { id: string; revision: number } | null;
  // Moves on with every local action; a reply that started before it moved
  // is stale.
  counter: number;
  lastKey: string | null;
  stopped: boolean;
  // An error and the key of the state it belongs to.
  record: { message: string; key: string | null } | null;
}

export const TITLE = 'Kivo · Correction review';
export const APPROVED_NOTE = 'Dictionary entries saved. This review is closed.';
export const CLOSED_NOTE = 'Review closed. No dictionary entries were saved.';

export const initialPage = (): PageState => ({
  shown: null,
  status: 'Ready',
  error: '',
  note: '',
  running: null,
  target: null,
  counter: 0,
  lastKey: null,
  stopped: false,
  record: null,
});

export const keyOf = (state: ReviewState | null): string | null => (state ? `${state.id}:${state.revision}` : null);

// The window's title: the desktop side finds (and closes) the review window
// by the id it carries.
export const titleOf = (state: ReviewState | null): string => (state ? `${TITLE} · ${state.id}` : TITLE);

// The error line: the page's own error while its state is shown, else the
// review's.
export function errorLine(page: PageState): string {
  return page.record?.message || page.shown?.error || '';
}

// A state applied to the page; `scroll` says the conversation moved on and
// is to be scrolled to its end.
export function applyState(page: PageState, state: ReviewState | null): { page: PageState; scroll: boolean } {
  if (!state) {
    const next = { ...page, shown: null, status: 'Ready' as const };
    return { page: { ...next, error: errorLine(next) }, scroll: false };
  }
  const key = keyOf(state);
  const scroll = key !== page.lastKey;
  const next: PageState = {
    ...page,
    shown: state,
    lastKey: key,
    status: state.busy ? 'Thinking…' : 'Ready',
    target: page.running ? page.target : { id: state.id, revision: state.revision },
    record: page.record && page.record.key !== key ? null : page.record,
  };
  return { page: { ...next, error: errorLine(next) }, scroll };
}

const blank = (text: string) => text.trim() === '';

export function canSend(page: PageState, field: string): boolean {
  return !blank(field) && page.shown !== null && page.running === null && !page.shown.busy;
}

export function canApprove(page: PageState, field: string): boolean {
  const shown = page.shown;
  return page.running === null && shown !== null && !shown.busy && shown.entries.length > 0 && blank(field);
}

// A message on its way may be cancelled; an approval or cancel may not.
export function canCancel(page: PageState): boolean {
  return page.shown !== null && (page.running === null || page.running === 'message');
}

export function approveLabel(entries: number): string {
  if (entries === 0) return 'Accept & save';
  return `Accept & save ${entries} ${entries === 1 ? 'entry' : 'entries'}`;
}

// The characters the user sees, a letter with its combining marks as one.
const characters = graphemesOf;

// "New York" → "N · e · w · [space] · Y · o · r · k".
export function spelling(term: string): string {
  return characters(term)
    .map((c) => (c === ' ' ? '[space]' : c))
    .join(' · ');
}

export function previousLine(previous: PreviousEntry): string {
  const description = previous.description ? ` — ${previous.description}` : '';
  return `Previously: ${previous.term}${description} (${previous.status})`;
}
