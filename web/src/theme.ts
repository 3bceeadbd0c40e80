// The desktop theme carried by every status reply, applied to the root
// element as CSS custom properties so that an open window follows the desktop
// without reloading.

const NAME = /^[a-z][a-z0-9-]*$/;
const VALUE = /^#[0-9a-f]{6}$/i;

// The colours a theme may set: only well-formed names and six-digit values.
export function themeColors(colors: unknown): [string, string][] {
  if (typeof colors !== 'object' || colors === null || Array.isArray(colors)) return [];
  return Object.entries(colors as Record<string, unknown>).filter(
    (entry): entry is [string, string] => NAME.test(entry[0]) && typeof entry[1] === 'string' && VALUE.test(entry[1]),
  );
}

const ALIASES: [string, string][] = [
  ['--amber', 'var(--accent)'],
  ['--amber-strong', 'var(--accent)'],
  ['--red', 'var(--danger)'],
  ['--page-background', 'var(--bg)'],
  ['--shadow', '0 18px 50px #00000022'],
];

let applied: unknown = undefined;
let appliedAny = false;

export function applyTheme(theme: unknown, root: HTMLElement = document.documentElement): void {
  if (typeof theme !== 'object' || theme === null || Array.isArray(theme)) return;
  const { revision, mode, colors } = theme as { revision?: unknown; mode?: unknown; colors?: unknown };
  if (appliedAny && revision === applied) return;
  for (const [name, value] of themeColors(colors)) root.style.setProperty(`--${name}`, value);
  if (mode === 'light' || mode === 'dark') {
    root.style.colorScheme = mode;
    root.dataset.mode = mode;
  }
  for (const [name, value] of ALIASES) root.style.setProperty(name, value);
  applied = revision;
  appliedAny = true;
}
