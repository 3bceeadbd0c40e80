// Where a visit to setup starts, and how its shortcut reads.

// Finished setup starts over at the keys; otherwise the stored step, within
// the four progress steps.
export function startStep(snapshot: Record<string, unknown>): number {
  if (snapshot.onboarding_completed === true) return 0;
  const step = typeof snapshot.onboarding_step === 'number' ? snapshot.onboarding_step : 0;
  return Math.min(3, Math.max(0, Math.trunc(step)));
}

export function chordLabel(chord: string): string {
  return chord ? chord.split('MOD3').join('Caps Lock') : 'Choose a shortcut';
}
