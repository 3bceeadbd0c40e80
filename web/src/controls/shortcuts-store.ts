// The shortcuts card's state: the bindings last read, the user's chords,
// and applying them through the daemon (which reloads Hyprland between
// dictations).
import { ApiError, client, json } from '../api';
import { Observable } from '../observable';
import { buildChord, readChord, replacedMessage, type Chord, type Replaced } from './chord';

export interface ShortcutsReply {
  dictation: string;
  execution: string;
  revision: string;
  caps_hyper?: boolean | null;
  replaced?: Replaced[];
}

export type Mode = 'dictation' | 'execution';
const APPLY_DELAY_MS = 450;

// GET /api/shortcuts refuses with 409 when the daemon cannot read Kivo's
// bindings wrapper (not installed, or edited beyond what it can rewrite):
// no chord is Kivo's to manage then.
export function isUnmanaged(error: unknown): boolean {
  return error instanceof ApiError && error.status === 409;
}

// Applies after a pause in editing when the card saves by itself.
export class ShortcutsStore extends Observable {
  reply: ShortcutsReply | null = null;
  // The daemon cannot read the bindings wrapper (409): there is nothing to
  // apply, and the card says how to install the bindings.
  unmanaged = false;
  caps = false;
  chords: Record<Mode, Chord> = { dictation: readChord(''), execution: readChord('') };
  status = '';
  offerRetry = false;
  retrying = false;
  dirty = false;
  applying = false;
  replaced = '';
  autosave = true;
  toast: (message: string, durationMs?: number) => void = () => {};
  onApplied: ((reply: ShortcutsReply) => void) | undefined;

  private edits = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inflight: Promise<boolean> | null = null;

  // Loads the bindings; answers the teardown.
  attach(): () => void {
    void this.load();
    return () => this.cancelTimer();
  }

  // Applies until nothing is left to apply: what leaving setup's step waits for.
  async settle(): Promise<boolean> {
    while (this.dirty || this.inflight) {
      if (!(await this.apply())) return false;
    }
    return true;
  }

  edit(change: () => void): void {
    change();
    this.replaced = '';
    this.dirty = true;
    this.edits += 1;
    this.changed();
    if (this.autosave) this.schedule();
  }

  apply(): Promise<boolean> {
    if (this.inflight) return this.inflight;
    if (!this.reply) return Promise.resolve(false);
    if (!this.dirty) return Promise.resolve(true);
    this.inflight = this.runApply().finally(() => {
      this.inflight = null;
    });
    return this.inflight;
  }

  // Reads the bindings again and applies the user's chords over them.
  async retry(): Promise<void> {
    if (this.applying || this.retrying) return;
    this.retrying = true;
    this.changed();
    try {
      const old = this.reply;
      let local: { caps: boolean; dictation: string; execution: string } | null = null;
      if (old) {
        try {
          local = { caps: this.caps, dictation: buildChord(this.chords.dictation), execution: buildChord(this.chords.execution) };
        } catch {
          local = {
            caps: this.caps,
            dictation: [...this.chords.dictation.modifiers, this.chords.dictation.key].filter(Boolean).join(' + '),
            execution: [...this.chords.execution.modifiers, this.chords.execution.key].filter(Boolean).join(' + '),
          };
        }
      }
      let fresh: ShortcutsReply;
      try {
        fresh = await client.request<ShortcutsReply>('/api/shortcuts');
      } catch (e) {
        this.readFailed(e);
        return;
      }
      this.takeReply(fresh);
      if (old && local) {
        if (local.caps !== (old.caps_hyper === true)) this.caps = local.caps;
        if (local.dictation !== old.dictation) this.chords.dictation = readChord(local.dictation);
        if (local.execution !== old.execution) this.chords.execution = readChord(local.execution);
        this.dirty = true;
        this.edits += 1;
        this.retrying = false;
        this.changed();
        await this.apply();
      } else {
        this.status = '';
        this.offerRetry = false;
      }
    } finally {
      this.retrying = false;
      this.changed();
    }
  }

  private takeReply(reply: ShortcutsReply) {
    this.reply = reply;
    this.unmanaged = false;
    this.caps = reply.caps_hyper === true;
    this.chords = { dictation: readChord(reply.dictation ?? ''), execution: readChord(reply.execution ?? '') };
  }

  private cancelTimer() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule() {
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.apply();
    }, APPLY_DELAY_MS);
  }

  private async runApply(): Promise<boolean> {
    this.cancelTimer();
    const edits = this.edits;
    this.status = 'Applying…';
    this.applying = true;
    this.changed();
    let ok = false;
    try {
      const body = {
        revision: this.reply!.revision,
        dictation: buildChord(this.chords.dictation),
        execution: buildChord(this.chords.execution),
        caps_hyper: this.caps,
      };
      const reply = await client.request<ShortcutsReply>('/api/shortcuts', {
        method: 'PUT',
        body: json(body),
        mutation: true,
        timeoutMs: 40_000,
      });
      ok = true;
      this.reply = reply;
      if (this.edits === edits) {
        this.replaced = replacedMessage(reply.replaced);
        this.dirty = false;
        this.takeReply(reply);
        this.status = '';
        this.offerRetry = false;
        this.toast('Shortcuts saved', 2000);
        this.onApplied?.(reply);
      } else {
        this.status = '';
        if (this.autosave) this.schedule();
      }
    } catch (e) {
      this.status = (e as Error).message;
      this.offerRetry = true;
      this.toast('Shortcuts not saved', 2000);
    } finally {
      this.applying = false;
      this.changed();
    }
    return ok && !this.dirty;
  }

  private readFailed(e: unknown) {
    this.status = (e as Error).message;
    this.offerRetry = true;
    this.unmanaged = isUnmanaged(e);
  }

  private async load() {
    try {
      this.takeReply(await client.request<ShortcutsReply>('/api/shortcuts'));
      this.status = '';
      this.offerRetry = false;
    } catch (e) {
      this.readFailed(e);
    }
    this.changed();
  }
}
