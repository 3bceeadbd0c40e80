// "Retained sessions" writes the draft only when the user commits the value
// (leaving the field or Enter): every saved limit prunes the history at once,
// so saving after each pause while "250" is typed would prune to 2 and 25.
// A commit below the saved limit asks first; raising it saves at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { TextField } from '../ui';
import { lowersRetention, MAX_RETENTION } from '../store/draft';
import { useSettings } from '../store/settings';

export function RetentionField({ disabled }: { disabled: boolean }) {
  const settings = useSettings();
  const draftValue = String(settings.draft.retention_limit ?? '');
  const [text, setText] = useState(draftValue);
  const [asking, setAsking] = useState(false);
  const editing = useRef(false);
  const dialog = useRef<HTMLDialogElement>(null);

  useEffect(() => {
    if (!editing.current && !asking) setText(draftValue);
  }, [draftValue]);

  const savedLimit = settings.snapshot?.retention_limit;
  const commit = () => {
    editing.current = false;
    if (text === draftValue) return;
    if (lowersRetention(text, savedLimit)) {
      setAsking(true);
      dialog.current?.showModal();
      return;
    }
    settings.update({ retention_limit: text }, { immediate: true });
  };
  const cancel = () => {
    setAsking(false);
    dialog.current?.close();
    const restored = typeof savedLimit === 'number' ? String(savedLimit) : draftValue;
    setText(restored);
    if (restored !== draftValue) settings.update({ retention_limit: restored }, { immediate: true });
  };
  const confirm = () => {
    setAsking(false);
    dialog.current?.close();
    settings.update({ retention_limit: text }, { immediate: true });
  };

  return (
    <>
      <TextField
        type="number"
        label="Retained sessions"
        hint="Keep the latest sessions up to this limit. Flagged sessions remain until you remove them."
        min={1}
        max={MAX_RETENTION}
        disabled={disabled}
        value={text}
        onInput={(value) => {
          editing.current = true;
          setText(value);
        }}
        onBlur={commit}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            commit();
          }
        }}
      />
      <dialog
        ref={dialog}
        aria-labelledby="retention-dialog-title"
        aria-describedby="retention-dialog-text"
        onCancel={(event) => {
          event.preventDefault();
          cancel();
        }}
      >
        <h2 id="retention-dialog-title">Delete older history?</h2>
        <p id="retention-dialog-text">
          Sessions beyond the newest {Number(text)} and their audio are deleted now. Flagged sessions stay.
        </p>
        <div class="actions">
          <button type="button" class="danger" onClick={confirm}>
            Delete
          </button>
          {/* The Enter that committed the number must not also confirm the deletion. */}
          <button type="button" autofocus onClick={cancel}>
            Cancel
          </button>
        </div>
      </dialog>
    </>
  );
}
