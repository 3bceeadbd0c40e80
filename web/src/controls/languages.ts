// Recognition language hints: comma-separated codes, shown as named chips.

// The English names, as Chromium's own name tables give them. Kept here so a
// window shows its chips without starting the browser's language tables, which
// costs more than the whole first render of the settings page; only a reader
// who searches in another language starts them, at the first search.
const ENGLISH_NAMES: Record<string, string> = {
  af: 'Afrikaans',
  sq: 'Albanian',
  ar: 'Arabic',
  az: 'Azerbaijani',
  eu: 'Basque',
  be: 'Belarusian',
  bn: 'Bangla',
  bs: 'Bosnian',
  bg: 'Bulgarian',
  ca: 'Catalan',
  zh: 'Chinese',
  hr: 'Croatian',
  cs: 'Czech',
  da: 'Danish',
  nl: 'Dutch',
  en: 'English',
  et: 'Estonian',
  fi: 'Finnish',
  fr: 'French',
  gl: 'Galician',
  de: 'German',
  el: 'Greek',
  gu: 'Gujarati',
  he: 'Hebrew',
  hi: 'Hindi',
  hu: 'Hungarian',
  id: 'Indonesian',
  it: 'Italian',
  ja: 'Japanese',
  kn: 'Kannada',
  kk: 'Kazakh',
  ko: 'Korean',
  lv: 'Latvian',
  lt: 'Lithuanian',
  mk: 'Macedonian',
  ms: 'Malay',
  ml: 'Malayalam',
  mr: 'Marathi',
  no: 'Norwegian',
  fa: 'Persian',
  pl: 'Polish',
  pt: 'Portuguese',
  pa: 'Punjabi',
  ro: 'Romanian',
  ru: 'Russian',
  sr: 'Serbian',
  sk: 'Slovak',
  sl: 'Slovenian',
  es: 'Spanish',
  sw: 'Swahili',
  sv: 'Swedish',
  tl: 'Filipino',
  ta: 'Tamil',
  te: 'Telugu',
  th: 'Thai',
  tr: 'Turkish',
  uk: 'Ukrainian',
  ur: 'Urdu',
  vi: 'Vietnamese',
  cy: 'Welsh',
};

export const LANGUAGE_CODES = Object.keys(ENGLISH_NAMES);

// A code's English name, or the code itself for one Kivo does not list.
export const englishName = (code: string): string => ENGLISH_NAMES[code] ?? code;

export interface Language {
  code: string;
  english: string;
  local: string;
}

// One reader of names per locale: building one per code costs many times more.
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
  const local = /^en\b/i.test(locale) ? englishName : namer(locale);
  return LANGUAGE_CODES.map((code) => ({ code, english: englishName(code), local: local(code) }));
}

// The local names are read once per window, when a search first needs them.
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
