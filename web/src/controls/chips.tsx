// Recognition languages as chips, added from suggestions by keyboard or mouse.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { useToasts } from '../shell/toast';
import { englishName, exactLanguage, joinLanguages, knownLanguages, parseLanguages, suggestions, windowLanguages } from './languages';

export function LanguageChips(props: {
  value: string;
  onChange(value: string): void;
  id?: string;
  label: string;
  placeholder?: string;
  autoFocus?: boolean;
  hint?: string;
}) {
  const { showToast } = useToasts();
  // The chips carry English names; the list to search, with the names in
  // the reader's language, is read at the first focus.
  const [names, setNames] = useState(knownLanguages);
  const all = names ?? [];
  const named = () => {
    if (!names) setNames(windowLanguages());
  };
  const chosen = parseLanguages(props.value);
  const [typed, setTyped] = useState('');
  const [focused, setFocused] = useState(false);
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const base = useId();
  const id = props.id ?? `${base}-input`;
  const listed = suggestions(all, chosen, typed);
  const shown = focused && listed.length > 0;
  const activeIndex = listed.length ? Math.min(active, listed.length - 1) : 0;

  useEffect(() => {
    if (props.autoFocus) input.current?.focus();
  }, []);

  const write = (codes: string[]) => props.onChange(joinLanguages(codes));
  const add = (code: string) => {
    write([...chosen, code]);
    setTyped('');
    setActive(0);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      if (!listed.length) return;
      const step = event.key === 'ArrowDown' ? 1 : -1;
      setActive((activeIndex + step + listed.length) % listed.length);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (typed.trim() !== '' && listed[activeIndex]) {
        add(listed[activeIndex].code);
        return;
      }
      const match = exactLanguage(names ?? windowLanguages(), typed);
      if (match && !chosen.includes(match.code)) add(match.code);
      else if (match) setTyped('');
      else showToast('Choose a language from the suggestions');
    } else if (event.key === 'Escape' && typed !== '') {
      event.preventDefault();
      setTyped('');
    }
  };

  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      {chosen.length > 0 && (
        <div class="chips">
          {chosen.map((code) => {
            const name = englishName(code);
            return (
              <span class="chip" key={code}>
                {name}
                <button type="button" aria-label={`Remove ${name}`} onClick={() => write(chosen.filter((c) => c !== code))}>
                  ×
                </button>
              </span>
            );
          })}
        </div>
      )}
      <div class="chip-input">
        <input
          ref={input}
          id={id}
          role="combobox"
          aria-expanded={shown}
          aria-controls={`${base}-list`}
          aria-autocomplete="list"
          aria-activedescendant={shown ? `${base}-option-${activeIndex}` : undefined}
          aria-describedby={props.hint ? `${base}-hint` : undefined}
          autocomplete="off"
          placeholder={props.placeholder ?? 'Type a language, then Enter'}
          value={typed}
          onInput={(e) => {
            setTyped((e.currentTarget as HTMLInputElement).value);
            setActive(0);
          }}
          onFocus={() => {
            named();
            setFocused(true);
          }}
          onBlur={() => {
            setFocused(false);
            setTyped('');
          }}
          onKeyDown={onKeyDown}
        />
        {shown && (
          <ul class="suggestions" id={`${base}-list`} role="listbox" aria-label={`${props.label} suggestions`} onMouseDown={(e) => e.preventDefault()}>
            {listed.map((l, i) => (
              <li
                key={l.code}
                id={`${base}-option-${i}`}
                role="option"
                aria-selected={i === activeIndex}
                class={i === activeIndex ? 'active' : ''}
                onMouseEnter={() => setActive(i)}
                onClick={() => add(l.code)}
              >
                {l.english} <span class="muted">{l.code}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
      {props.hint && (
        <p class="hint" id={`${base}-hint`}>
          {props.hint}
        </p>
      )}
    </div>
  );
}
