// The correction review page: the user explains a recognition mistake, the
// model proposes dictionary entries, the user saves them or cancels.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { useObserved } from '../observable';
import { Alert } from '../ui';
import { ReviewController } from './controller';
import {
  approveLabel,
  canApprove,
  canCancel,
  previousLine,
  spelling,
  titleOf,
  type ProposedEntry,
  type ReviewState,
} from './logic';
import './review.css';

const FIELD_TITLE = 'Dictation goes here while this window is focused and is never pasted.';
const FIELD_PLACEHOLDER = 'For example: “Acme” is a company name; keep its capitalization exactly.';

function Entry({ entry }: { entry: ProposedEntry }) {
  return (
    <li class="review-entry">
      <span class={`badge ${entry.previous ? 'badge-update' : 'badge-add'}`}>{entry.previous ? 'Update' : 'Add'}</span>
      <h3>{entry.term}</h3>
      <p class={entry.description ? undefined : 'muted'}>{entry.description || 'No description'}</p>
      <p class="spelling">Spelling: {spelling(entry.term)}</p>
      {entry.previous && <p class="muted">{previousLine(entry.previous)}</p>}
    </li>
  );
}

function Conversation({ state, thread }: { state: ReviewState; thread: { current: HTMLOListElement | null } }) {
  const last = state.messages.length - 1;
  return (
    <ol class="thread" aria-live="polite" aria-label="Conversation" tabIndex={0} ref={thread}>
      {state.messages.map((message, index) => {
        const own = message.role === 'user';
        return (
          <li key={index} class={own ? 'message message-own' : 'message'}>
            <p class="speaker">{own ? 'You' : 'Assistant'}</p>
            <p class="content" dir="auto">{message.content}</p>
            {index === last && !own && state.entries.length > 0 && (
              <p class="proposed">
                <span class="muted">Proposed spelling · not saved</span>{' '}
                {state.entries.map((e) => e.term).join(', ')}
              </p>
            )}
          </li>
        );
      })}
    </ol>
  );
}

export function ReviewPage() {
  const review = useObserved(useMemo(() => new ReviewController(), []));
  const field = useRef<HTMLTextAreaElement>(null);
  const thread = useRef<HTMLOListElement>(null);

  useEffect(() => {
    document.title = titleOf(null);
    review.onScroll = () => {
      const list = thread.current;
      if (list) list.scrollTop = list.scrollHeight;
    };
    review.start();
    return () => review.dispose();
  }, [review]);

  const { page } = review;
  const shown = page.shown;
  const busy = shown?.busy ?? false;
  const running = page.running !== null;
  const entries = shown?.entries ?? [];

  return (
    <div class="review-page">
      <header class="review-head">
        <h1>Teach the dictionary</h1>
        <div class="actions">
          <a href="/dictionary">Dictionary</a>
          <a href="/prompt">Prompt</a>
        </div>
      </header>
      <Alert>{page.error}</Alert>
      {!shown ? (
        <section class="card" aria-live="polite">
          <p class="kicker">Waiting</p>
          <h2>No review is open</h2>
          <p class="muted">Say the configured correction command after a transcription to start a review.</p>
        </section>
      ) : (
        <>
          <section class="card review-texts">
            <div>
              <h2>Last transcription</h2>
              <p dir="auto">{shown.raw_text || '—'}</p>
            </div>
            <div>
              <h2>Current result</h2>
              <p dir="auto">{shown.corrected_text || '—'}</p>
            </div>
          </section>
          <section class="card">
            <h2>Dictionary preview</h2>
            <div aria-live="polite">
              {entries.length > 0 ? (
                <ul class="review-entries">
                  {entries.map((entry, index) => (
                    <Entry key={`${entry.term}-${index}`} entry={entry} />
                  ))}
                </ul>
              ) : (
                <p class="muted">Nothing proposed yet. Explain the mistake below.</p>
              )}
            </div>
            <div class="actions">
              <button
                type="button"
                id="approve"
                class="primary"
                disabled={!canApprove(page, review.field)}
                onClick={() => void review.approve()}
              >
                {approveLabel(entries.length)}
              </button>
              <button type="button" id="revise" disabled={running || busy} onClick={() => field.current?.focus()}>
                Change spelling or meaning
              </button>
            </div>
          </section>
          <section class="card">
            <div class="review-thread-head">
              <h2>Explain the mistake</h2>
              <span class="state" role="status">
                {page.status}
              </span>
            </div>
            <Conversation state={shown} thread={thread} />
            <form
              class="conversation-form"
              onSubmit={(event) => {
                event.preventDefault();
                void review.send();
              }}
            >
              <textarea
                id="explanation"
                ref={field}
                dir="auto"
                rows={3}
                aria-label="Explain the mistake"
                title={FIELD_TITLE}
                placeholder={FIELD_PLACEHOLDER}
                value={review.field}
                onInput={(e) => review.edit((e.currentTarget as HTMLTextAreaElement).value)}
              />
              <button type="submit" id="send-message" disabled={running || busy}>
                Send
              </button>
            </form>
          </section>
        </>
      )}
      <div class="actions review-close">
        <button type="button" id="close-review" class="danger" disabled={!canCancel(page)} onClick={() => void review.cancel()}>
          Cancel and close review
        </button>
      </div>
      <p class="note" role="status">
        {page.note}
      </p>
    </div>
  );
}
