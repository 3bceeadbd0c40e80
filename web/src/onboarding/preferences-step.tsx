// Setup's preferences screen: what history keeps, the languages spoken and
// a line about the user's work. The edits are saved by the next step.
import { LanguageChips } from '../controls/chips';
import { retentionFields, retentionOf, type Retention } from '../store/draft';
import { useSettings } from '../store/settings';
import { useToasts } from '../shell/toast';
import { TextArea } from '../ui';

const CHOICES: { value: Retention; title: string; text: string }[] = [
  { value: 'nothing', title: 'Nothing', text: 'Leave no history' },
  { value: 'text', title: 'Text', text: 'Find and reuse your words' },
  { value: 'audio', title: 'Text & audio', text: 'Read it or listen back' },
];

export function PreferencesStep() {
  const settings = useSettings();
  const toasts = useToasts();
  const retention = retentionOf(settings.draft);
  return (
    <>
      <h2 id="history-choice">History</h2>
      <p class="muted">Keep a copy on this device so you can find your words again.</p>
      <div class="choices" role="radiogroup" aria-labelledby="history-choice">
        {CHOICES.map((c) => (
          <button
            type="button"
            role="radio"
            class="choice"
            key={c.value}
            aria-checked={retention === c.value}
            tabIndex={retention === c.value ? 0 : -1}
            onClick={() => settings.update(retentionFields(c.value))}
            onKeyDown={(event) => {
              const i = CHOICES.findIndex((x) => x.value === c.value);
              const next =
                event.key === 'ArrowRight' || event.key === 'ArrowDown'
                  ? (i + 1) % CHOICES.length
                  : event.key === 'ArrowLeft' || event.key === 'ArrowUp'
                    ? (i - 1 + CHOICES.length) % CHOICES.length
                    : -1;
              if (next < 0) return;
              event.preventDefault();
              settings.update(retentionFields(CHOICES[next].value));
              const group = (event.currentTarget as HTMLElement).parentElement;
              (group?.children[next] as HTMLElement | undefined)?.focus();
            }}
          >
            <strong>{c.title}</strong>
            <br />
            <span class="muted">{c.text}</span>
          </button>
        ))}
      </div>
      <h2>
        Recognition context <span class="muted">Optional</span>
      </h2>
      <LanguageChips
        label="Languages you speak"
        placeholder="Add a language…"
        value={String(settings.draft.soniox_language_hints ?? '')}
        onChange={(value) => settings.update({ soniox_language_hints: value })}
      />
      <p role="status" class="muted">
        {toasts.message}
      </p>
      <TextArea
        label="What do you do?"
        rows={2}
        placeholder="For example: I design websites and write about typography."
        value={String(settings.draft.soniox_context_text ?? '')}
        onInput={(value) => settings.update({ soniox_context_text: value })}
      />
      <p class="muted">This context is shared with Soniox during dictation. You can change it anytime.</p>
    </>
  );
}
