// The composer page's rules that need no browser: how a draft state from the
// daemon, a saved draft and a resolved conflict change what the page shows,
// and when inserting is allowed.

// GET /api/composer and POST /api/composer/update answer this, or null.
export interface ComposerState {
  id: string;
  revision: number;
  draft: string;
  target_app: string;
  busy: boolean;
  error: string | null;
  correction_enabled: boolean;
  source_id?: string;
}

export interface View {
  shown: ComposerState | null;
  text: string; // the field
  message: string; // the alert line
  base: number; // the revision the field's text is based on
  edits: boolean; // the field holds text not yet saved
  conflict: boolean;
  closedElsewhere: boolean; // the draft the field's text belonged to is gone
  // The lock came from a daemon that restarted: nobody chose to close the
  // draft, so the next draft the daemon holds is shown.
  restarted: boolean;
  // The text of a draft a restart took from the daemon, kept in view to
  // copy once a new draft took the field; null when there is none.
  kept: string | null;
}

export const EMPTY_VIEW: View = {
  shown: null,
  text: '',
  message: '',
  base: 0,
  edits: false,
  conflict: false,
  closedElsewhere: false,
  restarted: false,
  kept: null,
};

export const TITLE = 'Kivo · Message composer';
// The desktop side finds the composer's window by this prefix and the id.
export const titleOf = (shown: ComposerState | null) => (shown ? `${TITLE} · ${shown.id}` : TITLE);

export const CLOSED_ELSEWHERE = 'This draft was closed elsewhere. Your unsaved text is kept here; copy it before closing.';
export const RESTARTED = 'Kivo restarted and no longer holds this draft. Its text is kept here; copy it before closing.';
export const DISCARDED = 'Draft discarded.';

// Whether the daemon's reply is a draft state or null; anything else is no
// answer the page can apply.
export function readState(value: unknown): ComposerState | null | undefined {
  if (value === null) return null;
  if (typeof value !== 'object' || Array.isArray(value)) return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== 'string' || typeof v.revision !== 'number') return undefined;
  return {
    id: v.id,
    revision: v.revision,
    draft: typeof v.draft === 'string' ? v.draft : '',
    target_app: typeof v.target_app === 'string' ? v.target_app : '',
    busy: v.busy === true,
    error: typeof v.error === 'string' && v.error !== '' ? v.error : null,
    correction_enabled: v.correction_enabled === true,
    source_id: typeof v.source_id === 'string' ? v.source_id : undefined,
  };
}

export interface Applied {
  view: View;
  replaced: boolean; // the field took the daemon's draft (the caret goes to its end)
}

// A state (or null) read from the daemon. A draft other than the shown one
// (null included: the shown draft is gone) never overwrites unsaved text: the
// page locks into closed elsewhere and keeps it until it is discarded here.
// `restarted`: the answer comes from a daemon that restarted, which lost the
// draft without anyone closing it; the page keeps the draft's text, saved or
// not, locked while the daemon holds none, and beside the next draft the
// daemon holds once there is one.
export function applyState(view: View, next: ComposerState | null, restarted = false): Applied {
  const unchanged = { view, replaced: false };
  if (view.closedElsewhere) return view.restarted && next !== null ? afterRestart(view, next) : unchanged;
  const isNew = view.shown === null || next === null || next.id !== view.shown.id;
  if (restarted && isNew && view.shown !== null) {
    if (next !== null) return afterRestart(view, next);
    return { view: { ...view, closedElsewhere: true, restarted: true, message: RESTARTED }, replaced: false };
  }
  if (isNew && view.shown !== null && view.edits) {
    return { view: { ...view, closedElsewhere: true, message: CLOSED_ELSEWHERE }, replaced: false };
  }
  if (!isNew && next !== null && view.shown !== null && next.revision < view.shown.revision) return unchanged;

  const out: View = { ...view, shown: next };
  if (!isNew && view.edits && next !== null && next.revision !== view.base) out.conflict = true;
  if (isNew || !view.edits) out.base = next?.revision ?? 0;
  if (next === null) {
    out.edits = false;
    out.message = '';
  }
  if (isNew) {
    out.edits = false;
    out.conflict = false;
  }
  let replaced = false;
  if (!out.edits) {
    const draft = next?.draft ?? '';
    if (draft !== out.text) {
      out.text = draft;
      replaced = true;
    }
    out.message = next?.error ?? '';
  }
  return { view: out, replaced };
}

// A new draft of a restarted daemon in the field, the lost draft's text
// (or what was kept before it) beside it.
function afterRestart(view: View, next: ComposerState): Applied {
  const kept = view.text !== '' ? view.text : view.kept;
  return applyState({ ...EMPTY_VIEW, kept }, next);
}

// The field changed by the user.
export const typed = (view: View, text: string): View => ({ ...view, text, edits: true });

// A save's reply: `sent` is the text the save carried; edits made while it
// was on its way stay unsaved. A reply for another draft changes nothing.
export function applySaved(view: View, reply: ComposerState | null | undefined, sent: string): View {
  if (!reply || !view.shown || reply.id !== view.shown.id || view.closedElsewhere) return view;
  return { ...view, shown: reply, base: reply.revision, message: '', edits: view.text !== sent };
}

// The user's choice in the conflict section.
export function resolveConflict(view: View, choice: 'keep' | 'latest'): View {
  if (!view.shown) return view;
  const out: View = { ...view, base: view.shown.revision, conflict: false, message: '' };
  if (choice === 'latest') {
    out.edits = false;
    out.text = view.shown.draft;
  }
  return out;
}

// The engine's interpreting counts only while the page still follows the draft.
export const isBusy = (view: View) => !!view.shown?.busy && !view.closedElsewhere;

// Whether the field's text may be saved now.
export const canSave = (view: View, saving: boolean) => !!view.shown && !saving && !view.conflict && !view.closedElsewhere;

// Whether "Insert message" (or Shift+Enter) may run now.
export const canInsert = (view: View, work: { saving: boolean; sending: boolean }) =>
  !!view.shown && !work.saving && !work.sending && !view.conflict && !view.closedElsewhere && !isBusy(view);

// The draft card's status word.
export function cardStatus(view: View, sending: boolean): string {
  if (view.closedElsewhere) return view.restarted ? 'Not held by Kivo' : 'Closed elsewhere';
  if (sending) return 'Sending…';
  if (isBusy(view)) return 'Interpreting…';
  return 'Ready';
}

// Shift+Enter without other modifiers, outside an input method's composition
// and not repeated: the page's insert shortcut.
export const isInsertKey = (e: { key: string; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean; isComposing: boolean; repeat: boolean }) =>
  e.key === 'Enter' && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && !e.isComposing && !e.repeat;
