// Formatters of the browser's locale, each made once per window and only
// when first used: starting one costs more than drawing a page of rows, and
// `Date.prototype.toLocaleString` starts one on every call.

let dateTime: Intl.DateTimeFormat | null = null;

// What `toLocaleString()` writes for a date, from one shared formatter.
export function dateTimeText(date: Date): string {
  dateTime ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  });
  return dateTime.format(date);
}

// Whether the shared date formatter has started (its first use is costly).
export const dateTimeStarted = (): boolean => dateTime !== null;

let graphemes: Intl.Segmenter | null | undefined;

// The characters a person sees, a letter with its combining marks as one.
export function graphemesOf(text: string): string[] {
  if (graphemes === undefined) {
    graphemes = typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
  }
  return graphemes ? [...graphemes.segment(text)].map((s) => s.segment) : Array.from(text);
}
