// First-run setup: keys, microphone and shortcut, a practice dictation,
// preferences, done. Progress lives in the settings, so setup resumes where
// it was left; each step saves explicitly.
import { useEffect, useRef, useState } from 'preact/hooks';
import { client, json } from '../api';
import { ChordDisplay } from '../controls/key-picker';
import { InputDeviceCard } from '../controls/microphone';
import { ShortcutsCard } from '../controls/shortcuts';
import { isUnmanaged, type ShortcutsReply } from '../controls/shortcuts-store';
import { useKeys, type Provider } from '../store/keys';
import { useSettings } from '../store/settings';
import { useStatus } from '../shell/status';
import { useToasts } from '../shell/toast';
import { Alert, TextArea } from '../ui';
import { KeysStep } from './keys-step';
import { PreferencesStep } from './preferences-step';
import { SkipDialog } from './skip-dialog';
import { chordLabel, NO_SHORTCUT, startStep, withoutRepeats } from './steps';

const TITLES = ['Welcome to kivo.', 'Microphone & shortcut', 'Try dictation', 'Your preferences', 'You’re ready', 'Try another dictation'];
const PROGRESS = ['Connect', 'Shortcut', 'Try it', 'Personalize'];

class StepError extends Error {}

type Action = () => Promise<void>;

export function OnboardingPage() {
  const settings = useSettings();
  const { status } = useStatus();
  const { showToast } = useToasts();
  const keys = useKeys(showToast);
  const [step, setStep] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // The dictation chord: null until the first answer, empty when none is bound.
  const [chord, setChord] = useState<string | null>(null);
  const [unmanaged, setUnmanaged] = useState(false);
  const [practice, setPractice] = useState('');
  const [closed, setClosed] = useState(false);
  const [connected, setConnected] = useState<Record<Provider, boolean>>({ soniox: false, cerebras: false });
  const [cardErrors, setCardErrors] = useState<Record<Provider, string>>({ soniox: '', cerebras: '' });
  const [validating, setValidating] = useState<Record<Provider, boolean>>({ soniox: false, cerebras: false });
  const last = useRef<Action | null>(null);
  const shortcutGuard = useRef<(() => Promise<boolean>) | null>(null);
  const title = useRef<HTMLHeadingElement>(null);
  const dialog = useRef<HTMLDialogElement>(null);
  const skipButton = useRef<HTMLButtonElement>(null);

  const testing = status?.phase === 'testing';
  const validations = Object.values(validating).filter(Boolean).length;
  const frameBusy = busy || settings.saveState === 'saving' || validations > 0;

  const loadKeys = async () => {
    if (await keys.load({ requireRevision: true })) setConnected({ soniox: false, cerebras: false });
  };
  // The dictation chord, or null when Kivo manages no bindings here: step 1
  // then passes without one (the card says how to install them).
  const readChord = async (): Promise<string | null> => {
    try {
      const reply = await client.request<ShortcutsReply>('/api/shortcuts');
      setChord(reply.dictation ?? '');
      setUnmanaged(false);
      return reply.dictation ?? '';
    } catch (e) {
      if (!isUnmanaged(e)) throw e;
      setChord('');
      setUnmanaged(true);
      return null;
    }
  };

  useEffect(() => {
    void loadKeys();
    readChord().catch((e) => setError((e as Error).message));
    const warn = (event: BeforeUnloadEvent) => {
      if (keys.hasEdits || keys.saving) event.preventDefault();
    };
    window.addEventListener('beforeunload', warn);
    return () => window.removeEventListener('beforeunload', warn);
  }, []);

  useEffect(() => {
    if (step === null && settings.snapshot) setStep(startStep(settings.snapshot));
  }, [settings.snapshot]);

  const shown = step !== null && keys.loaded && !closed;
  useEffect(() => {
    if (shown) title.current?.focus();
  }, [step, shown]);

  const saveKeys = async () => (keys.hasEdits ? keys.save() : keys.loaded);

  const run = async (action: Action) => {
    last.current = action;
    setBusy(true);
    setError('');
    try {
      await action();
      last.current = null;
    } catch (e) {
      setError(withoutRepeats((e as Error).message));
    } finally {
      setBusy(false);
    }
  };

  const guard = async () => {
    if (status?.phase === 'testing') throw new StepError('Stop the microphone test before continuing.');
    if (step === 1 && shortcutGuard.current && !(await shortcutGuard.current())) {
      throw new StepError('Your shortcut has not been applied. Retry it before continuing.');
    }
    if (!(await saveKeys())) throw new StepError('Your keys have not been saved. Retry before continuing.');
  };

  const goTo = (n: number) => {
    if (step === null) return;
    if (n < step) {
      setStep(n);
      setError('');
      last.current = null;
      return;
    }
    const from = step;
    void run(async () => {
      await guard();
      if (from === 1 && n > 1 && (await readChord()) === '') {
        throw new StepError('Choose a dictation shortcut before continuing.');
      }
      settings.update({ onboarding_step: Math.min(n, 3), onboarding_dismissed: false });
      settings.setOnboardingCompleted(false);
      if (!(await settings.save({ forceDirty: true }))) throw new StepError('Setup progress was not saved. Retry to continue.');
      if (n === 5) setPractice('');
      setStep(n);
    });
  };

  const finish = (skip: boolean) =>
    void run(async () => {
      await guard();
      settings.update({ onboarding_dismissed: skip });
      settings.setOnboardingCompleted(!skip);
      if (!(await settings.save({ forceDirty: true }))) throw new StepError('Setup was not saved. Retry to close.');
      await client.request('/api/onboarding/close', { method: 'POST', mutation: true });
      setClosed(true);
    });

  const retry = () => {
    const previous = last.current;
    void run(async () => {
      if (keys.error) await loadKeys();
      if (settings.saveState === 'error') await settings.reload();
      if (previous) {
        await previous();
        return;
      }
      await guard();
      if (!(await settings.save())) throw new StepError('Settings were not saved. Retry to continue.');
      await readChord();
    });
  };

  const connect = async (provider: Provider) => {
    if (keys.values[provider].trim() === '') {
      setCardErrors((e) => ({ ...e, [provider]: 'Add a key first.' }));
      return;
    }
    setValidating((v) => ({ ...v, [provider]: true }));
    setCardErrors((e) => ({ ...e, [provider]: '' }));
    const value = keys.values[provider];
    try {
      if (!(await saveKeys())) throw new StepError('Key was not saved. Retry saving before connecting.');
      await client.request('/api/onboarding/validate', { method: 'POST', body: json({ provider }), mutation: true });
      if (keys.values[provider] === value) setConnected((c) => ({ ...c, [provider]: true }));
    } catch (e) {
      setCardErrors((errors) => ({ ...errors, [provider]: (e as Error).message }));
    } finally {
      setValidating((v) => ({ ...v, [provider]: false }));
    }
  };

  if (closed) {
    return (
      <div class="setup">
        <p role="status">Setup closed.</p>
      </div>
    );
  }

  if (step === null || !keys.loaded) {
    const problem = settings.loadError || keys.error;
    return (
      <div class="setup">
        <h1>{TITLES[0]}</h1>
        <p role={problem ? 'alert' : 'status'}>{problem || 'Loading setup…'}</p>
        {problem && (
          <button
            type="button"
            onClick={() => {
              void settings.reload();
              void loadKeys();
            }}
          >
            Retry
          </button>
        )}
      </div>
    );
  }

  const canContinue = !testing && (step !== 0 || connected.soniox);
  const label = chordLabel(chord ?? '');
  // Known to be missing: the steps that would have the user press it say so.
  const unbound = chord === '';

  return (
    <div class="setup">
      <header class="setup-header">
        <span class="brand">
          <span aria-hidden="true">∿</span> kivo
        </span>
        {step <= 3 && (
          <ol class="progress" aria-label="Setup progress">
            {PROGRESS.map((name, i) => (
              <li key={name} aria-label={i < step ? `${name}: visited` : name} aria-current={i === step ? 'step' : undefined}>
                <span class={`progress-dot${i < step ? ' complete' : i === step ? ' current' : ''}`} aria-hidden="true" />
              </li>
            ))}
          </ol>
        )}
      </header>
      <div class="emblem" aria-hidden="true">
        {step === 4 ? '✓' : step === 0 ? '✦' : '🎙'}
      </div>
      <h1 class="setup-title" tabIndex={-1} ref={title}>
        {TITLES[step]}
      </h1>
      {step === 0 && <p>Connect both keys to continue.</p>}
      {(step === 2 || step === 5) && <p>{unbound ? NO_SHORTCUT : 'Click below, then use your dictation shortcut to speak.'}</p>}

      <fieldset class="setup-content" disabled={busy}>
        {step === 0 && (
          <KeysStep
            keys={keys}
            connected={connected}
            validating={validating}
            cardErrors={cardErrors}
            onEdit={(provider) => {
              setCardErrors((errors) => ({ ...errors, [provider]: '' }));
              setConnected((c) => ({ ...c, [provider]: false }));
            }}
            connect={(provider) => void connect(provider)}
          />
        )}

        <div hidden={step !== 1}>
          {chord && (
            <div>
              <ChordDisplay chord={label} />
              <p>Tap to start. Tap again to finish.</p>
              <p class="muted">Or hold while you speak, then release.</p>
            </div>
          )}
          {step === 1 && unmanaged && (
            <p class="muted">You can continue without a shortcut and choose one in Settings once the key bindings are installed.</p>
          )}
          {step === 1 && <InputDeviceCard />}
          {testing && (
            <div class="field">
              <label for="setup-meter">Microphone input </label>
              <meter id="setup-meter" min={0} max={1} value={typeof status?.level === 'number' ? status.level : 0} />
            </div>
          )}
          <ShortcutsCard
            autosave={false}
            registerGuard={(g) => {
              shortcutGuard.current = g;
            }}
            onApplied={(reply) => setChord(reply.dictation ?? '')}
          />
        </div>

        {(step === 2 || step === 5) && (
          <>
            {chord && (
              <p>
                <ChordDisplay chord={label} /> to start and stop
              </p>
            )}
            <TextArea label="Your first dictation" placeholder="What’s on your mind?" value={practice} onInput={setPractice} />
            {practice.trim() !== '' ? (
              <p role="status" class="ok-text">
                ✓ Practice text received.
              </p>
            ) : (
              <p class="muted">Try: “Remind me to take a break and go for a walk.”</p>
            )}
          </>
        )}

        {step === 3 && <PreferencesStep />}

        {step === 4 && (
          <>
            {chord && <ChordDisplay chord={label} />}
            <p>
              {unbound ? NO_SHORTCUT : 'Press, speak, press again.'}
              <br />
              Your words go where your cursor is.
            </p>
          </>
        )}
      </fieldset>

      {error && (
        <div>
          <Alert>{error}</Alert>
          <button type="button" disabled={frameBusy} onClick={retry}>
            Retry
          </button>
        </div>
      )}

      <footer class="setup-footer">
        {step === 4 && (
          <button type="button" disabled={frameBusy} onClick={() => goTo(5)}>
            Try another dictation
          </button>
        )}
        {step >= 1 && step <= 3 && (
          <button type="button" disabled={frameBusy} onClick={() => goTo(step - 1)}>
            Back
          </button>
        )}
        {step !== 4 && (
          <button type="button" ref={skipButton} disabled={frameBusy} onClick={() => dialog.current?.showModal()}>
            Set up later
          </button>
        )}
        <button
          type="button"
          class="primary"
          disabled={frameBusy || !canContinue}
          onClick={() => (step >= 4 ? finish(false) : goTo(step + 1))}
        >
          {frameBusy ? 'Saving…' : step >= 4 ? 'Finish setup' : 'Continue'}
        </button>
      </footer>

      <SkipDialog dialog={dialog} returnTo={skipButton} skip={() => finish(true)} />
    </div>
  );
}
