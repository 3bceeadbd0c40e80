// The feedback page: a private conversation with the developer through the
// daemon, with a voice draft taken over, an optional history entry attached,
// and sends made idempotent by a nonce kept across reloads of the window.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { client, json } from '../api';
import type { HistoryPage, HistorySummary } from '../history/logic';
import { markFeedbackRead } from '../shell/chrome';
import { useRouter } from '../shell/router';
import { PageHeading } from '../ui';
import {
  attachmentLine,
  entryLabel,
  fingerprint,
  historyPath,
  MAX_MESSAGE_CHARS,
  messagesOf,
  messageTime,
  newestId,
  readRetry,
  recordingHint,
  retryFor,
  SENT,
  sendBody,
  senderName,
  transcriptText,
  withDraft,
  type Message,
  type Preview,
  type RetryRecord,
} from './logic';
import './feedback.css';

export const REFRESH_INTERVAL_MS = 3_000;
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

interface Inner {
  messages: Message[];
  lastReply: string;
  message: string;
  status: string;
  failed: boolean;
  sending: boolean;
  entries: HistorySummary[];
  cursor: string | null;
  entryId: string;
  preview: Preview | null;
  previews: number;
  includeText: boolean;
  includeAudio: boolean;
  revision: string | null;
  retry: RetryRecord | null;
}

function Thread({ messages }: { messages: Message[] }) {
  if (messages.length === 0) return <p class="muted">No messages yet. Send your first message below.</p>;
  return (
    <ol class="feedback-messages">
      {messages.map((m) => (
        <li key={m.id} class={m.sender === 'user' ? 'from-user' : 'from-developer'}>
          <p class="feedback-meta">
            <strong>{senderName(m.sender)}</strong> <span class="muted">{messageTime(m.created)}</span>
          </p>
          <p class="feedback-text">{m.text}</p>
          {m.transcript && (
            <details>
              <summary>Shared transcript</summary>
              <pre>{transcriptText(m.transcript.raw_text, m.transcript.corrected_text)}</pre>
            </details>
          )}
          {typeof m.audio_size === 'number' && (
            <audio controls preload="none" src={`/api/feedback/audio/${encodeURIComponent(String(m.id))}`} />
          )}
        </li>
      ))}
    </ol>
  );
}

export function FeedbackPage() {
  const router = useRouter();
  const [, setVersion] = useState(0);
  const changed = () => setVersion((v) => v + 1);
  const ids = useId();
  const field = useRef<HTMLTextAreaElement>(null);
  const thread = useRef<HTMLDivElement>(null);
  const s = useRef<Inner>({
    messages: [],
    lastReply: '',
    message: stored.get(DRAFT_KEY) ?? '',
    status: '',
    failed: false,
    sending: false,
    entries: [],
    cursor: null,
    entryId: '',
    preview: null,
    previews: 0,
    includeText: false,
    includeAudio: false,
    revision: stored.get(REVISION_KEY),
    retry: readRetry(stored.get(RETRY_KEY)),
  }).current;

  const setMessage = (text: string) => {
    s.message = text;
    stored.set(DRAFT_KEY, text);
    changed();
  };

  const show = (status: string, failed: boolean) => {
    s.status = status;
    s.failed = failed;
    changed();
  };
  const fail = (e: unknown) => show((e as Error).message, true);

  const refresh = async () => {
    if (document.visibilityState === 'hidden' || s.sending) return;
    try {
      const state = await client.request<{ revision?: unknown; draft?: unknown }>('/api/feedback/state');
      const revision = typeof state?.revision === 'string' ? state.revision : '';
      // A send that began meanwhile clears the field when it succeeds: the
      // draft waits for the next refresh instead.
      if (revision !== '' && revision !== s.revision && !s.sending) {
        s.revision = revision;
        stored.set(REVISION_KEY, revision);
        const draft = typeof state.draft === 'string' ? state.draft : '';
        if (draft !== '') setMessage(withDraft(s.message, draft));
        field.current?.focus();
        await client.request('/api/feedback/ack', { method: 'POST', body: json({ revision }), mutation: true });
      }
      const reply = await client.request<unknown>('/api/feedback/messages', { timeoutMs: 50_000 });
      const messages = messagesOf(reply);
      markFeedbackRead(newestId(messages));
      const text = JSON.stringify(reply);
      if (text !== s.lastReply) {
        s.lastReply = text;
        s.messages = messages;
        changed();
        requestAnimationFrame(() => {
          if (thread.current) thread.current.scrollTop = thread.current.scrollHeight;
        });
      }
    } catch (e) {
      fail(e);
    }
  };

  const loadEntries = async () => {
    try {
      const page = await client.request<HistoryPage>(historyPath(s.cursor));
      s.entries = [...s.entries, ...(page.items ?? [])];
      s.cursor = typeof page.next_cursor === 'string' && page.next_cursor !== '' ? page.next_cursor : null;
      changed();
    } catch (e) {
      fail(e);
    }
  };

  const choose = async (id: string) => {
    s.entryId = id;
    const request = ++s.previews;
    s.includeText = false;
    s.includeAudio = false;
    s.preview = null;
    changed();
    if (!id) return;
    try {
      const preview = await client.request<Preview>(`/api/feedback/preview/${encodeURIComponent(id)}`);
      if (request !== s.previews) return;
      s.preview = preview;
      changed();
    } catch (e) {
      if (request === s.previews) fail(e);
    }
  };

  const send = async () => {
    const body = sendBody(s.message, s);
    if (s.sending || !body) return;
    s.retry = retryFor(s.retry, fingerprint(body), () => crypto.randomUUID());
    stored.set(RETRY_KEY, JSON.stringify(s.retry));
    s.sending = true;
    show('Sending…', false);
    try {
      await client.request('/api/feedback/send', {
        method: 'POST',
        body: json({ ...body, nonce: s.retry.nonce }),
        mutation: true,
        timeoutMs: 55_000,
      });
      s.message = '';
      stored.set(DRAFT_KEY, null);
      s.retry = null;
      stored.set(RETRY_KEY, null);
      s.entryId = '';
      s.previews += 1;
      s.preview = null;
      s.includeText = false;
      s.includeAudio = false;
      s.sending = false;
      show(SENT, false);
    } catch (e) {
      s.sending = false;
      fail(e);
    }
    await refresh();
  };

  useEffect(() => {
    void refresh();
    void loadEntries();
    const timer = setInterval(() => void refresh(), REFRESH_INTERVAL_MS);
    router.registerRefresh(refresh);
    return () => {
      clearInterval(timer);
      router.registerRefresh(null);
    };
  }, []);

  const preview = s.preview;
  const busy = s.sending;
  return (
    <div class="feedback-page">
      <PageHeading
        kicker="Conversation"
        title="Feedback"
        hint="Tell me what works and what could be better. Replies appear here; I may reply later."
      />
      <section class="card" aria-labelledby={`${ids}-messages`}>
        <h2 id={`${ids}-messages`}>Messages</h2>
        <div class="feedback-thread" ref={thread} role="log" aria-live="polite" aria-labelledby={`${ids}-messages`} tabIndex={0}>
          <Thread messages={s.messages} />
        </div>
      </section>
      <form
        id="compose"
        class="card"
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
      >
        <fieldset disabled={busy}>
          <label for="message">Your message</label>
          <textarea
            id="message"
            ref={field}
            rows={4}
            maxLength={MAX_MESSAGE_CHARS}
            required
            placeholder="Say “feedback” followed by your message, or type here."
            value={s.message}
            onInput={(e) => setMessage((e.currentTarget as HTMLTextAreaElement).value)}
          />
          <details class="feedback-attach">
            <summary>Attach a history entry (optional)</summary>
            <label for={`${ids}-entry`}>History entry</label>
            <select id={`${ids}-entry`} value={s.entryId} onChange={(e) => void choose((e.currentTarget as HTMLSelectElement).value)}>
              <option value="">Choose an entry…</option>
              {s.entries.map((item) => (
                <option key={item.id} value={item.id}>
                  {entryLabel(item)}
                </option>
              ))}
            </select>
            {s.cursor && (
              <button type="button" onClick={() => void loadEntries()}>
                Load older entries
              </button>
            )}
            {preview && (
              <div class="feedback-preview">
                <label class="check">
                  <input
                    type="checkbox"
                    checked={s.includeText}
                    onChange={(e) => {
                      s.includeText = (e.currentTarget as HTMLInputElement).checked;
                      changed();
                    }}
                  />
                  Include raw and corrected text
                </label>
                <pre>{transcriptText(preview.raw_text, preview.corrected_text)}</pre>
                <label class="check">
                  <input
                    type="checkbox"
                    checked={s.includeAudio}
                    disabled={!preview.audio_sha256}
                    aria-describedby={`${ids}-recording`}
                    onChange={(e) => {
                      s.includeAudio = (e.currentTarget as HTMLInputElement).checked;
                      changed();
                    }}
                  />
                  Include audio recording
                </label>
                <p class="hint" id={`${ids}-recording`}>
                  {recordingHint(preview)}
                </p>
                {preview.audio_sha256 && (
                  <audio controls preload="none" src={`/api/audio/${encodeURIComponent(s.entryId)}`} />
                )}
              </div>
            )}
          </details>
          <p class="muted">
            Your message, Kivo version, source revision, and selected attachments are shared. No logs, screen context, or other
            history is sent. Spoken messages use your configured speech provider.
          </p>
          <div class="feedback-send">
            <span id="attachments">{attachmentLine(s.includeText, s.includeAudio)}</span>
            <button type="submit" id="send" class="primary" disabled={busy}>
              Send
            </button>
          </div>
        </fieldset>
      </form>
      {/* Progress is announced politely, a failure at once. */}
      <p class="feedback-status" role="status" aria-live="polite">
        {s.failed ? '' : s.status}
      </p>
      <p class="feedback-status alert" role="alert">
        {s.failed ? s.status : ''}
      </p>
      <p class="muted">
        Your private conversation key stays on this device and survives app updates. Losing it means losing access to this
        conversation. You can ask Maravelin to delete your conversation.
      </p>
    </div>
  );
}
