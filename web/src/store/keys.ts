// The provider keys as the keys panel and the setup page edit them: the stored
// values, the user's unsaved edits laid over them, and saves that send only
// the edited providers under the key file's revision.
import { useEffect, useMemo } from 'preact/hooks';
import { ApiError, client, json } from '../api';
import { Observable, useObserved } from '../observable';
import { keysBody, PROVIDERS, type Provider } from './draft';

export type { Provider };

export const MISSING_REVISION = 'Missing key revision. Reload keys to retry.';

type Toast = (message: string) => void;

const SAVE_DELAY_MS = 450;

export class KeysStore extends Observable {
  loaded = false;
  loading = false;
  saving = false;
  error = '';
  toast: Toast = () => {};
  // Whether an edit saves by itself after a pause in typing (the keys panel)
  // or only when asked (setup).
  autosave = false;

  private stored: Record<Provider, string> = { soniox: '', cerebras: '' };
  private edits: Partial<Record<Provider, string>> = {};
  private etag: string | null = null;
  private inflight: Promise<boolean> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  get values(): Record<Provider, string> {
    return {
      soniox: this.edits.soniox ?? this.stored.soniox,
      cerebras: this.edits.cerebras ?? this.stored.cerebras,
    };
  }

  get hasEdits(): boolean {
    return Object.keys(this.edits).length > 0;
  }

  edit(provider: Provider, value: string): void {
    this.edits[provider] = value;
    this.error = '';
    this.changed();
    if (!this.autosave) return;
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.loaded && !this.saving && !this.error) void this.save();
    }, SAVE_DELAY_MS);
  }

  // A save after a pause that has not begun yet never will.
  cancelTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  setError(message: string): void {
    this.error = message;
    this.changed();
  }

  async save(): Promise<boolean> {
    if (this.inflight) await this.inflight.catch(() => false);
    if (!this.hasEdits) return true;
    if (!this.etag) return false;
    this.inflight = this.runSave().finally(() => {
      this.inflight = null;
    });
    return this.inflight;
  }

  async load(options: { requireRevision?: boolean } = {}): Promise<boolean> {
    this.loading = true;
    this.changed();
    try {
      const { data, etag } = await client.metadata<Partial<Record<Provider, string | null>>>('/api/keys', {
        mutation: true,
      });
      if (options.requireRevision && !etag) throw new ApiError(MISSING_REVISION, 200);
      this.etag = etag;
      for (const p of PROVIDERS) this.stored[p] = typeof data?.[p] === 'string' ? (data[p] as string) : '';
      this.loaded = true;
      this.error = '';
      return true;
    } catch (e) {
      this.error = (e as Error).message;
      return false;
    } finally {
      this.loading = false;
      this.changed();
    }
  }

  private async runSave(): Promise<boolean> {
    const sent = keysBody(this.edits);
    this.saving = true;
    this.changed();
    try {
      const { etag } = await client.metadata('/api/keys', {
        method: 'PUT',
        body: json(sent),
        headers: { 'If-Match': this.etag! },
        mutation: true,
      });
      this.etag = etag;
      for (const p of PROVIDERS) {
        if (sent[p] !== undefined) {
          this.stored[p] = sent[p]!;
          if (this.edits[p] === sent[p]) delete this.edits[p];
        }
      }
      this.error = '';
      this.toast('API keys saved');
    } catch (e) {
      this.error = (e as Error).message;
      return false;
    } finally {
      this.saving = false;
      this.changed();
    }
    return this.hasEdits ? this.runSave() : true;
  }
}

// The keys of the calling component (the keys panel, the setup page), which
// re-renders on each change.
export function useKeys(toast: Toast, options: { autosave?: boolean } = {}): KeysStore {
  const store = useMemo(() => new KeysStore(), []);
  store.toast = toast;
  store.autosave = options.autosave === true;
  useEffect(() => () => store.cancelTimer(), [store]);
  return useObserved(store);
}
