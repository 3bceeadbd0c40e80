// The history pages' pure rules as tables, without a browser.
import { expect, test } from '@playwright/test';
import {
  basicQuery,
  countLine,
  decisionLine,
  detailRetryable,
  diffTexts,
  listQueryKey,
  percentile,
  shortDuration,
  statisticsGroups,
  sttModelOf,
  tableDuration,
  thresholdOf,
  tokenChips,
  tokenize,
  unreadableNotices,
  type HistoryPage,
} from '../src/history/logic';

test('the list request of a URL, by mode and kind', () => {
  const cases: [string, boolean, boolean, string][] = [
    ['', true, false, ''],
    ['q=a b&mode=dictation&to=2026-01-02&from=2026-01-01&session=x', true, false, 'q=a%20b&mode=dictation&from=2026-01-01&to=2026-01-02'],
    ['q=&cursor=c1', true, false, 'cursor=c1'],
    ['cursor=', true, true, 'cursor=&bookmarked=true'],
    ['q=hello', false, false, 'mode=dictation'],
    ['', false, true, 'mode=dictation&bookmarked=true'],
  ];
  for (const [query, advanced, flagged, key] of cases) {
    expect(listQueryKey(new URLSearchParams(query), advanced, flagged), `${query} ${advanced} ${flagged}`).toBe(key);
  }
  const basic: [string, string][] = [
    ['q=hello&cursor=c', 'mode=dictation'],
    ['mode=dictation&cursor=c&session=s', 'mode=dictation&cursor=c'],
    ['mode=execution', 'mode=dictation'],
    ['cursor=c', 'mode=dictation'],
    ['session=s', 'mode=dictation'],
  ];
  for (const [query, rewritten] of basic) {
    const out = basicQuery(new URLSearchParams(query));
    expect(Object.fromEntries(out), query).toEqual(Object.fromEntries(new URLSearchParams(rewritten)));
  }
});

test('the count line of a page', () => {
  const page = (start: number, n: number, total: number): HistoryPage => ({
    items: Array.from({ length: n }, (_, i) => ({ id: String(i) })),
    start,
    total,
  });
  expect(countLine(null)).toBe('0–0 of 0 sessions');
  expect(countLine(page(0, 0, 0))).toBe('0–0 of 0 sessions');
  expect(countLine(page(50, 7, 57))).toBe('51–57 of 57 sessions');

  // Rows another program left unreadable take their places on the page.
  const unreadable = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `u${i}`, error: 'invalid JSON' }));
  const cases: [string, HistoryPage, string][] = [
    ['3 of 5 read, no more pages', { ...page(0, 3, 5), unreadable_sessions: unreadable(2) }, '1–5 of 5 sessions (3 shown, 2 could not be read)'],
    ['a later page', { ...page(50, 49, 230), unreadable_sessions: unreadable(1) }, '51–100 of 230 sessions (49 shown, 1 could not be read)'],
    ['none of the page reads', { ...page(0, 0, 2), unreadable_sessions: unreadable(2) }, '1–2 of 2 sessions (0 shown, 2 could not be read)'],
    ['an empty list of unreadable rows', { ...page(0, 3, 3), unreadable_sessions: [] }, '1–3 of 3 sessions'],
  ];
  for (const [name, p, line] of cases) expect(countLine(p), name).toBe(line);
});

test('a session detail that failed: Retry only where asking again may help', () => {
  const cases: [string, number, string, boolean][] = [
    ['unreadable, as a server failure', 500, 'Session h01 could not be read (invalid JSON)', false],
    ['unreadable, as a refusal', 422, 'Session h01 could not be read (label: expected an object)', false],
    ['unreadable, whatever the status', 200, 'Session h01 could not be read (x)', false],
    ['unreadable, after the route\'s sentence', 500, 'Could not load session: Session h01 could not be read (invalid JSON)', false],
    ['not found', 404, 'Session not found', false],
    ['a bad id', 400, 'Invalid session id', false],
    ['another server failure', 500, 'Could not load session', true],
    ['busy', 503, 'History is locked by another program', true],
    ['unreachable', 0, 'Kivo is unreachable from this window', true],
    ['timed out', 0, "Request timed out. Check Kivo's status before trying again.", true],
    ['a sentence that only mentions reading', 500, 'The session could not be read now', true],
  ];
  for (const [name, status, message, retry] of cases) expect(detailRetryable({ status, message }), name).toBe(retry);
});

test('texts split into words, spaces and single marks', () => {
  expect(tokenize('Hello,  wörld_2!\n')).toEqual(['Hello', ',', '  ', 'wörld_2', '!', '\n']);
  expect(tokenize('')).toEqual([]);
});

test('Chinese and Japanese compare by character, other scripts by word', () => {
  const cases: [string, string[]][] = [
    ['今日は晴れ。', ['今', '日', 'は', '晴', 'れ', '。']],
    ['カタカナ', ['カ', 'タ', 'カ', 'ナ']],
    ['Kivo漢字ok', ['Kivo', '漢', '字', 'ok']],
    ['한국어 문장', ['한국어', ' ', '문장']],
    ['שלום עולם', ['שלום', ' ', 'עולם']],
    ['नमस्ते', ['नमस्ते']],
  ];
  for (const [text, tokens] of cases) expect(tokenize(text), text).toEqual(tokens);
  const show = (raw: string, corrected: string) => diffTexts(raw, corrected).map((p) => `${p.kind[0]}:${p.text}`);
  expect(show('我们明天去公园散步', '我们明天早上去公园散步')).toEqual(['e:我们明天', 'a:早上', 'e:去公园散步']);
  expect(show('今日は晴れです', '今日は雨です')).toEqual(['e:今日は', 'r:晴れ', 'a:雨', 'e:です']);
});

test('the difference from raw to corrected text, on both roads', () => {
  const show = (raw: string, corrected: string) => diffTexts(raw, corrected).map((p) => `${p.kind[0]}:${p.text}`);
  expect(show('Hello world', 'Hello, world!')).toEqual(['e:Hello', 'a:,', 'e: world', 'a:!']);
  expect(show('a b c', 'a c')).toEqual(['e:a ', 'r:b ', 'e:c']);
  expect(show('same', 'same')).toEqual(['e:same']);
  expect(show('gone', '')).toEqual(['r:gone']);
  expect(show('', 'new')).toEqual(['a:new']);
  // Ties remove first.
  expect(show('x', 'y')).toEqual(['r:x', 'a:y']);

  // Above 3,000 tokens on one side: the prefix and suffix road.
  const words = (n: number, w: string) => Array.from({ length: n }, () => w).join(' ');
  const long = `start ${words(1600, 'a')} middle ${words(10, 'z')}`;
  const pieces = diffTexts(long, `start ${words(1600, 'a')} centre ${words(10, 'z')}`);
  expect(pieces.map((p) => p.kind)).toEqual(['equal', 'removed', 'added', 'equal']);
  expect(pieces[1].text).toBe('middle');
  expect(pieces[2].text).toBe('centre');
  // Below 3,000 tokens each, but more than 1,000,000 cells: the same road,
  // where the table would have matched the moved word.
  const side = (w: string) => `${words(1050, 'q')} ${w}`; // 2,101 tokens
  const moved = diffTexts(`m ${side('x')}`, `${side('x')} m`);
  expect(moved[0].kind).toBe('removed');
  expect(moved.some((p) => p.kind === 'equal' && p.text.length > 2000)).toBe(false);
  // Within both bounds the table finds the moved word.
  const small = diffTexts(`m ${words(100, 'q')}`, `${words(100, 'q')} m`);
  expect(small.filter((p) => p.kind === 'equal').map((p) => p.text.length)).toEqual([199]);
});

test('nearest-rank percentiles keep finite values not below 0', () => {
  const cases: [unknown[], number, number | null][] = [
    [[400, 100, 300, 200], 0.5, 200],
    [[400, 100, 300, 200], 0.95, 400],
    [[100, 200, 300], 0.5, 200],
    [[5], 0.95, 5],
    [[], 0.5, null],
    [[-1, NaN, Infinity, '7', null], 0.5, null],
    [[-1, 30, '7', 10], 0.5, 10],
  ];
  for (const [values, p, wanted] of cases) expect(percentile(values, p), JSON.stringify(values)).toBe(wanted);
});

test('durations in the facts line and in the tables', () => {
  const cases: [unknown, string, string][] = [
    [0, '0ms', '0 ms'],
    [849.6, '850ms', '850 ms'],
    [1000, '1.0s', '1000 ms'],
    [1260, '1.3s', '1260 ms'],
    [-20, '0ms', '-20 ms'],
    [null, '—', '—'],
    ['12', '—', '—'],
    [NaN, '—', '—'],
  ];
  for (const [value, short, table] of cases) {
    expect(shortDuration(value), String(value)).toBe(short);
    expect(tableDuration(value), String(value)).toBe(table);
  }
});

test('the speech model shown for a record', () => {
  const cases: [Record<string, unknown>, string][] = [
    [{ stt_backend: 'grok' }, 'grok-voice-transcribe-2.0'],
    [{ stt_backend: 'elevenlabs' }, 'scribe_v2_realtime'],
    [{ stt_backend: 'soniox', stt_model: 'other' }, 'stt-rt-v5'],
    [{ stt_backend: 'deepgram' }, 'nova-3'],
    [{ stt_backend: 'assemblyai' }, 'universal-3-5-pro'],
    [{ stt_backend: 'assemblyai', assemblyai_model: 'u2' }, 'u2'],
    [{ stt_backend: 'inworld' }, ''],
    [{ stt_backend: 'inworld', inworld_model: 'iw' }, 'iw'],
    [{ stt_backend: 'openrouter', stt_model: 'whisper' }, 'whisper'],
    [{}, '—'],
  ];
  for (const [settings, model] of cases) expect(sttModelOf(settings), JSON.stringify(settings)).toBe(model);
});

test('the threshold and the decision line', () => {
  const decision = (reason: string, skipped = false) => ({ correction_decision: { threshold: 0.8, skipped, reason } });
  const cases: [Record<string, unknown>, string][] = [
    [{}, 'No confidence skip decision recorded for this session.'],
    [decision('tokens_below_threshold'), 'Correction ran · threshold > 80%'],
    [decision('all_text_tokens_above_threshold', true), 'Correction skipped · threshold > 80%'],
    [decision('token_at_threshold'), 'Correction ran · threshold > 80% · token at threshold'],
    [{ correction_decision: { skipped: false, reason: '' }, settings: { correction_confidence_percent: 92.5 } }, 'Correction ran · threshold > 92.5%'],
  ];
  for (const [record, line] of cases) expect(decisionLine(record), JSON.stringify(record)).toBe(line);
  const thresholds: [Record<string, unknown>, number][] = [
    [{}, 0.8],
    [{ settings: { correction_confidence_percent: 0 } }, 0.8],
    [{ settings: { correction_confidence_percent: 'x' } }, 0.8],
    [{ settings: { correction_confidence_percent: 65 } }, 0.65],
    [{ correction_decision: { threshold: 0.5 }, settings: { correction_confidence_percent: 65 } }, 0.5],
  ];
  for (const [record, threshold] of thresholds) expect(thresholdOf(record)).toBeCloseTo(threshold, 12);
});

test('token verdicts, chips and their names', () => {
  const soniox = {
    provider: 'soniox',
    responses: [
      { tokens: [{ text: 'Hel', confidence: 0.95, is_final: true }, { text: 'lo', confidence: 0.9, is_final: false }] },
      {
        tokens: [
          { text: ',', confidence: 0.99, is_final: true },
          { text: ' world', confidence: 0.8, is_final: true },
          { text: '<end>', confidence: 1, is_final: true },
          { text: 'x', confidence: 1.5, is_final: true },
        ],
      },
    ],
  };
  const chips = tokenChips(soniox, 0.8).chips;
  expect(chips.map((c) => [c.text, c.verdict, c.tone, c.shown])).toEqual([
    ['Hel', 'Above threshold', 'success', '95%'],
    [',', 'Excluded from threshold', 'muted', '99%'],
    [' world', 'At or below threshold', 'warning', '80%'],
    ['<end>', 'Excluded from threshold', 'muted', '100%'],
    ['x', 'Missing or invalid score', 'warning', 'Unavailable'],
  ]);
  expect(chips[0].label).toBe('"Hel": 95%. Above threshold');
  expect(chips[4].label).toBe('"x": unavailable. Missing or invalid score');

  const eleven = tokenChips(
    { provider: 'elevenlabs', words: [{ text: 'Hi', logprob: -0.1, start: 0.1, end: 0.4 }, { word: 'there', logprob: 0.5 }] },
    0.8,
  ).chips;
  expect(eleven[0]).toMatchObject({ shown: '90.483742%', verdict: 'Above threshold', title: 'Above threshold · 0.1–0.4 s · logprob: -0.1' });
  expect(eleven[1]).toMatchObject({ text: 'there', shown: 'Unavailable', verdict: 'Missing or invalid score', title: 'Missing or invalid score · ?–? s · logprob: 0.5' });

  const grok = tokenChips({ provider: 'grok', words: [{ text: 'ok', confidence: 0.7, end: 2 }] }, 0.8).chips;
  expect(grok[0].title).toBe('At or below threshold · ?–2 s');
  const other = tokenChips({ provider: 'deepgram', words: [{ word: 'ok', confidence: 0.99 }] }, 0.8).chips;
  expect(other[0]).toMatchObject({ verdict: 'Provider score', tone: 'muted', title: 'Provider score' });
  expect(tokenChips(undefined, 0.8).chips).toEqual([]);
});

test('statistics group by configuration and summarise delivered rows', () => {
  const row = (over: Record<string, unknown>) => ({
    stt_backend: 'soniox',
    stt_model: 'stt-rt-v5',
    stt_mode: null,
    llm_model: 'm1',
    correction_reasoning: 'low',
    build_revision: 'abc',
    capture_mode: 'warm',
    outcome: 'output_attempted',
    ...over,
  });
  const rows = [
    ...[100, 200, 300, 400].map((ms) => row({ stop_to_output_ms: ms, stt_ms: ms / 2 })),
    row({ stop_to_output_ms: null }),
    row({ outcome: 'failed', stop_to_output_ms: 5 }),
    row({ stt_backend: undefined, stt_model: undefined, stt_mode: 'async', correction_reasoning: '', build_revision: null }),
  ];
  const groups = statisticsGroups(rows);
  expect(groups.map((g) => [g.configuration, g.build, g.delivered, g.total])).toEqual([
    ['soniox / stt-rt-v5 / m1 · low', 'abc · warm', 4, 6],
    ['openrouter / null (async) / m1 · —', 'unknown · warm', 0, 1],
  ]);
  expect(groups[0].timings.slice(1, 4)).toEqual(['200 ms', '400 ms', '100 ms']);
  expect(groups[1].timings.every((t) => t === '—')).toBe(true);
});

test('a notice for each session of the page that does not read, none otherwise', () => {
  const base: HistoryPage = { items: [], total: 0, start: 0 };
  const cases: [HistoryPage | null, string[]][] = [
    [null, []],
    [base, []],
    [{ ...base, unreadable_sessions: [] }, []],
    [
      { ...base, unreadable_sessions: [{ id: 'b2', error: 'invalid JSON' }, { id: 'c', error: 'too deep' }] },
      [
        'Session b2 could not be read (invalid JSON) and is left out of the list.',
        'Session c could not be read (too deep) and is left out of the list.',
      ],
    ],
  ];
  for (const [page, lines] of cases) expect(unreadableNotices(page)).toEqual(lines);
});
