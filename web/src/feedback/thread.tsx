// The conversation's messages, oldest first, with a shared transcript and a
// recording where a message carries them.
import { messageTime, senderName, transcriptText, type Message } from './logic';

export function Thread({ messages }: { messages: Message[] }) {
  if (messages.length === 0) return <p class="muted">No messages yet. Send your first message below.</p>;
  return (
    <ol class="feedback-messages">
      {messages.map((m) => (
        <li key={m.id} class={m.sender === 'user' ? 'from-user' : 'from-developer'}>
          <p class="feedback-meta">
            <strong>{senderName(m.sender)}</strong> <span class="muted">{messageTime(m.created)}</span>
          </p>
          <p class="feedback-text" dir="auto">{m.text}</p>
          {m.transcript && (
            <details>
              <summary>Shared transcript</summary>
              <pre dir="auto">{transcriptText(m.transcript.raw_text, m.transcript.corrected_text)}</pre>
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
