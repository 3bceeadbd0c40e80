import { useId, useRef, useState } from 'preact/hooks';
import { BAD_KEY, KEYS, keyLabel, moveChoice, typedChoice } from './chord';

export function KeyPicker(props: { value: string; onChange(key: string): void; label: string; disabled?: boolean }) {
  const id = useId();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [error, setError] = useState('');
  const field = useRef<HTMLInputElement>(null);

  const openList = () => {
    const current = KEYS.indexOf(props.value);
    setActive(current >= 0 ? current : 0);
    setOpen(true);
  };
  const take = (key: string) => {
    props.onChange(key);
    setError('');
    setOpen(false);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const k = event.key;
    if (k === 'Tab') {
      setOpen(false);
      return;
    }
    if (k === 'Escape') {
      event.preventDefault();
      setOpen(false);
      setError('');
      return;
    }
    if (['ArrowDown', 'ArrowUp', 'ArrowLeft', 'ArrowRight', 'Home', 'End'].includes(k)) {
      event.preventDefault();
      if (!open) openList();
      else setActive((i) => moveChoice(i, k));
      return;
    }
    if (k === 'Enter') {
      event.preventDefault();
      if (!open) openList();
      else take(KEYS[active]);
      return;
    }
    if (['Control', 'Alt', 'Shift', 'Meta'].includes(k)) return;
    event.preventDefault();
    const choice = typedChoice(event);
    if (choice === null) setError(BAD_KEY);
    else take(choice);
  };

  return (
    <div
      class="key-picker"
      onFocusOut={(event) => {
        const next = event.relatedTarget as Node | null;
        if (!next || !(event.currentTarget as HTMLElement).contains(next)) {
          setOpen(false);
          setError('');
        }
      }}
    >
      <input
        ref={field}
        id={`${id}-field`}
        readOnly
        role="combobox"
        aria-label={props.label}
        aria-expanded={open}
        aria-controls={`${id}-list`}
        aria-activedescendant={open ? `${id}-choice-${active}` : undefined}
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? `${id}-error` : undefined}
        title="Press a key or choose below"
        value={keyLabel(props.value)}
        disabled={props.disabled}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={onKeyDown}
      />
      {open && (
        <div
          class="key-grid"
          id={`${id}-list`}
          role="listbox"
          aria-label={`${props.label} choices`}
          onMouseDown={(e) => e.preventDefault()}
        >
          {KEYS.map((key, index) => (
            <div
              key={key || 'off'}
              id={`${id}-choice-${index}`}
              role="option"
              class={`key-choice${index === active ? ' active' : ''}`}
              aria-selected={key === props.value}
              onClick={() => {
                take(key);
                field.current?.focus();
              }}
            >
              {keyLabel(key)}
            </div>
          ))}
        </div>
      )}
      {error && (
        <p class="popup-error" id={`${id}-error`} role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

// A chord shown as key caps; its accessible name is the chord text.
export function ChordDisplay({ chord }: { chord: string }) {
  const parts = chord === '' ? [] : chord.split(' + ');
  return (
    <span class="keycaps" role="img" aria-label={chord}>
      {parts.map((part, i) => (
        <>
          {i > 0 && <span aria-hidden="true">+</span>}
          <kbd class="keycap" aria-hidden="true">
            {part}
          </kbd>
        </>
      ))}
    </span>
  );
}
