// The settings page: every change saves itself.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { client } from '../api';
import { InputDeviceCard } from '../controls/microphone';
import { LanguageChips } from '../controls/chips';
import { ShortcutsCard } from '../controls/shortcuts';
import { useSaveWhenBack } from '../reconnect';
import { useSendAction } from '../shell/actions';
import { useMode } from '../shell/mode';
import { useRouter } from '../shell/router';
import { useStatus } from '../shell/status';
import { useToasts } from '../shell/toast';
import { Alert, Card, Loading, PageHeading, SelectField, StateIndicator, SwitchRow, TextArea, TextField } from '../ui';
import { CONTEXT_KEYS, retentionFields, retentionOf, type Retention } from '../store/draft';
import { useKeys, type Provider } from '../store/keys';
import { MAIN_PROMPTS, SUPPORTING_PROMPTS, type PromptInfo } from '../store/prompts';
import { RetentionField } from './retention';
import { SAVE_STATE_LABELS, saveIndicator, useSettings } from '../store/settings';

function KeysPanel() {
  const router = useRouter();
  const { showToast } = useToasts();
  const keys = useKeys(showToast, { autosave: true });
  const [open, setOpen] = useState(false);
  const [show, setShow] = useState(false);

  useEffect(() => {
    if (open && !keys.loaded && !keys.loading && !keys.error) void keys.load();
  }, [open]);

  useEffect(() => {
    router.registerLeaveGuard(() => keys.save());
    const warn = (event: BeforeUnloadEvent) => {
      if (keys.hasEdits || keys.saving) event.preventDefault();
    };
    window.addEventListener('beforeunload', warn);
    return () => {
      router.registerLeaveGuard(null);
      window.removeEventListener('beforeunload', warn);
    };
  }, []);

  const state = keys.error ? 'error' : !keys.loaded ? 'loading' : keys.saving ? 'saving' : keys.hasEdits ? 'dirty' : 'saved';
  return (
    <details class="keys-panel" onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>API keys</summary>
      <div class="actions">
        <StateIndicator state={state} label={SAVE_STATE_LABELS[state]} />
        <button type="button" onClick={() => setShow(!show)}>
          {show ? 'Hide keys' : 'Show keys'}
        </button>
      </div>
      <p class="muted">Keys save privately on this device. Saving does not verify provider access or quota.</p>
      {(['soniox', 'cerebras'] as Provider[]).map((provider) => (
        <TextField
          key={provider}
          label={provider === 'soniox' ? 'Soniox API key' : 'Cerebras API key'}
          type={show ? 'text' : 'password'}
          autoComplete="off"
          spellcheck={false}
          maxLength={4096}
          disabled={!keys.loaded || keys.loading}
          value={keys.values[provider]}
          onInput={(value) => keys.edit(provider, value)}
        />
      ))}
      <Alert>{keys.error}</Alert>
      {keys.error && (
        <div class="actions">
          {keys.loaded && (
            <button type="button" disabled={keys.saving} onClick={() => void keys.save()}>
              Retry save
            </button>
          )}
          <button type="button" disabled={keys.loading || keys.saving} onClick={() => void keys.load()}>
            Reload keys
          </button>
        </div>
      )}
    </details>
  );
}

function PromptTabs(props: { name: string; prompts: PromptInfo[] }) {
  const settings = useSettings();
  const [selected, setSelected] = useState(0);
  const tabs = useRef<(HTMLButtonElement | null)[]>([]);
  const id = useId();
  const select = (index: number) => {
    setSelected(index);
    tabs.current[index]?.focus();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const n = props.prompts.length;
    const moves: Record<string, number> = {
      ArrowRight: (selected + 1) % n,
      ArrowLeft: (selected - 1 + n) % n,
      Home: 0,
      End: n - 1,
    };
    if (event.key in moves) {
      event.preventDefault();
      select(moves[event.key]);
    }
  };
  const prompt = props.prompts[selected];
  return (
    <div>
      <div role="tablist" aria-label={props.name} class="tabs" onKeyDown={onKeyDown}>
        {props.prompts.map((p, i) => (
          <button
            type="button"
            role="tab"
            class="tab"
            key={p.key}
            id={`${id}-tab-${i}`}
            ref={(el) => {
              tabs.current[i] = el;
            }}
            aria-selected={i === selected}
            aria-controls={`${id}-panel`}
            tabIndex={i === selected ? 0 : -1}
            onClick={() => select(i)}
          >
            {p.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${id}-panel`} aria-labelledby={`${id}-tab-${selected}`}>
        <TextArea
          key={prompt.key}
          label={`${prompt.label} prompt`}
          hint={prompt.description}
          rows={12}
          value={String(settings.draft[prompt.key] ?? '')}
          onInput={(value) => settings.update({ [prompt.key]: value })}
        />
        <p class="muted">
          settings.json → <code>{prompt.key}</code>
        </p>
        <button type="button" onClick={() => void settings.restoreDefaultPrompt(prompt.key)}>
          Restore default prompt
        </button>
      </div>
    </div>
  );
}

function PromptEditor() {
  return (
    <div class="prompt-editor">
      <p class="muted">All prompts autosave to settings.json and can also be edited there directly.</p>
      <PromptTabs name="Main prompts" prompts={MAIN_PROMPTS} />
      <details>
        <summary>Supporting prompts ({SUPPORTING_PROMPTS.length})</summary>
        <p class="muted">Extra instructions used alongside the main prompts, including context, response format, and retries.</p>
        <PromptTabs name="Supporting prompts" prompts={SUPPORTING_PROMPTS} />
      </details>
    </div>
  );
}

function SettingsForm({ startOpen }: { startOpen: boolean }) {
  const settings = useSettings();
  const { draft } = settings;
  const { advancedMode } = useMode();
  const text = (key: string) => String(draft[key] ?? '');
  const flag = (key: string) => draft[key] === true;
  const set = (key: string, immediate = false) => (value: string | boolean) => settings.update({ [key]: value }, { immediate });
  const correction = flag('correction_enabled');
  const retention = retentionOf(draft);
  const contextOn = CONTEXT_KEYS.filter((k) => flag(k)).length;
  const showHide = [
    { value: 'show', label: 'Show' },
    { value: 'hide', label: 'Hide' },
  ];
  const number = (key: string, label: string, min: number, max: number, hint?: string, step?: string) => (
    <TextField type="number" label={label} hint={hint} min={min} max={max} step={step} value={text(key)} onInput={set(key)} />
  );

  return (
    <form
      id="settings-form"
      onSubmit={(event) => {
        event.preventDefault();
        void settings.save({ forceDirty: true });
      }}
    >
      <KeysPanel />
      <SelectField
        label="Mode"
        hint="With correction sends the transcript to Cerebras to polish it. Dictionary suggestions from edits are controlled separately."
        value={correction ? 'correction' : 'dictation'}
        options={[
          { value: 'dictation', label: 'Dictation only' },
          { value: 'correction', label: 'With correction' },
        ]}
        onChange={(value) => settings.update({ correction_enabled: value === 'correction' }, { immediate: true })}
      />
      <h3>Languages and context</h3>
      <LanguageChips
        label="Languages"
        hint="Leave empty for automatic detection."
        value={text('soniox_language_hints')}
        onChange={(value) => settings.update({ soniox_language_hints: value })}
      />
      <TextArea
        label="What do you usually dictate about?"
        rows={2}
        placeholder="Optional: your work, interests, or specialist vocabulary"
        hint="Sent to Soniox to help recognition. Leave blank if you prefer."
        value={text('soniox_context_text')}
        onInput={set('soniox_context_text')}
      />
      {advancedMode ? (
        <>
          <SwitchRow
            label="Use screen context"
            hint="Read visible screen text locally. Cerebras selects useful terms to improve Soniox recognition. Screenshots are not saved or uploaded."
            checked={flag('soniox_screen_vocabulary')}
            onChange={set('soniox_screen_vocabulary', true)}
          />
          <SwitchRow
            label="Surrounding text and edit detection"
            hint="Use nearby text for spacing and list punctuation, and watch corrections to your last dictation. Requires the Kivo fcitx5 add-on. Field text and edits stay out of history."
            checked={flag('focused_text_enabled')}
            onChange={set('focused_text_enabled', true)}
          />
          <SwitchRow
            label="Dictionary suggestions from edits"
            hint="Send brief edit excerpts to Cerebras to identify vocabulary corrections. Save proposed phrase pairs for your review."
            checked={flag('edit_dictionary_suggestions_enabled')}
            disabled={!flag('focused_text_enabled')}
            onChange={set('edit_dictionary_suggestions_enabled', true)}
          />
        </>
      ) : (
        <SwitchRow
          label="High performance / Low privacy"
          hint={
            contextOn > 0 && contextOn < CONTEXT_KEYS.length
              ? 'Custom context settings. Turn on to enable all three options, then off to disable them.'
              : 'Off: Low performance / High privacy. Controls screen context, surrounding text, and dictionary suggestions from edits.'
          }
          checked={contextOn === CONTEXT_KEYS.length}
          onChange={(on) => settings.update(Object.fromEntries(CONTEXT_KEYS.map((k) => [k, on])), { immediate: true })}
        />
      )}
      {advancedMode && (
        <>
          <h3>Privacy and retention</h3>
          <SelectField
            label="Keep on this device"
            hint="Saved text enables History and flagging. Retained text and audio can be selected as feedback attachments. Turning retention off affects future sessions; existing history remains."
            value={retention}
            options={[
              { value: 'nothing', label: 'Nothing' },
              { value: 'text', label: 'Text only (recommended)' },
              { value: 'audio', label: 'Text and audio' },
            ]}
            onChange={(value) => settings.update(retentionFields(value as Retention), { immediate: true })}
          />
          <RetentionField disabled={retention === 'nothing'} />
          <SwitchRow
            label="Keep dictation out of clipboard history"
            hint="Restore the previous clipboard item after pasting."
            checked={flag('private_clipboard_enabled')}
            onChange={set('private_clipboard_enabled', true)}
          />
          <SwitchRow
            label="Compose messages before inserting"
            hint="Open an editable draft when dictating into a messaging application."
            checked={flag('message_composer_enabled')}
            onChange={set('message_composer_enabled', true)}
          />
          <p class="muted">
            Soniox receives the original audio in either mode. With correction, Cerebras receives the transcript. When a common
            secret is detected, correction is skipped. Saved history and original audio stay on this machine.
          </p>
          <details id="advanced-settings" open={startOpen}>
            <summary>Super advanced settings</summary>
            {correction && number('correction_confidence_percent', 'Skip correction above token confidence (%)', 0, 100, 'Every final text token must exceed the threshold.', 'any')}
            {correction && <TextField label="Correction command" dir="auto" value={text('correction_trigger')} onInput={set('correction_trigger')} />}
            <TextField label="Paste shortcut" value={text('paste_shortcut')} onInput={set('paste_shortcut')} />
            <TextField label="Message composer applications" value={text('message_composer_apps')} onInput={set('message_composer_apps')} />
            {number('max_recording_secs', 'Max recording (seconds)', 1, 3600)}
            {number('request_timeout_secs', 'Transcription timeout (seconds)', 1, 600)}
            {correction && number('llm_timeout_ms', 'Correction timeout (milliseconds)', 1, 600000)}
            {number('pre_roll_ms', 'Microphone pre-roll (milliseconds)', 0, 1000)}
            <SelectField
              label="Live preview in recording widget"
              value={flag('overlay_preview_enabled') ? 'show' : 'hide'}
              options={showHide}
              onChange={(value) => settings.update({ overlay_preview_enabled: value === 'show' }, { immediate: true })}
            />
            <SelectField
              label="Keyboard hints in recording widget"
              value={flag('overlay_shortcuts_enabled') ? 'show' : 'hide'}
              options={showHide}
              onChange={(value) => settings.update({ overlay_shortcuts_enabled: value === 'show' }, { immediate: true })}
            />
            <PromptEditor />
          </details>
        </>
      )}
    </form>
  );
}

function SetupCard() {
  const settings = useSettings();
  const router = useRouter();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const completed = settings.snapshot?.onboarding_completed === true;
  const open = async () => {
    setBusy(true);
    setError('');
    try {
      const keysSaved = await router.canLeave();
      const settingsSaved = keysSaved && (await settings.save());
      if (!keysSaved || !settingsSaved) {
        setError('Save your changes before opening setup.');
        return;
      }
      await client.request('/api/onboarding/open', { method: 'POST', mutation: true });
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="Setup" description="Connect your keys, choose a microphone and a shortcut, and try a dictation.">
      <button type="button" disabled={busy} onClick={() => void open()}>
        {completed ? 'Open setup' : 'Resume setup'}
      </button>
      <Alert>{error}</Alert>
    </Card>
  );
}

export function SettingsPage() {
  const settings = useSettings();
  const { status } = useStatus();
  const sendAction = useSendAction();
  const [startOpen] = useState(() => location.pathname === '/prompt');
  // As "Retry save" would.
  useSaveWhenBack(settings.unreachableFailure, () => settings.save({ forceDirty: true }));

  useEffect(() => {
    if (location.pathname === '/prompt') history.replaceState(null, '', '/');
  }, []);

  const indicator = saveIndicator(settings);
  const keys = status?.keys;
  return (
    <>
      <PageHeading title="Settings" actions={<StateIndicator id="settings-state" state={indicator.state} label={indicator.label} />} />
      {keys && keys.soniox === false && (
        <Card kicker="Dictation access" title="Start dictating">
          <p>Add your Soniox API key under API keys below, or in setup, to start dictating.</p>
        </Card>
      )}
      {status?.phase === 'error' && (
        <Card>
          <p>A session needs attention.</p>
          <button type="button" onClick={() => void sendAction('recover')}>
            Recover session
          </button>
        </Card>
      )}
      {keys && keys.soniox === true && keys.cerebras === false && (
        <p class="muted">Dictation is available. Correction, screen vocabulary selection, and voice actions are unavailable without Cerebras.</p>
      )}
      {settings.ready && <SetupCard />}
      <ShortcutsCard />
      <InputDeviceCard />
      <Card kicker="Configuration" title="Dictation">
        {!settings.ready && settings.loadError ? (
          <>
            <Alert>{settings.loadError}</Alert>
            <button type="button" onClick={() => void settings.reload()}>
              Retry
            </button>
          </>
        ) : !settings.ready ? (
          <Loading />
        ) : (
          <SettingsForm startOpen={startOpen} />
        )}
        {settings.ready && (
          <>
            <Alert>{settings.error}</Alert>
            {settings.saveState === 'error' && settings.error && (
              <div class="actions">
                <button type="button" onClick={() => void settings.save({ forceDirty: true })}>
                  Retry save
                </button>
                <button type="button" onClick={() => void settings.reloadAndRetry()}>
                  Reload settings
                </button>
              </div>
            )}
            {settings.loadError && (
              <>
                <Alert>{settings.loadError}</Alert>
                <button type="button" onClick={() => void settings.discardAndReload()}>
                  Retry
                </button>
              </>
            )}
          </>
        )}
      </Card>
    </>
  );
}
