// The feedback page's rules that need no browser: what a send carries and
// when it keeps its nonce, the attachment and size lines, a voice draft taken
// into the field, and how messages and history entries read.
import { dateTimeText } from '../format';
import { localTime, type HistorySummary } from '../history/logic';

export interface Transcript {
  raw_text?: string | null;
  corrected_text?: string | null;
}

export interface Message {
  id: number;
  sender: string;
  text: string;
  created?: number;
  transcript?: Transcript | null;
  audio_size?: number | null;
}

export interface Preview {
  raw_text: string;
  corrected_text: string;
  audio_sha256: string | null;
  audio_size: number | null;
}

export interface SendBody {
  text: string;
  transcript?: { raw_text: string; corrected_text: string };
  audio_id?: string;
  audio_sha256?: string;
}

// The identity of an unsent message: the same content keeps its nonce, so
// the service can tell a retry from a new message.
export interface RetryRecord {
  fingerprint: string;
  nonce: string;
}

export const MAX_MESSAGE_CHARS = 10_000;
export const NO_RECORDING = 'No retained recording available within the 10 MiB limit.';
export const SENT = 'Sent. Replies will appear here.';

export interface Attachments {
  preview: Preview | null;
  entryId: string;
  includeText: boolean;
  includeAudio: boolean;
}

export function attachmentLine(includeText: boolean, includeAudio: boolean): string {
  const parts = ['message'];
  if (includeText) parts.push('raw and corrected text');
  if (includeAudio) parts.push('audio recording');
  return `Sending: ${parts.join(' + ')}.`;
}

// The send route's body without its nonce, or null when there is nothing to
// send. Attachments go only with a preview of the chosen entry.
export function sendBody(field: string, a: Attachments): SendBody | null {
  const text = field.trim();
  if (text === '') return null;
  const body: SendBody = { text };
  if (a.includeText && a.preview) {
    body.transcript = { raw_text: a.preview.raw_text ?? '', corrected_text: a.preview.corrected_text ?? '' };
  }
  if (a.includeAudio && a.preview && a.preview.audio_sha256) {
    body.audio_id = a.entryId;
    body.audio_sha256 = a.preview.audio_sha256;
  }
  return body;
}

export const fingerprint = (body: SendBody): string => JSON.stringify(body);

// The record a send goes with: the stored one while the content is the same,
// else a new nonce from `uuid`.
export function retryFor(stored: RetryRecord | null, print: string, uuid: () => string): RetryRecord {
  return stored && stored.fingerprint === print ? stored : { fingerprint: print, nonce: uuid() };
}

// A stored retry record, or null for anything else.
export function readRetry(text: string | null): RetryRecord | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text) as Partial<RetryRecord> | null;
    return value && typeof value.fingerprint === 'string' && typeof value.nonce === 'string'
      ? { fingerprint: value.fingerprint, nonce: value.nonce }
      : null;
  } catch {
    return null;
  }
}

// The field after a voice draft arrives: what was typed stays first.
export function withDraft(field: string, draft: string): string {
  return [field, draft].filter((part) => part !== '').join('\n');
}

// The id the read marker takes after a load: the newest message's, or 0.
export function newestId(messages: Message[]): number {
  const last = messages.at(-1);
  return last && Number.isFinite(Number(last.id)) ? Number(last.id) : 0;
}

export function messagesOf(reply: unknown): Message[] {
  const messages = (reply as { messages?: unknown } | null)?.messages;
  return Array.isArray(messages) ? (messages as Message[]) : [];
}

export const senderName = (sender: string): string => (sender === 'user' ? 'You' : 'Maravelin');

export function transcriptText(raw: string | null | undefined, corrected: string | null | undefined): string {
  return `Raw transcription\n${raw ?? ''}\n\nCorrected text\n${corrected ?? ''}`;
}

export function recordingHint(preview: Preview): string {
  if (!preview.audio_sha256 || typeof preview.audio_size !== 'number') return NO_RECORDING;
  return `${Math.round(preview.audio_size / 1024)} KiB · preview locally before sharing`;
}

export const entryLabel = (item: HistorySummary): string => `${localTime(item.created_at)} · ${item.preview || 'Empty session'}`;

export function historyPath(cursor: string | null): string {
  return `/api/history?limit=50${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ''}`;
}

// A message's time, in the browser's locale.
export function messageTime(created: unknown): string {
  return typeof created === 'number' && Number.isFinite(created) ? dateTimeText(new Date(created * 1000)) : '';
}
