// The feedback page: a private conversation with the developer through the
// daemon, with a voice draft taken over, an optional history entry attached,
// and sends made idempotent by a nonce kept across reloads of the window.
import { useEffect, useId, useMemo, useRef } from 'preact/hooks';
import { useObserved } from '../observable';
import { usePoll } from '../poll';
import { useRouter } from '../shell/router';
import { PageHeading } from '../ui';
import { Attachment } from './attach';
import { attachmentLine, MAX_MESSAGE_CHARS } from './logic';
import { FeedbackStore } from './store';
import { Thread } from './thread';
import './feedback.css';

export const REFRESH_INTERVAL_MS = 3_000;

export function FeedbackPage() {
  const router = useRouter();
  const store = useObserved(useMemo(() => new FeedbackStore(), []));
  const ids = useId();
  const field = useRef<HTMLTextAreaElement>(null);
  const thread = useRef<HTMLDivElement>(null);
  store.onDraft = () => field.current?.focus();
  store.onMessages = () =>
    requestAnimationFrame(() => {
      if (thread.current) thread.current.scrollTop = thread.current.scrollHeight;
    });
  const poll = usePoll((current) => store.refresh(current), REFRESH_INTERVAL_MS);

  const send = async () => {
    if (!(await store.send())) return;
    // What the thread shows now includes the send: replies of rounds that
    // started before it are stale.
    poll.invalidate();
    await store.refresh();
  };

  useEffect(() => {
    void store.loadEntries();
    router.registerRefresh(() => store.refresh());
    return () => router.registerRefresh(null);
  }, []);

  const s = store;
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
            dir="auto"
            rows={4}
            maxLength={MAX_MESSAGE_CHARS}
            required
            placeholder="Say “feedback” followed by your message, or type here."
            value={s.message}
            onInput={(e) => s.setMessage((e.currentTarget as HTMLTextAreaElement).value)}
          />
          <Attachment store={store} id={`${ids}-entry`} />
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
