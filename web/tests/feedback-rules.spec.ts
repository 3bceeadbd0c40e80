// The feedback page's pure rules as tables, without a browser.
import { expect, test } from '@playwright/test';
import {
  attachmentLine,
  fingerprint,
  historyPath,
  newestId,
  readRetry,
  recordingHint,
  retryFor,
  sendBody,
  withDraft,
  type Attachments,
  type Preview,
} from '../src/feedback/logic';

const preview = (over: Partial<Preview> = {}): Preview => ({
  raw_text: 'raw',
  corrected_text: 'Corrected.',
  audio_sha256: 'ab'.repeat(32),
  audio_size: 32_044,
  ...over,
});
const attached = (over: Partial<Attachments> = {}): Attachments => ({
  preview: preview(),
  entryId: 's-1',
  includeText: false,
  includeAudio: false,
  ...over,
});

test('the attachment line', () => {
  const cases: [boolean, boolean, string][] = [
    [false, false, 'Sending: message.'],
    [true, false, 'Sending: message + raw and corrected text.'],
    [false, true, 'Sending: message + audio recording.'],
    [true, true, 'Sending: message + raw and corrected text + audio recording.'],
  ];
  for (const [text, audio, line] of cases) expect(attachmentLine(text, audio)).toBe(line);
});

test('the send body carries the trimmed text and only the chosen attachments of a preview', () => {
  const cases: [string, string, Attachments, unknown][] = [
    ['blank', ' \n ', attached({ includeText: true }), null],
    ['text only', '  hi  ', attached(), { text: 'hi' }],
    ['with text', 'hi', attached({ includeText: true }), { text: 'hi', transcript: { raw_text: 'raw', corrected_text: 'Corrected.' } }],
    ['with audio', 'hi', attached({ includeAudio: true }), { text: 'hi', audio_id: 's-1', audio_sha256: 'ab'.repeat(32) }],
    ['no preview', 'hi', attached({ preview: null, includeText: true, includeAudio: true }), { text: 'hi' }],
    ['no recording', 'hi', attached({ preview: preview({ audio_sha256: null, audio_size: null }), includeAudio: true }), { text: 'hi' }],
  ];
  for (const [name, field, a, body] of cases) expect(sendBody(field, a), name).toEqual(body);
});

test('a nonce lasts as long as the content it was made for', () => {
  let made = 0;
  const uuid = () => `nonce-${++made}`;
  const hello = fingerprint(sendBody('hello', attached())!);
  const first = retryFor(null, hello, uuid);
  expect(first).toEqual({ fingerprint: hello, nonce: 'nonce-1' });
  // Surrounding blanks do not change the message; a changed text or an
  // added attachment does.
  expect(retryFor(first, fingerprint(sendBody(' hello\n', attached())!), uuid)).toBe(first);
  expect(retryFor(first, fingerprint(sendBody('hello!', attached())!), uuid).nonce).toBe('nonce-2');
  expect(retryFor(first, fingerprint(sendBody('hello', attached({ includeText: true }))!), uuid).nonce).toBe('nonce-3');

  const stored: [string | null, unknown][] = [
    [JSON.stringify(first), first],
    [null, null],
    ['', null],
    ['not json', null],
    ['null', null],
    ['{"fingerprint":"x"}', null],
    ['{"fingerprint":"x","nonce":5}', null],
  ];
  for (const [text, record] of stored) expect(readRetry(text), String(text)).toEqual(record);
});

test('drafts, the read marker, the recording hint and the entry pages', () => {
  const drafts: [string, string, string][] = [
    ['', 'spoken', 'spoken'],
    ['typed', 'spoken', 'typed\nspoken'],
    ['typed', '', 'typed'],
  ];
  for (const [field, draft, joined] of drafts) expect(withDraft(field, draft)).toBe(joined);

  expect(newestId([])).toBe(0);
  expect(newestId([{ id: 3, sender: 'user', text: '' }, { id: 12, sender: 'developer', text: '' }])).toBe(12);

  const hints: [Partial<Preview>, string][] = [
    [{}, '31 KiB · preview locally before sharing'],
    [{ audio_size: 1536 }, '2 KiB · preview locally before sharing'],
    [{ audio_sha256: null, audio_size: null }, 'No retained recording available within the 10 MiB limit.'],
  ];
  for (const [over, hint] of hints) expect(recordingHint(preview(over)), JSON.stringify(over)).toBe(hint);

  expect(historyPath(null)).toBe('/api/history?limit=50');
  expect(historyPath('a+b/c=')).toBe('/api/history?limit=50&cursor=a%2Bb%2Fc%3D');
});
