// When the settings store saves by itself: a pure rule, so a table of cases
// pins it down. Pages without autosave (setup) save only when asked.

export type AutosaveEvent =
  // The user changed the draft; `immediate` for switches and lists, which
  // save at once, against text typed, which waits for a pause.
  | { kind: 'edit'; immediate: boolean }
  // A save ended. `edited`: the draft changed while it ran; `asked`: a save
  // was asked for while it ran (and answered false at once).
  | { kind: 'ended'; ok: boolean; edited: boolean; asked: boolean };

// 'save': now; 'wait': after the autosave delay, restarted by each edit;
// 'none': nothing until the next event.
export type AutosaveStep = 'save' | 'wait' | 'none';

export function autosaveStep(autosave: boolean, event: AutosaveEvent): AutosaveStep {
  if (!autosave) return 'none';
  if (event.kind === 'edit') return event.immediate ? 'save' : 'wait';
  // A failed save waits for the user (Retry, or the next edit): saving the
  // same refused document again would only repeat the refusal.
  return event.ok && (event.edited || event.asked) ? 'save' : 'none';
}
