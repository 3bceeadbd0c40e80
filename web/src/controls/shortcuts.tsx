// The two Hyprland chords and the Caps Lock option, applied through the
// daemon (which reloads Hyprland between dictations).
import { useEffect, useRef, useState } from 'preact/hooks';
import { client, json } from '../api';
import { useToasts } from '../shell/toast';
import { Card, SwitchRow } from '../ui';
import { buildChord, keyLabel, MODIFIERS, readChord, replacedMessage, type Chord, type Replaced } from './chord';
import { KeyPicker } from './key-picker';

export interface ShortcutsReply {
  dictation: string;
  execution: string;
  revision: string;
  caps_hyper?: boolean | null;
  replaced?: Replaced[];
}

type Mode = 'dictation' | 'execution';
const MODES: { mode: Mode; label: string; keyLabel: string }[] = [
  { mode: 'dictation', label: 'Dictation', keyLabel: 'Dictation key' },
  { mode: 'execution', label: 'Voice actions', keyLabel: 'Voice actions key' },
];
const APPLY_DELAY_MS = 450;

interface Inner {
  reply: ShortcutsReply | null;
  caps: boolean;
  chords: Record<Mode, Chord>;
  status: string;
  retry: boolean;
  retrying: boolean;
  dirty: boolean;
  applying: boolean;
  edits: number;
  timer: ReturnType<typeof setTimeout> | null;
  inflight: Promise<boolean> | null;
  replaced: string;
}

export function ShortcutsCard(props: {
  autosave?: boolean;
  registerGuard?: (guard: (() => Promise<boolean>) | null) => void;
  onApplied?: (reply: ShortcutsReply) => void;
}) {
  const autosave = props.autosave ?? true;
  const { showToast } = useToasts();
  const [, setVersion] = useState(0);
  const changed = () => setVersion((v) => v + 1);
  const s = useRef<Inner>({
    reply: null,
    caps: false,
    chords: { dictation: readChord(''), execution: readChord('') },
    status: '',
    retry: false,
    retrying: false,
    dirty: false,
    applying: false,
    edits: 0,
    timer: null,
    inflight: null,
    replaced: '',
  }).current;

  const takeReply = (reply: ShortcutsReply) => {
    s.reply = reply;
    s.caps = reply.caps_hyper === true;
    s.chords = { dictation: readChord(reply.dictation ?? ''), execution: readChord(reply.execution ?? '') };
  };

  const cancelTimer = () => {
    if (s.timer) clearTimeout(s.timer);
    s.timer = null;
  };

  const schedule = () => {
    cancelTimer();
    s.timer = setTimeout(() => {
      s.timer = null;
      void apply();
    }, APPLY_DELAY_MS);
  };

  const runApply = async (): Promise<boolean> => {
    cancelTimer();
    const edits = s.edits;
    s.status = 'Applying…';
    s.applying = true;
    changed();
    let ok = false;
    try {
      const body = {
        revision: s.reply!.revision,
        dictation: buildChord(s.chords.dictation),
        execution: buildChord(s.chords.execution),
        caps_hyper: s.caps,
      };
      const reply = await client.request<ShortcutsReply>('/api/shortcuts', {
        method: 'PUT',
        body: json(body),
        mutation: true,
        timeoutMs: 40_000,
      });
      ok = true;
      s.reply = reply;
      if (s.edits === edits) {
        s.replaced = replacedMessage(reply.replaced);
        s.dirty = false;
        takeReply(reply);
        s.status = '';
        s.retry = false;
        showToast('Shortcuts saved', 2000);
        props.onApplied?.(reply);
      } else {
        s.status = '';
        if (autosave) schedule();
      }
    } catch (e) {
      s.status = (e as Error).message;
      s.retry = true;
      showToast('Shortcuts not saved', 2000);
    } finally {
      s.applying = false;
      changed();
    }
    return ok && !s.dirty;
  };

  const apply = (): Promise<boolean> => {
    if (s.inflight) return s.inflight;
    if (!s.reply) return Promise.resolve(false);
    if (!s.dirty) return Promise.resolve(true);
    s.inflight = runApply().finally(() => {
      s.inflight = null;
    });
    return s.inflight;
  };

  const load = async () => {
    try {
      takeReply(await client.request<ShortcutsReply>('/api/shortcuts'));
      s.status = '';
      s.retry = false;
    } catch (e) {
      s.status = (e as Error).message;
      s.retry = true;
    }
    changed();
  };

  const retry = async () => {
    if (s.applying || s.retrying) return;
    s.retrying = true;
    changed();
    try {
      const old = s.reply;
      let local: { caps: boolean; dictation: string; execution: string } | null = null;
      if (old) {
        try {
          local = { caps: s.caps, dictation: buildChord(s.chords.dictation), execution: buildChord(s.chords.execution) };
        } catch {
          local = {
            caps: s.caps,
            dictation: [...s.chords.dictation.modifiers, s.chords.dictation.key].filter(Boolean).join(' + '),
            execution: [...s.chords.execution.modifiers, s.chords.execution.key].filter(Boolean).join(' + '),
          };
        }
      }
      let fresh: ShortcutsReply;
      try {
        fresh = await client.request<ShortcutsReply>('/api/shortcuts');
      } catch (e) {
        s.status = (e as Error).message;
        s.retry = true;
        return;
      }
      takeReply(fresh);
      if (old && local) {
        if (local.caps !== (old.caps_hyper === true)) s.caps = local.caps;
        if (local.dictation !== old.dictation) s.chords.dictation = readChord(local.dictation);
        if (local.execution !== old.execution) s.chords.execution = readChord(local.execution);
        s.dirty = true;
        s.edits += 1;
        s.retrying = false;
        changed();
        await apply();
      } else {
        s.status = '';
        s.retry = false;
      }
    } finally {
      s.retrying = false;
      changed();
    }
  };

  const edit = (change: () => void) => {
    change();
    s.replaced = '';
    s.dirty = true;
    s.edits += 1;
    changed();
    if (autosave) schedule();
  };

  useEffect(() => {
    void load();
    return cancelTimer;
  }, []);

  useEffect(() => {
    if (!props.registerGuard) return;
    props.registerGuard(async () => {
      while (s.dirty || s.inflight) {
        if (!(await apply())) return false;
      }
      return true;
    });
    return () => props.registerGuard?.(null);
  }, []);

  useEffect(() => {
    if (!autosave) return;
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
      {s.retry && (
        <button type="button" disabled={s.retrying || s.applying} onClick={() => void retry()}>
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
