// The history pages' rules that need no browser: the list request of a URL,
// the word difference, percentiles, durations, token verdicts and the
// statistics groups.
import { dateTimeText } from '../format';

export const FILTER_KEYS = ['q', 'mode', 'outcome', 'provider', 'from', 'to'] as const;
export type FilterKey = (typeof FILTER_KEYS)[number];
export type Filters = Record<FilterKey, string>;

export const emptyFilters = (): Filters => ({ q: '', mode: '', outcome: '', provider: '', from: '', to: '' });

// A query string with '%20' for spaces (the daemon's reader takes '+' literally).
export function queryString(pairs: [string, string][]): string {
  return pairs.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&');
}

export function pairsOf(params: URLSearchParams): [string, string][] {
  return [...params.entries()];
}

// The query string of the list request for the URL's query.
export function listQueryKey(params: URLSearchParams, advanced: boolean, flagged: boolean): string {
  const pairs: [string, string][] = [];
  if (advanced) {
    for (const key of FILTER_KEYS) {
      const value = params.get(key);
      if (value) pairs.push([key, value]);
    }
  } else {
    pairs.push(['mode', 'dictation']);
  }
  const cursor = params.get('cursor');
  if (cursor !== null) pairs.push(['cursor', cursor]);
  if (flagged) pairs.push(['bookmarked', 'true']);
  return queryString(pairs);
}

// Basic mode shows dictations only: a URL with other filters (or a cursor of
// another list) starts over, and never keeps an open session.
export function basicQuery(params: URLSearchParams): URLSearchParams {
  const next = new URLSearchParams(params);
  const mode = next.get('mode');
  const otherFilter = FILTER_KEYS.some((k) => next.has(k) && !(k === 'mode' && mode === 'dictation'));
  if (otherFilter || (next.has('cursor') && mode !== 'dictation')) {
    for (const key of FILTER_KEYS) next.delete(key);
    next.delete('cursor');
  }
  next.delete('session');
  next.set('mode', 'dictation');
  return next;
}

export interface HistorySummary {
  id: string;
  created_at?: string;
  status?: string;
  mode?: string;
  preview?: string;
  raw_text?: string | null;
  corrected_text?: string | null;
  bookmarked?: boolean;
  bookmark_comment?: string | null;
  duration_ms?: number;
  stop_to_ready_ms?: number | null;
  stt_backend?: string | null;
  has_error?: boolean;
}

export interface HistoryPage {
  items: HistorySummary[];
  total: number;
  start: number;
  next_cursor?: string | null;
  previous_cursor?: string | null;
  skipped_records?: number;
  unreadable_sessions?: { id: string; error: string }[];
}

// One line per session of the page that another program left unreadable:
// which one and why; the rest of the page is shown as usual.
export function unreadableNotices(page: HistoryPage | null): string[] {
  return (page?.unreadable_sessions ?? []).map(
    (row) => `Session ${row.id} could not be read (${row.error}) and is left out of the list.`,
  );
}

// The pager's line: the places the page covers among the matches and their
// total; when some of them could not be read, how many are shown.
export function countLine(page: HistoryPage | null): string {
  const shown = page?.items.length ?? 0;
  const unreadable = page?.unreadable_sessions?.length ?? 0;
  const covered = shown + unreadable;
  const first = !page || covered === 0 ? 0 : page.start + 1;
  const last = !page || covered === 0 ? 0 : page.start + covered;
  const line = `${first}–${last} of ${page?.total ?? 0} sessions`;
  return unreadable > 0 ? `${line} (${shown} shown, ${unreadable} could not be read)` : line;
}

// The daemon's sentence for a stored session that does not read, alone or
// after the route's own ("Could not load session: …").
const UNREADABLE_SESSION = /(?:^|: )Session \S+ could not be read \(/;

// Whether asking again may bring a session's detail the daemon did not
// give: yes when the daemon could not be reached or failed on its side; no
// when it refused the request (a 4xx) or named the session unreadable,
// which is the answer every time, whatever the status code.
export function detailRetryable(error: { status: number; message: string }): boolean {
  if (UNREADABLE_SESSION.test(error.message)) return false;
  return error.status === 0 || error.status >= 500;
}

export function isErrorStatus(item: HistorySummary): boolean {
  const status = item.status ?? '';
  return !!item.has_error || /error|failed|interrupted/.test(status);
}

// Dates and times in the browser's locale.
export function localTime(stamp: unknown): string {
  if (typeof stamp !== 'string' || stamp === '') return '—';
  const date = new Date(stamp);
  return Number.isNaN(date.getTime()) ? stamp : dateTimeText(date);
}

export function rowMeta(item: HistorySummary): string {
  const parts = [
    localTime(item.created_at),
    item.mode === 'execution' ? 'Action' : 'Dictation',
    item.stt_backend || '—',
    `${Math.round((item.duration_ms ?? 0) / 1000)}s audio`,
  ];
  if (typeof item.stop_to_ready_ms === 'number') parts.push(`${Math.round(item.stop_to_ready_ms)}ms to ready`);
  return parts.join(' · ');
}

// ---------------------------------------------------------------- durations

// The facts line: "850ms", "1.3s"; negative counts as 0.
export function shortDuration(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  const ms = Math.max(0, value);
  return ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(1)}s`;
}

// The statistics tables: "850 ms".
export function tableDuration(value: unknown): string {
  return typeof value === 'number' && Number.isFinite(value) ? `${Math.round(value)} ms` : '—';
}

// ---------------------------------------------------------------- percentiles

// Nearest rank over the finite values not below 0; null when there are none.
export function percentile(values: unknown[], p: number): number | null {
  const kept = values.filter((v): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0).sort((a, b) => a - b);
  if (kept.length === 0) return null;
  return kept[Math.max(0, Math.ceil(p * kept.length) - 1)];
}

// ---------------------------------------------------------------- difference

export type PieceKind = 'equal' | 'removed' | 'added';
export interface Piece {
  kind: PieceKind;
  text: string;
}

export const DIFF_MAX_TOKENS = 3000;
export const DIFF_MAX_CELLS = 1_000_000;

// Chinese and Japanese write no spaces between words: each of their
// characters is a token, so inserting two characters marks two, not the
// whole clause.
const TOKENS = /\s+|[\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}]|(?:(?![\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}])[\p{L}\p{M}\p{N}_])+|[^\s\p{L}\p{N}_]/gu;

export function tokenize(text: string): string[] {
  return text.match(TOKENS) ?? [];
}

function push(pieces: Piece[], kind: PieceKind, text: string) {
  if (text === '') return;
  const last = pieces[pieces.length - 1];
  if (last && last.kind === kind) last.text += text;
  else pieces.push({ kind, text });
}

// The pieces from raw to corrected: a longest common subsequence of tokens
// while its table stays small, else the common prefix and suffix around one
// removed and one added run.
export function diffTexts(raw: string, corrected: string): Piece[] {
  const a = tokenize(raw);
  const b = tokenize(corrected);
  const n = a.length;
  const m = b.length;
  const pieces: Piece[] = [];
  if (n > DIFF_MAX_TOKENS || m > DIFF_MAX_TOKENS || (n + 1) * (m + 1) > DIFF_MAX_CELLS) {
    let head = 0;
    while (head < n && head < m && a[head] === b[head]) head++;
    let tail = 0;
    while (tail < n - head && tail < m - head && a[n - 1 - tail] === b[m - 1 - tail]) tail++;
    push(pieces, 'equal', a.slice(0, head).join(''));
    push(pieces, 'removed', a.slice(head, n - tail).join(''));
    push(pieces, 'added', b.slice(head, m - tail).join(''));
    push(pieces, 'equal', a.slice(n - tail).join(''));
    return pieces;
  }
  const width = m + 1;
  const table = new Uint16Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i * width + j] =
        a[i] === b[j] ? 1 + table[(i + 1) * width + j + 1] : Math.max(table[(i + 1) * width + j], table[i * width + j + 1]);
    }
  }
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      push(pieces, 'equal', a[i]);
      i++;
      j++;
    } else if (i < n && (j >= m || table[(i + 1) * width + j] >= table[i * width + j + 1])) {
      push(pieces, 'removed', a[i]);
      i++;
    } else {
      push(pieces, 'added', b[j]);
      j++;
    }
  }
  return pieces;
}

export function diffNote(raw: unknown, corrected: unknown): string {
  const hasRaw = raw !== undefined && raw !== null;
  const hasCorrected = corrected !== undefined && corrected !== null;
  if (!hasRaw && !hasCorrected) return 'No transcript text is available to compare.';
  if (!hasRaw) return 'Raw transcript is unavailable; all corrected text is shown as added.';
  if (!hasCorrected) return 'Corrected text is unavailable; all raw transcript text is shown as removed.';
  if (raw === corrected) return 'No changes — the raw transcript and corrected text are identical.';
  return 'Removed text is crossed out; added text is underlined.';
}

// ---------------------------------------------------------------- confidence

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// 0.904837418 → "90.483742%".
export function percentText(value: number): string {
  return `${Number((value * 100).toFixed(6))}%`;
}

export function thresholdOf(record: Obj): number {
  const decision = record.correction_decision;
  if (isObj(decision) && finite(decision.threshold)) return decision.threshold;
  const settings = isObj(record.settings) ? record.settings : {};
  const percent = settings.correction_confidence_percent;
  return (finite(percent) && percent !== 0 ? percent : 80) / 100;
}

export function decisionLine(record: Obj): string {
  const decision = record.correction_decision;
  if (!isObj(decision)) return 'No confidence skip decision recorded for this session.';
  let line = `Correction ${decision.skipped === true ? 'skipped' : 'ran'} · threshold > ${percentText(thresholdOf(record))}`;
  const reason = decision.reason;
  if (typeof reason === 'string' && reason !== '' && reason !== 'all_text_tokens_above_threshold' && reason !== 'tokens_below_threshold') {
    line += ` · ${reason.replace(/_/g, ' ')}`;
  }
  return line;
}

export const SUPPORTED_PROVIDERS = ['soniox', 'elevenlabs', 'grok'];

export type Verdict = 'Above threshold' | 'At or below threshold' | 'Missing or invalid score' | 'Excluded from threshold' | 'Provider score';

export interface TokenChip {
  text: string;
  confidence: number | null; // a valid score from 0 to 1
  verdict: Verdict;
  tone: 'success' | 'warning' | 'muted';
  title: string;
  shown: string; // the percentage or "Unavailable"
  label: string; // the accessible name
}

interface RawToken {
  text: string;
  confidence: unknown;
  logprob?: unknown;
  start?: unknown;
  end?: unknown;
}

function rawTokens(metadata: Obj, provider: string): RawToken[] {
  if (provider === 'soniox') {
    const responses = Array.isArray(metadata.responses) ? metadata.responses : [];
    return responses.flatMap((response) =>
      (isObj(response) && Array.isArray(response.tokens) ? response.tokens : [])
        .filter((t): t is Obj => isObj(t) && t.is_final === true)
        .map((t) => ({ text: typeof t.text === 'string' ? t.text : '', confidence: t.confidence })),
    );
  }
  const words = Array.isArray(metadata.words) ? metadata.words : [];
  return words.filter(isObj).map((w) => {
    const text = typeof w.text === 'string' ? w.text : typeof w.word === 'string' ? w.word : '';
    const confidence =
      provider === 'elevenlabs' ? (finite(w.logprob) && w.logprob <= 0 ? Math.exp(w.logprob) : null) : w.confidence;
    return { text, confidence, logprob: w.logprob, start: w.start, end: w.end };
  });
}

export function tokenChips(metadata: unknown, threshold: number): { provider: string; supported: boolean; chips: TokenChip[] } {
  const meta = isObj(metadata) ? metadata : {};
  const provider = typeof meta.provider === 'string' ? meta.provider : '';
  const supported = SUPPORTED_PROVIDERS.includes(provider);
  const chips = rawTokens(meta, provider).map((token): TokenChip => {
    const counts = supported && token.text !== '<end>' && token.text !== '<fin>' && /[\p{L}\p{N}]/u.test(token.text);
    const valid = finite(token.confidence) && token.confidence >= 0 && token.confidence <= 1;
    const confidence = valid ? (token.confidence as number) : null;
    let verdict: Verdict;
    if (!supported) verdict = 'Provider score';
    else if (!counts) verdict = 'Excluded from threshold';
    else if (confidence === null) verdict = 'Missing or invalid score';
    else verdict = confidence > threshold ? 'Above threshold' : 'At or below threshold';
    const parts: string[] = [verdict];
    if (provider === 'grok' || provider === 'elevenlabs') {
      const at = (v: unknown) => (v === undefined || v === null ? '?' : String(v));
      parts.push(`${at(token.start)}–${at(token.end)} s`);
    }
    if (provider === 'elevenlabs') parts.push(`logprob: ${finite(token.logprob) ? token.logprob : 'Unavailable'}`);
    const title = parts.join(' · ');
    const shown = confidence === null ? 'Unavailable' : percentText(confidence);
    const tone = counts && confidence !== null && confidence > threshold ? 'success' : counts ? 'warning' : 'muted';
    const json = JSON.stringify(token.text);
    return {
      text: token.text,
      confidence,
      verdict,
      tone,
      title,
      shown,
      label: `${json}: ${confidence === null ? 'unavailable' : shown}. ${title}`,
    };
  });
  return { provider, supported, chips };
}

export function scoreHelp(provider: string): string {
  switch (provider) {
    case 'soniox':
      return 'Exact final provider tokens, in order (including word pieces). Quoted text preserves spaces. Punctuation, whitespace and control markers are excluded. Every text token must exceed the threshold. Earlier streaming guesses are ignored.';
    case 'elevenlabs':
      return 'Committed Scribe words. Percentages are exp(logprob) × 100, not calibrated confidence or directly comparable to Soniox. Hover over a score for raw log probability and timestamps. Missing or unaligned words prevent skipping.';
    case 'grok':
      return 'Final Grok words with entropy-based confidence when returned; scores are not calibrated against other providers. Missing or unaligned scores prevent skipping correction.';
    default:
      return 'Provider word scores, when available. Confidence-based skipping is supported for Soniox and Scribe.';
  }
}

// The speech model a record was transcribed with, by its backend.
export function sttModelOf(settings: unknown): string {
  const s = isObj(settings) ? settings : {};
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  switch (s.stt_backend) {
    case 'grok':
      return 'grok-voice-transcribe-2.0';
    case 'elevenlabs':
      return 'scribe_v2_realtime';
    case 'soniox':
      return 'stt-rt-v5';
    case 'deepgram':
      return 'nova-3';
    case 'assemblyai':
      return text(s.assemblyai_model) ?? 'universal-3-5-pro';
    case 'inworld':
      return text(s.inworld_model) ?? '';
    default:
      return text(s.stt_model) ?? '—';
  }
}

// ---------------------------------------------------------------- statistics

export type TimingRow = Record<string, unknown>;

export const TIMING_COLUMNS: [string, string][] = [
  ['Audio p50', 'audio_duration_ms'],
  ['Stop→output p50', 'stop_to_output_ms'],
  ['Stop→output p95', 'stop_to_output_ms'],
  ['STT p50', 'stt_ms'],
  ['Correction p50', 'correction_ms'],
  ['Paste p50', 'paste_ms'],
  ['WebSocket connect p50', 'websocket_connect_ms'],
  ['First partial p50', 'first_partial_ms'],
  ['STT after stop p50', 'stt_after_stop_ms'],
];

export interface StatsGroup {
  configuration: string;
  build: string;
  delivered: number;
  total: number;
  timings: string[]; // in the order of TIMING_COLUMNS
}

const orNull = (v: unknown) => (v === undefined || v === null ? null : v);

export function isDelivered(row: TimingRow): boolean {
  return row.outcome === 'output_attempted' && finite(row.stop_to_output_ms) && row.stop_to_output_ms >= 0;
}

export function statisticsGroups(rows: TimingRow[]): StatsGroup[] {
  const groups = new Map<string, TimingRow[]>();
  for (const row of rows) {
    const backend = typeof row.stt_backend === 'string' ? row.stt_backend : 'openrouter';
    const key = JSON.stringify([
      backend,
      ...['stt_model', 'llm_model', 'correction_reasoning', 'build_revision', 'capture_mode', 'stt_mode'].map((k) => orNull(row[k])),
    ]);
    const members = groups.get(key);
    if (members) members.push(row);
    else groups.set(key, [row]);
  }
  return [...groups.values()].map((members) => {
    const row = members[0];
    const backend = typeof row.stt_backend === 'string' ? row.stt_backend : 'openrouter';
    const print = (v: unknown) => String(orNull(v));
    const mode = typeof row.stt_mode === 'string' && row.stt_mode !== '' ? ` (${row.stt_mode})` : '';
    const reasoning = typeof row.correction_reasoning === 'string' && row.correction_reasoning !== '' ? row.correction_reasoning : '—';
    const delivered = members.filter(isDelivered);
    return {
      configuration: `${backend} / ${print(row.stt_model)}${mode} / ${print(row.llm_model)} · ${reasoning}`,
      build: `${typeof row.build_revision === 'string' && row.build_revision !== '' ? row.build_revision : 'unknown'} · ${print(row.capture_mode)}`,
      delivered: delivered.length,
      total: members.length,
      timings: TIMING_COLUMNS.map(([label, field]) =>
        tableDuration(percentile(delivered.map((r) => r[field]), label.endsWith('p95') ? 0.95 : 0.5)),
      ),
    };
  });
}

// The loaded rows as JSON lines, in the order received, with a final line break.
export function performanceJsonl(rows: TimingRow[]): string {
  return rows.map((r) => JSON.stringify(r)).join('\n') + (rows.length ? '\n' : '');
}
