// "Set up later" asks first, in a modal dialog that keeps the focus.
import type { RefObject } from 'preact';

export function SkipDialog(props: { dialog: RefObject<HTMLDialogElement | null>; returnTo: RefObject<HTMLButtonElement | null>; skip(): void }) {
  const close = () => props.dialog.current?.close();
  return (
    <dialog
      ref={props.dialog}
      aria-labelledby="skip-title"
      aria-describedby="skip-text"
      onClose={() => props.returnTo.current?.focus()}
    >
      <div class="card-head">
        <h2 id="skip-title">Leave setup for later?</h2>
        <button type="button" aria-label="Close" onClick={close}>
          ×
        </button>
      </div>
      <p id="skip-text">
        Both keys are needed: Soniox for speech, Cerebras for correction and voice actions. You also need an applied dictation
        shortcut. Resume setup from Settings.
      </p>
      <div class="actions">
        <button type="button" onClick={close}>
          Keep setting up
        </button>
        <button
          type="button"
          onClick={() => {
            close();
            props.skip();
          }}
        >
          Skip anyway
        </button>
      </div>
    </dialog>
  );
}
