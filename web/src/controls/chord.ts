// Chords as the bindings wrapper holds them ("CTRL + SUPER + E"), read into
// modifiers and a key, and built back in the fixed modifier order.

export const MODIFIERS: { code: string; label: string }[] = [
  { code: 'CTRL', label: 'Ctrl' },
  { code: 'ALT', label: 'Alt' },
  { code: 'SHIFT', label: 'Shift' },
  { code: 'SUPER', label: 'Super' },
  { code: 'MOD3', label: 'Hyper' },
];

// Off, Space, A–Z, 0–9, F1–F11: 49 choices.
export const KEYS: string[] = [
  '',
  'SPACE',
  ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.split(''),
  ...'0123456789'.split(''),
  ...Array.from({ length: 11 }, (_, i) => `F${i + 1}`),
];

export const KEY_COLUMNS = 7;
export const NO_MODIFIER = 'Select a modifier, or turn the shortcut off.';
export const BAD_KEY = 'Choose A–Z, 0–9, Space or F1–F11.';

// A chord as a person reads it: Caps Lock acting as Hyper is "MOD3" to
// Hyprland and "Caps Lock" to the user.
export function chordText(chord: string): string {
  return chord.split('MOD3').join('Caps Lock');
}

export function keyLabel(key: string): string {
  return key === '' ? 'Off' : key === 'SPACE' ? 'Space' : key;
}

export interface Chord {
  modifiers: string[];
  key: string;
}

export function readChord(text: string): Chord {
  const parts = text === '' ? [] : text.split(' + ');
  const key = parts.length ? parts[parts.length - 1] : '';
  const modifiers = parts.slice(0, -1).filter((p) => p !== '' && p !== key);
  return { modifiers, key };
}

// Throws the sentence the card shows when the chord cannot be sent.
export function buildChord(chord: Chord): string {
  if (chord.key === '') return '';
  const modifiers = MODIFIERS.map((m) => m.code).filter((code) => chord.modifiers.includes(code));
  if (modifiers.length === 0) throw new Error(NO_MODIFIER);
  return [...modifiers, chord.key].join(' + ');
}

// Where an arrow, Home or End moves the active choice of the key grid.
export function moveChoice(index: number, key: string, count = KEYS.length): number {
  const clamp = (i: number) => Math.min(count - 1, Math.max(0, i));
  switch (key) {
    case 'ArrowDown':
      return clamp(index + KEY_COLUMNS);
    case 'ArrowUp':
      return clamp(index - KEY_COLUMNS);
    case 'ArrowRight':
      return clamp(index + 1);
    case 'ArrowLeft':
      return clamp(index - 1);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return index;
  }
}

// The choice a typed key stands for: a key code, or null when it is none of
// the 49 (or a Ctrl, Alt or Meta chord).
export function typedChoice(event: { key: string; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): string | null {
  if (event.ctrlKey || event.altKey || event.metaKey) return null;
  const key = event.key === ' ' ? 'SPACE' : event.key.toUpperCase();
  return key !== '' && KEYS.includes(key) ? key : null;
}

export interface Replaced {
  chord: string;
  description?: string;
}

export function replacedMessage(replaced: Replaced[] | undefined | null): string {
  if (!replaced || replaced.length === 0) return '';
  const items = replaced.map((r) => (r.description ? `${r.chord} (${r.description})` : r.chord));
  const one = replaced.length === 1;
  return (
    `Using ${items.join(' and ')}. ` +
    `${one ? 'That chord was' : 'Those chords were'} bound to ` +
    `${one ? 'another desktop action' : 'other desktop actions'}, which now stops responding until you free ` +
    `${one ? 'it' : 'them'}.`
  );
}
