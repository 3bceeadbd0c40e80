// The interface's pure rules as tables, without a browser.
import { expect, test } from '@playwright/test';
import { ApiError, isUnreachable, replyError, toApiError, TIMED_OUT, UNREACHABLE } from '../src/api';
import { BAD_KEY, buildChord, KEYS, moveChoice, NO_MODIFIER, readChord, replacedMessage, typedChoice } from '../src/controls/chord';
import { exactLanguage, joinLanguages, languages, parseLanguages, suggestions } from '../src/controls/languages';
import {
  documentFromDraft,
  draftFromDocument,
  keysBody,
  lowersRetention,
  mergeReloaded,
  retentionFields,
  retentionOf,
} from '../src/store/draft';
import { chordLabel, startStep, withoutRepeats } from '../src/onboarding/steps';
import { autosaveStep, type AutosaveEvent } from '../src/store/autosave';
import { actionToast, initialAdvanced, pageForPath, sameJson, unreadCount } from '../src/shell/pages';
import { themeColors } from '../src/theme';

test('a reply maps to its error or to success', () => {
  const generic = (status: number) => `Request failed (${status}). Refresh and try again.`;
  const cases: [string, number, unknown, boolean, string | null][] = [
    ['204 without a body', 204, undefined, true, null],
    ['200 object', 200, { ok: true }, true, null],
    ['200 array', 200, [1, 2], true, null],
    ['200 with ok false and error', 200, { ok: false, error: 'Service busy or stopped; inspect status before retrying' }, true, 'Service busy or stopped; inspect status before retrying'],
    ['200 with ok false, no error', 200, { ok: false }, true, generic(200)],
    ['200 not JSON', 200, undefined, false, 'Kivo returned an invalid response'],
    ['500 plain text', 500, undefined, false, generic(500)],
    ['409 with error', 409, { error: 'Shortcuts changed elsewhere. Reload this page before saving' }, true, 'Shortcuts changed elsewhere. Reload this page before saving'],
    ['400 with empty error', 400, { error: '' }, true, generic(400)],
    ['403 with a non-string error', 403, { error: 3 }, true, generic(403)],
    ['404 with a JSON string', 404, 'gone', true, generic(404)],
  ];
  for (const [name, status, body, parsed, message] of cases) {
    const error = replyError(status, body, parsed);
    expect(error?.message ?? null, name).toBe(message);
    if (error) expect(error.status, name).toBe(status);
  }
  expect(toApiError(new DOMException('x', 'AbortError')).message).toBe(TIMED_OUT);
  expect(toApiError(new TypeError('Failed to fetch')).message).toBe('Failed to fetch');
  expect(toApiError('nothing like an error')).toMatchObject({ message: UNREACHABLE, status: 0, name: 'ApiError' });
});

test('only a failure without an HTTP status, not a time-out, is one for want of a connection', () => {
  const cases: [string, unknown, boolean][] = [
    ['a refused connection', toApiError(new TypeError('Failed to fetch')), true],
    ['no fetch at all', toApiError('nothing like an error'), true],
    ['the window timed out', toApiError(new DOMException('x', 'AbortError')), false],
    ['a refusal', replyError(412, { error: 'Settings changed elsewhere' }, true), false],
    ['a reply that is not JSON', replyError(200, undefined, false), false],
    ['not an ApiError', new TypeError('Failed to fetch'), false],
    ['a reply without a revision', new ApiError('Missing key revision. Reload keys to retry.', 200), false],
  ];
  for (const [name, error, expected] of cases) expect(isUnreachable(error), name).toBe(expected);
});

test('a theme sets only well-formed colour names and six-digit values', () => {
  expect(
    themeColors({ bg: '#112233', 'surface-2': '#AbCdEf', Bg: '#112233', accent: '#fff', '2x': '#000000', text: 'red', line: 5, 'x-': '#0000001' }),
  ).toEqual([
    ['bg', '#112233'],
    ['surface-2', '#AbCdEf'],
  ]);
  for (const notColors of [null, 'x', ['#000000'], undefined]) expect(themeColors(notColors)).toEqual([]);
});

test('chords are read and built in the fixed modifier order', () => {
  const reads: [string, string[], string][] = [
    ['', [], ''],
    ['CTRL + SUPER + E', ['CTRL', 'SUPER'], 'E'],
    ['MOD3 + R', ['MOD3'], 'R'],
    ['E', [], 'E'],
    ['CTRL +  + E', ['CTRL'], 'E'], // an empty part is dropped
    ['E + CTRL + E', ['CTRL'], 'E'], // a part equal to the key is dropped
  ];
  for (const [text, modifiers, key] of reads) expect(readChord(text), text).toEqual({ modifiers, key });
  const builds: [string[], string, string][] = [
    [['SUPER', 'CTRL'], 'E', 'CTRL + SUPER + E'],
    [['CTRL', 'SUPER'], 'E', 'CTRL + SUPER + E'],
    [['MOD3', 'SHIFT', 'ALT'], 'F11', 'ALT + SHIFT + MOD3 + F11'],
    [['CTRL'], '', ''],
    [[], '', ''],
    [['SUPER'], 'SPACE', 'SUPER + SPACE'],
  ];
  for (const [modifiers, key, chord] of builds) expect(buildChord({ modifiers, key }), chord).toBe(chord);
  expect(() => buildChord({ modifiers: [], key: 'E' })).toThrow(NO_MODIFIER);
});

test('the key picker moves, clamps and reads typed keys', () => {
  expect(KEYS).toHaveLength(49);
  const moves: [number, string, number][] = [
    [0, 'ArrowDown', 7],
    [3, 'ArrowUp', 0],
    [45, 'ArrowDown', 48],
    [0, 'ArrowLeft', 0],
    [48, 'ArrowRight', 48],
    [10, 'ArrowRight', 11],
    [20, 'Home', 0],
    [20, 'End', 48],
  ];
  for (const [from, key, to] of moves) expect(moveChoice(from, key), `${key} from ${from}`).toBe(to);
  expect(KEYS[7]).toBe('F');
  const plain = { ctrlKey: false, altKey: false, metaKey: false };
  const typed: [string, boolean, string | null][] = [
    ['q', false, 'Q'],
    [' ', false, 'SPACE'],
    ['7', false, '7'],
    ['F11', false, 'F11'],
    ['F12', false, null],
    ['ö', false, null],
    ['q', true, null], // Ctrl+Q
  ];
  for (const [key, ctrl, choice] of typed) expect(typedChoice({ ...plain, key, ctrlKey: ctrl }), key).toBe(choice);
  expect(BAD_KEY).toBe('Choose A–Z, 0–9, Space or F1–F11.');
});

test('the replaced-bindings sentence', () => {
  expect(replacedMessage([])).toBe('');
  expect(replacedMessage(undefined)).toBe('');
  expect(replacedMessage([{ chord: 'SUPER + E', description: 'Emoji picker' }])).toBe(
    'Using SUPER + E (Emoji picker). That chord was bound to another desktop action, which now stops responding until you free it.',
  );
  expect(replacedMessage([{ chord: 'SUPER + E', description: '' }, { chord: 'SUPER + R', description: 'Run' }])).toBe(
    'Using SUPER + E and SUPER + R (Run). Those chords were bound to other desktop actions, which now stops responding until you free them.',
  );
});

test('language hints are normalised and matched by code or name', () => {
  const all = languages('de');
  expect(all).toHaveLength(60);
  expect(parseLanguages(' en, de,, en ')).toEqual(['en', 'de']);
  expect(joinLanguages(['en', 'de', 'en'])).toBe('en,de');
  expect(suggestions(all, [], '')).toHaveLength(8);
  expect(suggestions(all, ['en'], 'engl').map((l) => l.code)).toEqual([]);
  expect(suggestions(all, [], 'deutsch').map((l) => l.code)).toEqual(['de']);
  expect(suggestions(all, [], 'GER').map((l) => l.code)).toContain('de');
  const exact: [string, string | null][] = [
    ['de', 'de'],
    ['German', 'de'],
    ['deutsch', 'de'],
    [' FRENCH ', 'fr'],
    ['Germ', null],
    ['', null],
  ];
  for (const [typed, code] of exact) expect(exactLanguage(all, typed)?.code ?? null, typed).toBe(code);

  // A code or name typed whole comes first, then names that begin with the
  // text, then those that contain it ("ja" is inside "Azerbaijani").
  const first: [string, string][] = [
    ['ja', 'ja'],
    ['Ja', 'ja'],
    ['it', 'it'],
    ['ar', 'ar'],
    ['ko', 'ko'],
    ['span', 'es'],
  ];
  for (const [typed, code] of first) expect(suggestions(languages('en'), [], typed)[0]?.code, typed).toBe(code);
  expect(suggestions(languages('en'), [], 'ja').map((l) => l.code)).toContain('az');
});

test('the settings document becomes a draft and back', () => {
  const snapshot = {
    llm_model: 'kept-as-is',
    correction_enabled: true,
    retention_limit: 200,
    microphone: '',
    paste_shortcut: 'CTRL + V',
    soniox_language_hints: 'en,de',
    onboarding_step: 2,
  };
  const draft = draftFromDocument(snapshot);
  expect(draft).toMatchObject({
    correction_enabled: true,
    history_enabled: false,
    dictionary_enabled: true,
    retention_limit: '200',
    max_recording_secs: '',
    microphone: 'auto',
    paste_shortcut: 'CTRL + V',
    correction_prompt: '',
    onboarding_step: 2,
  });
  const body = documentFromDraft(snapshot, { ...draft, retention_limit: '', pre_roll_ms: 'abc', microphone: '' }, null);
  expect(body.llm_model).toBe('kept-as-is');
  expect(body.retention_limit).toBe(0);
  expect(JSON.parse(JSON.stringify(body)).pre_roll_ms).toBeNull();
  expect(body.microphone).toBe('auto');
  expect(body.redaction_enabled).toBe(true);
  expect('onboarding_completed' in body).toBe(false);
  expect(documentFromDraft(snapshot, draft, true).onboarding_completed).toBe(true);

  const previous = draftFromDocument(snapshot);
  const current = { ...previous, paste_shortcut: 'CTRL + SHIFT + V' };
  const next = draftFromDocument({ ...snapshot, paste_shortcut: 'SUPER + V', retention_limit: 300 });
  expect(mergeReloaded(next, current, previous)).toMatchObject({ paste_shortcut: 'CTRL + SHIFT + V', retention_limit: '300' });

  const retention: [boolean, boolean, string][] = [
    [false, false, 'nothing'],
    [false, true, 'nothing'],
    [true, false, 'text'],
    [true, true, 'audio'],
  ];
  for (const [history, archive, choice] of retention) {
    expect(retentionOf({ history_enabled: history, archive_enabled: archive })).toBe(choice);
  }
  expect(retentionFields('nothing')).toEqual({ history_enabled: false, archive_enabled: false });
  expect(retentionFields('audio')).toEqual({ history_enabled: true, archive_enabled: true });
  expect(keysBody({ cerebras: 'csk-1' })).toEqual({ cerebras: 'csk-1' });
});

test('only a whole limit below the saved one asks before deleting history', () => {
  const cases: [string, unknown, boolean][] = [
    ['3', 200, true],
    ['199', 200, true],
    ['200', 200, false],
    ['250', 200, false],
    ['', 200, false],
    ['0', 200, false],
    ['2.5', 200, false],
    ['abc', 200, false],
    ['3', undefined, false],
  ];
  for (const [text, saved, asks] of cases) expect(lowersRetention(text, saved), `${text} over ${saved}`).toBe(asks);
});

test('pages, modes, toasts and counts of the shell', () => {
  const paths: [string, string][] = [
    ['/', 'settings'],
    ['/prompt', 'settings'],
    ['/onboarding', 'onboarding'],
    ['/bookmarks', 'bookmarks'],
    ['/history/', 'settings'],
    ['/nowhere', 'settings'],
    ['/constructor', 'settings'],
  ];
  for (const [path, page] of paths) expect(pageForPath(path), path).toBe(page);
  expect(initialAdvanced('/prompt', () => 'basic')).toBe(true);
  expect(initialAdvanced('/', () => 'advanced')).toBe(true);
  expect(initialAdvanced('/', () => null)).toBe(false);
  expect(
    initialAdvanced('/', () => {
      throw new Error('storage denied');
    }),
  ).toBe(false);
  expect(actionToast('test-start')).toBe('Microphone test started');
  expect(actionToast('copy-last-transcription')).toBe('copy last transcription sent');
  expect(actionToast('recover')).toBe('recover sent');
  const messages = [
    { id: 4, sender: 'developer' },
    { id: 5, sender: 'developer' },
    { id: 6, sender: 'user' },
    { id: 7, sender: 'developer' },
    { id: 3, sender: 'developer' },
  ];
  expect(unreadCount(messages, '3')).toBe(3);
  expect(unreadCount(messages, null)).toBe(4);
  expect(unreadCount('nothing', null)).toBe(0);
  expect(sameJson({ a: [1, { b: null }] }, { a: [1, { b: null }] })).toBe(true);
  expect(sameJson({ a: 1 }, { a: 1, b: undefined })).toBe(false);
  expect(sameJson({ a: [1] }, { a: { 0: 1 } })).toBe(false);
});

test('where setup starts and how its shortcut reads', () => {
  const starts: [Record<string, unknown>, number][] = [
    [{ onboarding_completed: true, onboarding_step: 2 }, 0],
    [{ onboarding_step: 7 }, 3],
    [{ onboarding_step: -1 }, 0],
    [{ onboarding_step: 2 }, 2],
    [{}, 0],
  ];
  for (const [snapshot, step] of starts) expect(startStep(snapshot), JSON.stringify(snapshot)).toBe(step);
  expect(chordLabel('MOD3 + E')).toBe('Caps Lock + E');
  expect(chordLabel('')).toBe('Choose a shortcut');
});

test('an error says each sentence once', () => {
  const cases: [string, string][] = [
    [
      'Setup is saved. Close this window manually. The setup window was not found. Close this window manually.',
      'Setup is saved. Close this window manually. The setup window was not found.',
    ],
    ['Setup is saved. Close this window manually. no responsive Hyprland instance', 'Setup is saved. Close this window manually. no responsive Hyprland instance'],
    ['Request failed (403). Refresh and try again.', 'Request failed (403). Refresh and try again.'],
    ['', ''],
    ['...and then. And then', '...and then. And then'],
  ];
  for (const [text, shown] of cases) expect(withoutRepeats(text), text).toBe(shown);
});

test('when the settings store saves by itself', () => {
  const ended = (ok: boolean, edited: boolean, asked: boolean): AutosaveEvent => ({ kind: 'ended', ok, edited, asked });
  const cases: [boolean, AutosaveEvent, string][] = [
    [true, { kind: 'edit', immediate: true }, 'save'],
    [true, { kind: 'edit', immediate: false }, 'wait'],
    [false, { kind: 'edit', immediate: true }, 'none'],
    [false, { kind: 'edit', immediate: false }, 'none'],
    [true, ended(true, false, false), 'none'],
    [true, ended(true, true, false), 'save'],
    [true, ended(true, false, true), 'save'],
    [true, ended(false, true, true), 'none'],
    [false, ended(true, true, true), 'none'],
  ];
  for (const [autosave, event, step] of cases) expect(autosaveStep(autosave, event), JSON.stringify([autosave, event])).toBe(step);
});
