// Where a visit to setup starts, and how its shortcut reads.
import { chordText } from '../controls/chord';

// Finished setup starts over at the keys; otherwise the stored step, within
// the four progress steps.
export function startStep(snapshot: Record<string, unknown>): number {
  if (snapshot.onboarding_completed === true) return 0;
  const step = typeof snapshot.onboarding_step === 'number' ? snapshot.onboarding_step : 0;
  return Math.min(3, Math.max(0, Math.trunc(step)));
}

// What the practice and last steps say instead of "press your shortcut"
// while none is bound (setup may go on without one when Kivo's bindings are
// not installed).
export const NO_SHORTCUT = 'No dictation shortcut is bound yet. Choose one in the Shortcuts card of the Settings page.';

export function chordLabel(chord: string): string {
  return chord ? chordText(chord) : 'Choose a shortcut';
}

// An error text without a sentence it already said: the close route's
// message ends with the sentence its own prefix begins with.
export function withoutRepeats(text: string): string {
  const sentences = (text.match(/[^.!?]*(?:[.!?]+|$)\s*/g) ?? []).filter((part) => part !== '');
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const sentence of sentences) {
    const key = sentence.trim();
    if (key !== '' && seen.has(key)) continue;
    seen.add(key);
    kept.push(sentence);
  }
  return kept.join('').trim();
}
