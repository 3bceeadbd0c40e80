// The provider keys as the keys panel and the setup page edit them: the stored
// values, the user's unsaved edits laid over them, and saves that send only
// the edited providers under the key file's revision.
import { useRef, useState } from 'preact/hooks';
import { ApiError, client, json } from '../api';
import { useToasts } from '../shell/toast';
import { keysBody, PROVIDERS, type Provider } from './draft';

export type { Provider };

export const MISSING_REVISION = 'Missing key revision. Reload keys to retry.';

interface Inner {
  stored: Record<Provider, string>;
  edits: Partial<Record<Provider, string>>;
  etag: string | null;
  loaded: boolean;
  loading: boolean;
  saving: boolean;
  error: string;
  inflight: Promise<boolean> | null;
}

export interface Keys {
  values: Record<Provider, string>;
  loaded: boolean;
  loading: boolean;
  saving: boolean;
  error: string;
  hasEdits: boolean;
  edit(provider: Provider, value: string): void;
  load(options?: { requireRevision?: boolean }): Promise<boolean>;
  save(): Promise<boolean>;
  setError(message: string): void;
}

export function useKeys(onChange?: () => void): Keys {
  const { showToast } = useToasts();
  const [, setVersion] = useState(0);
  const changed = () => {
    setVersion((v) => v + 1);
    onChange?.();
  };
  const s = useRef<Inner>({
    stored: { soniox: '', cerebras: '' },
    edits: {},
    etag: null,
    loaded: false,
    loading: false,
    saving: false,
    error: '',
    inflight: null,
  }).current;

  const runSave = async (): Promise<boolean> => {
    const sent = keysBody(s.edits);
    s.saving = true;
    changed();
    try {
      const { etag } = await client.metadata('/api/keys', {
        method: 'PUT',
        body: json(sent),
        headers: { 'If-Match': s.etag! },
        mutation: true,
      });
      s.etag = etag;
      for (const p of PROVIDERS) {
        if (sent[p] !== undefined) {
          s.stored[p] = sent[p]!;
          if (s.edits[p] === sent[p]) delete s.edits[p];
        }
      }
      s.error = '';
      showToast('API keys saved');
    } catch (e) {
      s.error = (e as Error).message;
      return false;
    } finally {
      s.saving = false;
      changed();
    }
    return Object.keys(s.edits).length ? runSave() : true;
  };

  const save = async (): Promise<boolean> => {
    if (s.inflight) await s.inflight.catch(() => false);
    if (Object.keys(s.edits).length === 0) return true;
    if (!s.etag) return false;
    s.inflight = runSave().finally(() => {
      s.inflight = null;
    });
    return s.inflight;
  };

  const load = async (options: { requireRevision?: boolean } = {}): Promise<boolean> => {
    s.loading = true;
    changed();
    try {
      const { data, etag } = await client.metadata<Partial<Record<Provider, string | null>>>('/api/keys', {
        mutation: true,
      });
      if (options.requireRevision && !etag) throw new ApiError(MISSING_REVISION, 200);
      s.etag = etag;
      for (const p of PROVIDERS) s.stored[p] = typeof data?.[p] === 'string' ? (data[p] as string) : '';
      s.loaded = true;
      s.error = '';
      return true;
    } catch (e) {
      s.error = (e as Error).message;
      return false;
    } finally {
      s.loading = false;
      changed();
    }
  };

  const values = {
    soniox: s.edits.soniox ?? s.stored.soniox,
    cerebras: s.edits.cerebras ?? s.stored.cerebras,
  };
  return {
    values,
    loaded: s.loaded,
    loading: s.loading,
    saving: s.saving,
    error: s.error,
    hasEdits: Object.keys(s.edits).length > 0,
    edit: (provider, value) => {
      s.edits[provider] = value;
      s.error = '';
      changed();
    },
    load,
    save,
    setError: (message) => {
      s.error = message;
      changed();
    },
  };
}
