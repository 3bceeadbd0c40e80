// The request discussion page: the conversation about a voice action that
// could not run yet, and the user's replies to it.
import { useRef, useState } from 'preact/hooks';
import { client, json } from '../api';
import { usePoll } from '../poll';
import { Alert } from '../ui';
import { historyHref, speakerOf, type Conversation } from './logic';
import '../review/review.css';

export const POLL_MS = 2000;
export const SEND_TIMEOUT_MS = 35_000;

export function DiscussionPage() {
  // undefined until the first reply.
  const [conversation, setConversation] = useState<Conversation | null | undefined>(undefined);
  const [field, setField] = useState('');
  const [sending, setSending] = useState(false);
  const [line, setLine] = useState<{ text: string; error: boolean }>({ text: '', error: false });
  const input = useRef<HTMLTextAreaElement>(null);
  const sendingNow = useRef(false);

  // Paused while a reply is on its way; a round that started before the
  // send is stale (`invalidate`). Only the first round's failure is shown.
  const first = useRef(true);
  const poll = usePoll(async (current) => {
    if (sendingNow.current) return;
    const shown = first.current;
    first.current = false;
    try {
      const reply = await client.request<{ conversation: Conversation | null }>('/api/action-conversation');
      if (current() && !sendingNow.current) setConversation(reply?.conversation ?? null);
    } catch (e) {
      if (shown && current()) setLine({ text: (e as Error).message, error: true });
    }
  }, POLL_MS);

  const send = async () => {
    const text = field.trim();
    if (!conversation || !text || sendingNow.current) return;
    sendingNow.current = true;
    poll.invalidate();
    setSending(true);
    setLine({ text: 'Thinking…', error: false });
    try {
      const reply = await client.request<{ conversation: Conversation | null }>('/api/action-conversation/message', {
        method: 'POST',
        body: json({ id: conversation.id, text }),
        mutation: true,
        timeoutMs: SEND_TIMEOUT_MS,
      });
      setField('');
      setConversation(reply?.conversation ?? null);
      setLine({ text: '', error: false });
    } catch (e) {
      setLine({ text: (e as Error).message, error: true });
    } finally {
      sendingNow.current = false;
      setSending(false);
      input.current?.focus();
    }
  };

  const busy = conversation?.busy ?? false;
  return (
    <div class="discussion-page">
      <header class="review-head">
        <div>
          <p class="kicker">Kivo · voice actions</p>
          <h1>Discuss request</h1>
        </div>
        <a id="history-link" href={historyHref(conversation?.session_id)}>
          View in History
        </a>
      </header>
      <p class="muted">Clarify your request here. Kivo runs the action once it has enough information.</p>
      <section class="card">
        {conversation === null && <p aria-live="polite">No unresolved request. Start with the action shortcut.</p>}
        {conversation && (
          <ol class="thread" aria-live="polite" aria-label="Conversation" tabIndex={0}>
            {conversation.messages.map((message, index) => (
              <li key={index} class={message.role === 'user' ? 'message message-own' : 'message'}>
                <p class="speaker">{speakerOf(message.role)}</p>
                <p class="content" dir="auto">{message.content}</p>
              </li>
            ))}
          </ol>
        )}
        <form
          class="conversation-form"
          onSubmit={(event) => {
            event.preventDefault();
            void send();
          }}
        >
          <label for="message">Your reply</label>
          <textarea
            id="message"
            ref={input}
            dir="auto"
            rows={3}
            maxLength={4000}
            placeholder="Type, or dictate into this field…"
            value={field}
            onInput={(e) => setField((e.currentTarget as HTMLTextAreaElement).value)}
          />
          <div class="actions">
            <button type="submit" id="send" class="primary" disabled={!conversation || busy || sending}>
              Send
            </button>
            <span role="status">{busy ? 'Working…' : line.error ? '' : line.text}</span>
          </div>
        </form>
        <Alert>{line.error ? line.text : ''}</Alert>
      </section>
      <p class="muted">
        Replies use Cerebras. This conversation is kept in memory until replaced by another unresolved request or Kivo restarts.
      </p>
    </div>
  );
}
