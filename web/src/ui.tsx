// The controls the pages share.
import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';

export function Card(props: {
  kicker?: string;
  title?: ComponentChildren;
  titleId?: string;
  description?: ComponentChildren;
  actions?: ComponentChildren;
  children?: ComponentChildren;
  class?: string;
  id?: string;
}) {
  return (
    <section class={`card ${props.class ?? ''}`} id={props.id}>
      {(props.kicker || props.title || props.actions) && (
        <header class="card-head">
          <div>
            {props.kicker && <p class="kicker">{props.kicker}</p>}
            {props.title && <h2 id={props.titleId}>{props.title}</h2>}
            {props.description && <p class="muted">{props.description}</p>}
          </div>
          {props.actions && <div class="actions">{props.actions}</div>}
        </header>
      )}
      {props.children}
    </section>
  );
}

export function PageHeading(props: { kicker?: string; title: string; hint?: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <header class="page-heading">
      <div>
        {props.kicker && <p class="kicker">{props.kicker}</p>}
        <h1>{props.title}</h1>
        {props.hint && <p class="muted">{props.hint}</p>}
      </div>
      {props.actions && <div class="actions">{props.actions}</div>}
    </header>
  );
}

export function Grid({ children }: { children: ComponentChildren }) {
  return <div class="grid">{children}</div>;
}

// A labelled field: the label names the control, the hint describes it.
export function Field(props: {
  label: string;
  hint?: ComponentChildren;
  children: (ids: { id: string; hintId?: string }) => ComponentChildren;
  class?: string;
}) {
  const id = useId();
  const hintId = props.hint ? `${id}-hint` : undefined;
  return (
    <div class={`field ${props.class ?? ''}`}>
      <label for={id}>{props.label}</label>
      {props.children({ id, hintId })}
      {props.hint && (
        <p class="hint" id={hintId}>
          {props.hint}
        </p>
      )}
    </div>
  );
}

export function Switch(props: {
  checked: boolean;
  onChange(checked: boolean): void;
  label?: string;
  labelledBy?: string;
  describedBy?: string;
  disabled?: boolean;
  title?: string;
  id?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      id={props.id}
      class="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      aria-labelledby={props.labelledBy}
      aria-describedby={props.describedBy}
      title={props.title}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="switch-thumb" aria-hidden="true" />
    </button>
  );
}

export function SwitchRow(props: {
  label: string;
  hint?: ComponentChildren;
  checked: boolean;
  onChange(checked: boolean): void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div class="switch-row">
      <Switch
        checked={props.checked}
        onChange={props.onChange}
        labelledBy={`${id}-label`}
        describedBy={props.hint ? `${id}-hint` : undefined}
        disabled={props.disabled}
      />
      <div>
        <span class="switch-label" id={`${id}-label`}>
          {props.label}
        </span>
        {props.hint && (
          <p class="hint" id={`${id}-hint`}>
            {props.hint}
          </p>
        )}
      </div>
    </div>
  );
}

export function SelectField(props: {
  label: string;
  hint?: ComponentChildren;
  value: string;
  options: { value: string; label: string }[];
  onChange(value: string): void;
  disabled?: boolean;
}) {
  return (
    <Field label={props.label} hint={props.hint}>
      {({ id, hintId }) => (
        <select
          id={id}
          aria-describedby={hintId}
          value={props.value}
          disabled={props.disabled}
          onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
        >
          {props.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}

export function TextField(props: {
  label: string;
  hint?: ComponentChildren;
  value: string;
  onInput(value: string): void;
  type?: 'text' | 'number' | 'password';
  placeholder?: string;
  disabled?: boolean;
  min?: number;
  max?: number;
  step?: string;
  maxLength?: number;
  autoComplete?: string;
  spellcheck?: boolean;
  dir?: 'auto';
  onBlur?(): void;
  onKeyDown?(event: KeyboardEvent): void;
}) {
  return (
    <Field label={props.label} hint={props.hint}>
      {({ id, hintId }) => (
        <input
          id={id}
          type={(props.type ?? 'text') as 'text'}
          aria-describedby={hintId}
          value={props.value}
          placeholder={props.placeholder}
          disabled={props.disabled}
          min={props.min}
          max={props.max}
          step={props.step}
          maxLength={props.maxLength}
          autocomplete={props.autoComplete}
          spellcheck={props.spellcheck}
          dir={props.dir}
          onBlur={props.onBlur}
          onKeyDown={props.onKeyDown}
          onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
        />
      )}
    </Field>
  );
}

export function TextArea(props: {
  label: string;
  hint?: ComponentChildren;
  value: string;
  rows?: number;
  placeholder?: string;
  disabled?: boolean;
  onInput(value: string): void;
}) {
  return (
    <Field label={props.label} hint={props.hint}>
      {({ id, hintId }) => (
        <textarea
          id={id}
          // Prose the user writes, in whatever direction its language runs.
          dir="auto"
          aria-describedby={hintId}
          rows={props.rows ?? 3}
          placeholder={props.placeholder}
          disabled={props.disabled}
          value={props.value}
          onInput={(e) => props.onInput((e.currentTarget as HTMLTextAreaElement).value)}
        />
      )}
    </Field>
  );
}

export function Loading({ label }: { label?: string }) {
  return (
    <p class="loading" role="status">
      {label ?? 'Loading…'}
    </p>
  );
}

export function Alert({ children }: { children?: ComponentChildren }) {
  if (!children) return null;
  return (
    <p class="alert" role="alert">
      {children}
    </p>
  );
}

// The save-state indicator: a polite status, coloured by state.
export function StateIndicator(props: { state: string; label: string; id?: string }) {
  return (
    <span class={`state state-${props.state}`} id={props.id} role="status" aria-live="polite">
      {props.label}
    </span>
  );
}
