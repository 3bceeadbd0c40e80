// The two Hyprland chords and the Caps Lock option.
import { useEffect, useMemo } from 'preact/hooks';
import { useObserved } from '../observable';
import { useToasts } from '../shell/toast';
import { Card, SwitchRow } from '../ui';
import { keyLabel, MODIFIERS, readChord } from './chord';
import { KeyPicker } from './key-picker';
import { ShortcutsStore, type Mode, type ShortcutsReply } from './shortcuts-store';

const MODES: { mode: Mode; label: string; keyLabel: string }[] = [
  { mode: 'dictation', label: 'Dictation', keyLabel: 'Dictation key' },
  { mode: 'execution', label: 'Voice actions', keyLabel: 'Voice actions key' },
];

export function ShortcutsCard(props: {
  autosave?: boolean;
  registerGuard?: (guard: (() => Promise<boolean>) | null) => void;
  onApplied?: (reply: ShortcutsReply) => void;
}) {
  const { showToast } = useToasts();
  const s = useObserved(useMemo(() => new ShortcutsStore(), []));
  s.autosave = props.autosave ?? true;
  s.toast = showToast;
  s.onApplied = props.onApplied;
  const edit = (change: () => void) => s.edit(change);

  useEffect(() => s.attach(), [s]);

  useEffect(() => {
    if (!props.registerGuard) return;
    props.registerGuard(() => s.settle());
    return () => props.registerGuard?.(null);
  }, []);

  useEffect(() => {
    if (!s.autosave) return;
    const warn = (event: BeforeUnloadEvent) => {
      if (s.dirty || s.applying) event.preventDefault();
    };
    window.addEventListener('beforeunload', warn);
    return () => window.removeEventListener('beforeunload', warn);
  }, []);

  return (
    <Card title="Shortcuts" titleId="shortcut-title">
      <SwitchRow
        label="Use Caps Lock for shortcuts"
        hint="Hold Caps Lock + E / R. Replaces its desktop function; turning off restores your previous shortcuts."
        checked={s.caps}
        disabled={!s.reply}
        onChange={(on) =>
          edit(() => {
            s.caps = on;
            if (on) s.chords = { dictation: readChord('MOD3 + E'), execution: readChord('MOD3 + R') };
          })
        }
      />
      {MODES.map(({ mode, label, keyLabel: pickerLabel }) => {
        const chord = s.chords[mode];
        const showHyper = s.caps || chord.modifiers.includes('MOD3');
        return (
          <div class="chord-row" key={mode}>
            <span class="label">{label}</span>
            <div role="group" aria-label={`${label} shortcut`} class="actions">
              {MODIFIERS.filter((m) => m.code !== 'MOD3' || showHyper).map((m) => {
                const pressed = chord.modifiers.includes(m.code);
                return (
                  <button
                    type="button"
                    key={m.code}
                    class="modifier"
                    aria-pressed={pressed}
                    disabled={!s.reply}
                    onClick={() =>
                      edit(() => {
                        const modifiers = pressed
                          ? chord.modifiers.filter((c) => c !== m.code)
                          : [...chord.modifiers, m.code];
                        s.chords = { ...s.chords, [mode]: { ...chord, modifiers } };
                      })
                    }
                  >
                    {m.label}
                  </button>
                );
              })}
            </div>
            <KeyPicker
              label={pickerLabel}
              value={chord.key}
              disabled={!s.reply}
              onChange={(key) => edit(() => (s.chords = { ...s.chords, [mode]: { ...chord, key } }))}
            />
          </div>
        );
      })}
      {s.status ? (
        <p class="alert" role="alert">
          {s.status}
        </p>
      ) : (
        <p role="status" class="muted" />
      )}
      {s.unmanaged && (
        <p class="muted" id="shortcuts-install">
          Kivo changes only the key bindings it installed. Install them with <code>scripts/install</code> as the README's First
          use section describes, then choose Retry.
        </p>
      )}
      {s.offerRetry && (
        <button type="button" disabled={s.retrying || s.applying} onClick={() => void s.retry()}>
          Retry
        </button>
      )}
      {s.replaced && (
        <p role="status" class="muted">
          {s.replaced}
        </p>
      )}
    </Card>
  );
}

export { keyLabel };
