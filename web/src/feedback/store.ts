// The feedback page's state: the thread, the message field (kept across
// reloads of the window with the nonce of a send to retry), the voice draft
// taken over once per revision, and the history entry to attach.
import { client, json } from '../api';
import type { HistoryPage, HistorySummary } from '../history/logic';
import { Observable } from '../observable';
import { markFeedbackRead } from '../shell/chrome';
import {
  fingerprint,
  historyPath,
  messagesOf,
  newestId,
  readRetry,
  retryFor,
  SENT,
  sendBody,
  withDraft,
  type Message,
  type Preview,
  type RetryRecord,
} from './logic';

const DRAFT_KEY = 'feedback-draft';
const REVISION_KEY = 'feedback-revision';
const RETRY_KEY = 'feedback-retry';

// Session storage that a window without it simply does without.
const stored = {
  get(key: string): string | null {
    try {
      return sessionStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string | null) {
    try {
      if (value === null) sessionStorage.removeItem(key);
      else sessionStorage.setItem(key, value);
    } catch {
      // Kept for this page only.
    }
  },
};

export class FeedbackStore extends Observable {
  messages: Message[] = [];
  message = stored.get(DRAFT_KEY) ?? '';
  status = '';
  failed = false;
  sending = false;
  entries: HistorySummary[] = [];
  cursor: string | null = null;
  entryId = '';
  preview: Preview | null = null;
  includeText = false;
  includeAudio = false;

  // The page's own reactions: the field takes the focus when a voice draft
  // arrives, the thread scrolls to a new message.
  onDraft: () => void = () => {};
  onMessages: () => void = () => {};

  private lastReply = '';
  // The failure shown came from a refresh: the next refresh that succeeds
  // clears it (the daemon or the service is back).
  private refreshFailed = false;
  private previews = 0;
  private revision = stored.get(REVISION_KEY);
  private retry: RetryRecord | null = readRetry(stored.get(RETRY_KEY));

  setMessage(text: string) {
    this.message = text;
    stored.set(DRAFT_KEY, text);
    this.changed();
  }

  setInclude(what: 'text' | 'audio', on: boolean) {
    if (what === 'text') this.includeText = on;
    else this.includeAudio = on;
    this.changed();
  }

  private show(status: string, failed: boolean) {
    this.status = status;
    this.failed = failed;
    this.refreshFailed = false;
    this.changed();
  }

  private fail(e: unknown) {
    this.show((e as Error).message, true);
  }

  // One poll round (or the refresh after a send); `current` says whether its
  // reply is still wanted.
  async refresh(current: () => boolean = () => true): Promise<void> {
    if (document.visibilityState === 'hidden' || this.sending) return;
    try {
      const state = await client.request<{ revision?: unknown; draft?: unknown }>('/api/feedback/state');
      const revision = typeof state?.revision === 'string' ? state.revision : '';
      // A send that began meanwhile clears the field when it succeeds: the
      // draft waits for the next refresh instead.
      if (revision !== '' && revision !== this.revision && !this.sending) {
        this.revision = revision;
        stored.set(REVISION_KEY, revision);
        const draft = typeof state.draft === 'string' ? state.draft : '';
        if (draft !== '') this.setMessage(withDraft(this.message, draft));
        this.onDraft();
        await client.request('/api/feedback/ack', { method: 'POST', body: json({ revision }), mutation: true });
      }
      const reply = await client.request<unknown>('/api/feedback/messages', { timeoutMs: 50_000 });
      if (!current()) return;
      const messages = messagesOf(reply);
      markFeedbackRead(newestId(messages));
      const text = JSON.stringify(reply);
      if (text !== this.lastReply) {
        this.lastReply = text;
        this.messages = messages;
        this.changed();
        this.onMessages();
      }
      if (this.failed && this.refreshFailed) this.show('', false);
    } catch (e) {
      if (!current()) return;
      this.fail(e);
      this.refreshFailed = true;
    }
  }

  async loadEntries(): Promise<void> {
    try {
      const page = await client.request<HistoryPage>(historyPath(this.cursor));
      this.entries = [...this.entries, ...(page.items ?? [])];
      this.cursor = typeof page.next_cursor === 'string' && page.next_cursor !== '' ? page.next_cursor : null;
      this.changed();
    } catch (e) {
      this.fail(e);
    }
  }

  async choose(id: string): Promise<void> {
    this.entryId = id;
    const request = ++this.previews;
    this.includeText = false;
    this.includeAudio = false;
    this.preview = null;
    this.changed();
    if (!id) return;
    try {
      const preview = await client.request<Preview>(`/api/feedback/preview/${encodeURIComponent(id)}`);
      if (request !== this.previews) return;
      this.preview = preview;
      this.changed();
    } catch (e) {
      if (request === this.previews) this.fail(e);
    }
  }

  // Sends the message; answers whether a send ran (the thread is then
  // refreshed by the caller, whose poll drops the rounds begun before).
  async send(): Promise<boolean> {
    const body = sendBody(this.message, this);
    if (this.sending || !body) return false;
    this.retry = retryFor(this.retry, fingerprint(body), () => crypto.randomUUID());
    stored.set(RETRY_KEY, JSON.stringify(this.retry));
    this.sending = true;
    this.show('Sending…', false);
    try {
      await client.request('/api/feedback/send', {
        method: 'POST',
        body: json({ ...body, nonce: this.retry.nonce }),
        mutation: true,
        timeoutMs: 55_000,
      });
      this.message = '';
      stored.set(DRAFT_KEY, null);
      this.retry = null;
      stored.set(RETRY_KEY, null);
      this.entryId = '';
      this.previews += 1;
      this.preview = null;
      this.includeText = false;
      this.includeAudio = false;
      this.sending = false;
      this.show(SENT, false);
    } catch (e) {
      this.sending = false;
      this.fail(e);
    }
    return true;
  }
}
