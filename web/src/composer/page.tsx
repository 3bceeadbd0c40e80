// The message composer page: its own window, opened by the daemon when a
// dictation into a messaging application became a draft. The user refines the
// draft by dictating or typing, then inserts it into the application or
// discards it.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { copyText } from '../clipboard';
import { handFocus } from '../focus';
import { useObserved } from '../observable';
import { Alert, Loading, PageHeading } from '../ui';
import { cardStatus, isBusy, isInsertKey, titleOf } from './logic';
import { ComposerStore } from './store';
import './composer.css';

export function ComposerPage() {
  const store = useMemo(() => new ComposerStore(), []);
  useObserved(store);
  const field = useRef<HTMLTextAreaElement>(null);
  const { view } = store;
  const shown = view.shown;

  useEffect(() => {
    store.start();
    // Shift+Enter inserts from anywhere on the page.
    const onKey = (event: KeyboardEvent) => {
      if (!isInsertKey(event)) return;
      event.preventDefault();
      void store.insert();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      store.dispose();
    };
  }, [store]);

  // The desktop recognises the composer's window by this title: set in the
  // same task as the render, not a frame later.
  useLayoutEffect(() => {
    document.title = titleOf(shown);
  }, [shown?.id]);

  useLayoutEffect(() => {
    if (!store.caretToEnd) return;
    store.caretToEnd = false;
    const el = field.current;
    if (el && document.activeElement === el) el.setSelectionRange(el.value.length, el.value.length);
  });

  const busy = isBusy(view);
  return (
    <div class="composer-page">
      <PageHeading
        kicker="Kivo · message composer"
        title="Message draft"
        actions={
          <button type="button" onClick={() => void store.openSettings()}>
            Settings
          </button>
        }
      />
      <Alert>{view.message}</Alert>
      {!store.loaded ? (
        <Loading />
      ) : !shown ? (
        <section class="card" aria-live="polite">
          <p class="kicker">Waiting</p>
          <h2>No message draft</h2>
          <p class="muted">Dictate while a recognized messaging application is focused.</p>
        </section>
      ) : (
        <>
          {view.conflict && !view.closedElsewhere && (
            <section class="card composer-conflict" aria-labelledby="composer-conflict-title">
              <h2 id="composer-conflict-title">Draft conflict</h2>
              <p>The draft changed elsewhere. Your edits are kept below. Review the latest version before choosing.</p>
              <pre class="composer-latest" dir="auto">{shown.draft}</pre>
              <div class="actions">
                <button type="button" onClick={() => store.resolve('latest')}>
                  Use latest draft
                </button>
                <button type="button" onClick={() => store.resolve('keep')}>
                  Keep my edits
                </button>
              </div>
            </section>
          )}
          <section class="card" aria-labelledby="target-app">
            <header class="card-head">
              <div>
                <p class="kicker">Draft</p>
                <h2 id="target-app">To {shown.target_app || 'the application'}</h2>
              </div>
              <span class={`state ${view.closedElsewhere ? 'state-error' : busy || store.sending ? 'state-saving' : 'state-saved'}`} role="status">
                {cardStatus(view, store.sending)}
              </span>
            </header>
            <form
              onSubmit={(event) => {
                event.preventDefault();
                void store.insert();
              }}
            >
              <div class="field">
                <label for="draft">Message text</label>
                <textarea
                  id="draft"
                  ref={field}
                  dir="auto"
                  rows={7}
                  placeholder="Your dictated message appears here."
                  aria-describedby="draft-hint"
                  disabled={busy || store.sending}
                  // Kept to copy: the daemon holds no draft it could be saved to.
                  readOnly={view.closedElsewhere}
                  value={view.text}
                  onInput={(e) => store.type((e.currentTarget as HTMLTextAreaElement).value)}
                />
                <p class="hint" id="draft-hint">
                  {shown.correction_enabled
                    ? 'Use your dictation shortcut to refine or continue.'
                    : 'Your dictation shortcut adds dictated text. Edit this draft directly.'}
                </p>
              </div>
              <div class="actions composer-actions">
                <button type="submit" class="primary" id="send" disabled={!store.canInsert} aria-describedby="send-hint" aria-keyshortcuts="Shift+Enter">
                  Insert message
                </button>
                <small class="hint" id="send-hint">
                  Shift+Enter to insert
                </small>
                <button type="button" id="close-composer" disabled={!store.canDiscard} onClick={() => void store.discard()}>
                  Discard draft
                </button>
              </div>
              <p class="muted composer-revision" aria-live="polite">
                Draft revision {shown.revision}
              </p>
            </form>
          </section>
        </>
      )}
      {view.kept !== null && <KeptText text={view.kept} store={store} />}
      <p class="composer-note" role="status">
        {store.note}
      </p>
    </div>
  );
}

// The text of a draft that a restart of Kivo took away, beside the draft
// that came after it: nothing of it is saved any more, so it is there to copy.
function KeptText({ text, store }: { text: string; store: ComposerStore }) {
  const [copied, setCopied] = useState('');
  return (
    <section class="card composer-kept" aria-labelledby="composer-kept-title">
      <h2 id="composer-kept-title">Text of the earlier draft</h2>
      <p class="muted" id="composer-kept-hint">
        Kivo restarted and no longer holds this draft. Copy what you still need.
      </p>
      <div class="field">
        <label for="composer-kept">Earlier draft text</label>
        <textarea id="composer-kept" dir="auto" rows={4} readOnly aria-describedby="composer-kept-hint" value={text} />
      </div>
      <div class="actions">
        <button
          type="button"
          onClick={() =>
            void copyText(text).then(
              () => setCopied('Copied.'),
              () => setCopied('Could not copy the text.'),
            )
          }
        >
          Copy text
        </button>
        <button
          type="button"
          onClick={(event) => {
            const button = event.currentTarget;
            store.dismissKept();
            setTimeout(() => handFocus(button, [document.getElementById('draft'), document.getElementById('close-composer')]));
          }}
        >
          Dismiss
        </button>
        <span class="hint" role="status">
          {copied}
        </span>
      </div>
    </section>
  );
}
