// The editable form of the settings document and its way back: every field
// the interface edits, with the value a missing key takes.
import { PROMPT_KEYS } from './prompts';

export type SettingsDocument = Record<string, unknown>;
export type Draft = Record<string, string | number | boolean>;

const BOOLEAN_KEYS = [
  'onboarding_dismissed',
  'correction_enabled',
  'soniox_screen_vocabulary',
  'focused_text_enabled',
  'edit_dictionary_suggestions_enabled',
  'history_enabled',
  'archive_enabled',
  'private_clipboard_enabled',
  'message_composer_enabled',
  'overlay_preview_enabled',
  'overlay_shortcuts_enabled',
  'execution_enabled',
  'execution_notes_enabled',
  'execution_desktop_enabled',
  'execution_shell_enabled',
];
const ALWAYS_TRUE_KEYS = ['dictionary_enabled', 'redaction_enabled'];
const TEXT_KEYS = [
  ...PROMPT_KEYS,
  'soniox_language_hints',
  'soniox_context_text',
  'correction_trigger',
  'paste_shortcut',
  'message_composer_apps',
  'execution_model',
  'execution_reasoning',
];
export const NUMBER_TEXT_KEYS = [
  'retention_limit',
  'correction_confidence_percent',
  'max_recording_secs',
  'request_timeout_secs',
  'llm_timeout_ms',
  'pre_roll_ms',
  'execution_timeout_secs',
];

export const DRAFT_KEYS = [
  ...TEXT_KEYS,
  'onboarding_step',
  ...BOOLEAN_KEYS,
  ...ALWAYS_TRUE_KEYS,
  ...NUMBER_TEXT_KEYS,
  'microphone',
];

export function draftFromDocument(doc: SettingsDocument): Draft {
  const draft: Draft = {};
  for (const key of TEXT_KEYS) draft[key] = typeof doc[key] === 'string' ? (doc[key] as string) : '';
  draft.onboarding_step = typeof doc.onboarding_step === 'number' ? doc.onboarding_step : 0;
  for (const key of BOOLEAN_KEYS) draft[key] = doc[key] === true;
  for (const key of ALWAYS_TRUE_KEYS) draft[key] = true;
  for (const key of NUMBER_TEXT_KEYS) {
    const value = doc[key];
    draft[key] = typeof value === 'number' ? String(value) : typeof value === 'string' ? value : '';
  }
  draft.microphone = typeof doc.microphone === 'string' && doc.microphone !== '' ? doc.microphone : 'auto';
  return draft;
}

// The body of a save: the snapshot whole (keys the interface never edits
// included) with every draft field written over it.
export function documentFromDraft(
  snapshot: SettingsDocument,
  draft: Draft,
  onboardingCompleted: boolean | null,
): SettingsDocument {
  const doc: SettingsDocument = { ...snapshot };
  for (const key of TEXT_KEYS) doc[key] = String(draft[key] ?? '');
  doc.onboarding_step = Number(draft.onboarding_step ?? 0);
  for (const key of BOOLEAN_KEYS) doc[key] = draft[key] === true;
  for (const key of ALWAYS_TRUE_KEYS) doc[key] = true;
  // Standard numeric conversion: "" is 0, and text that is no number becomes
  // NaN, which the JSON writer sends as null for the server to refuse.
  for (const key of NUMBER_TEXT_KEYS) doc[key] = Number(draft[key] ?? '');
  const microphone = String(draft.microphone ?? '');
  doc.microphone = microphone === '' ? 'auto' : microphone;
  if (onboardingCompleted !== null) doc.onboarding_completed = onboardingCompleted;
  return doc;
}

// A reload with unsaved edits keeps the fields the user changed (those whose
// draft value differs from the draft of the previous snapshot).
export function mergeReloaded(next: Draft, current: Draft, previous: Draft): Draft {
  const merged = { ...next };
  for (const key of DRAFT_KEYS) if (current[key] !== previous[key]) merged[key] = current[key];
  return merged;
}

// What a reload that drops the unsaved edits would take from the user: the
// fields the user changed (as mergeReloaded reads them) whose reloaded value
// is another.
export function editsOverStored(next: Draft, current: Draft, previous: Draft): Draft {
  const mine: Draft = {};
  for (const key of DRAFT_KEYS) if (current[key] !== previous[key] && current[key] !== next[key]) mine[key] = current[key];
  return mine;
}

export type Retention = 'nothing' | 'text' | 'audio';

export function retentionOf(draft: Draft): Retention {
  if (!draft.history_enabled) return 'nothing';
  return draft.archive_enabled ? 'audio' : 'text';
}

export function retentionFields(choice: Retention): Draft {
  return { history_enabled: choice !== 'nothing', archive_enabled: choice === 'audio' };
}

export const CONTEXT_KEYS = ['soniox_screen_vocabulary', 'focused_text_enabled', 'edit_dictionary_suggestions_enabled'];

export const MAX_RETENTION = 10_000;

// Whether committing `text` over the saved limit deletes history, and so
// needs the user's consent first.
export function lowersRetention(text: string, saved: unknown): boolean {
  const value = Number(text);
  return (
    text.trim() !== '' &&
    Number.isInteger(value) &&
    value >= 1 &&
    value <= MAX_RETENTION &&
    typeof saved === 'number' &&
    value < saved
  );
}


export type Provider = 'soniox' | 'cerebras';
export const PROVIDERS: Provider[] = ['soniox', 'cerebras'];

// The body of a save: only the providers the user edited.
export function keysBody(edits: Partial<Record<Provider, string>>): Partial<Record<Provider, string>> {
  const body: Partial<Record<Provider, string>> = {};
  for (const p of PROVIDERS) if (edits[p] !== undefined) body[p] = edits[p];
  return body;
}

