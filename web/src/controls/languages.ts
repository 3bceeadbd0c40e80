// Recognition language hints: comma-separated codes, shown as named chips.

export const LANGUAGE_CODES = (
  'af sq ar az eu be bn bs bg ca zh hr cs da nl en et fi fr gl de el gu he hi hu id it ja kn kk ko lv lt mk ' +
  'ms ml mr no fa pl pt pa ro ru sr sk sl es sw sv tl ta te th tr uk ur vi cy'
).split(' ');

export interface Language {
  code: string;
  english: string;
  local: string;
}

// One reader of names per locale: building one per code costs more than the
// whole first render of the settings page.
function namer(locale: string): (code: string) => string {
  let names: Intl.DisplayNames | null = null;
  try {
    names = new Intl.DisplayNames([locale], { type: 'language' });
  } catch {
    names = null;
  }
  return (code) => {
    try {
      return names?.of(code) ?? code;
    } catch {
      return code;
    }
  };
}

export function languages(locale: string = navigator.language): Language[] {
  const english = namer('en');
  const local = namer(locale);
  return LANGUAGE_CODES.map((code) => ({ code, english: english(code), local: local(code) }));
}

// The names are read once per window and only when asked for: starting the
// name tables costs more than the first render of a page.
let named: Language[] | null = null;
export const knownLanguages = (): Language[] | null => named;
export function windowLanguages(): Language[] {
  named ??= languages();
  return named;
}

export function parseLanguages(value: string): string[] {
  const codes: string[] = [];
  for (const part of value.split(',')) {
    const code = part.trim();
    if (code !== '' && !codes.includes(code)) codes.push(code);
  }
  return codes;
}

export function joinLanguages(codes: string[]): string {
  return parseLanguages(codes.join(',')).join(',');
}

export const MAX_SUGGESTIONS = 8;

// How well a language matches the typed text: 0 its code or a name is the
// text, 1 one begins with it, 2 one contains it, null no match. "ja" must
// offer Japanese before Azerbaijani.
function matchRank(l: Language, query: string): number | null {
  if (query === '') return 2;
  const texts = [l.code, l.english, l.local].map((t) => t.toLowerCase());
  if (texts.includes(query)) return 0;
  if (texts.some((t) => t.startsWith(query))) return 1;
  if (texts.some((t) => t.includes(query))) return 2;
  return null;
}

export function suggestions(all: Language[], chosen: string[], typed: string): Language[] {
  const query = typed.trim().toLowerCase();
  return all
    .filter((l) => !chosen.includes(l.code))
    .map((l) => ({ l, rank: matchRank(l, query) }))
    .filter((m): m is { l: Language; rank: number } => m.rank !== null)
    .sort((a, b) => a.rank - b.rank)
    .slice(0, MAX_SUGGESTIONS)
    .map((m) => m.l);
}

// The language whose code, English or local name is the typed text.
export function exactLanguage(all: Language[], typed: string): Language | null {
  const query = typed.trim().toLowerCase();
  if (query === '') return null;
  return (
    all.find(
      (l) => l.code.toLowerCase() === query || l.english.toLowerCase() === query || l.local.toLowerCase() === query,
    ) ?? null
  );
}
