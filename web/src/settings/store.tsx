// The settings document of a window: the copy last received, the user's
// draft, and automatic saving with optimistic concurrency through the ETag.
import { createContext, type ComponentChildren } from 'preact';
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { client, json } from '../api';
import { initialAdvanced } from '../shell/pages';
import { useRouter } from '../shell/router';
import { useToasts } from '../shell/toast';
import { documentFromDraft, draftFromDocument, mergeReloaded, type Draft, type SettingsDocument } from './draft';

export type SaveState = 'loading' | 'saved' | 'dirty' | 'saving' | 'error';

export const SAVE_STATE_LABELS: Record<SaveState, string> = {
  loading: 'Loading…',
  saved: 'Saved',
  dirty: 'Unsaved changes',
  saving: 'Saving…',
  error: 'Could not save',
};

// What a settings page's state indicator shows: the save state once a
// document is loaded, an error after a failed first load, loading before.
export function saveIndicator(store: Pick<SettingsStore, 'ready' | 'saveState' | 'loadError'>): { state: SaveState; label: string } {
  const state: SaveState = store.ready ? store.saveState : store.loadError ? 'error' : 'loading';
  return { state, label: SAVE_STATE_LABELS[state] };
}

export const AUTOSAVE_DELAY_MS = 450;
export const NOTE_SAVED_PREFIX = 'Note path and instructions saved; other settings were not saved. ';
const MODE_KEY = 'kivo-ui-mode';

export type BeforeSave = () => Promise<boolean>;

export interface SettingsStore {
  advancedMode: boolean;
  setAdvancedMode(on: boolean): void;
  snapshot: SettingsDocument | null;
  draft: Draft;
  ready: boolean;
  dirty: boolean;
  saveState: SaveState;
  error: string;
  loadError: string;
  onboardingCompleted: boolean | null;
  update(fields: Draft, options?: { immediate?: boolean }): void;
  markDirty(options?: { immediate?: boolean }): void;
  save(options?: { forceDirty?: boolean }): Promise<boolean>;
  hasPendingChanges(): boolean;
  // Both answer whether the document was loaded.
  reload(): Promise<boolean>;
  discardAndReload(): Promise<boolean>;
  restoreDefaultPrompt(key?: string): Promise<void>;
  setOnboardingCompleted(value: boolean | null): void;
  setBeforeSave(fn: BeforeSave | null): void;
  correctionInEffect: boolean;
}

interface Inner {
  snapshot: SettingsDocument | null;
  etag: string | null;
  draft: Draft;
  dirty: boolean;
  edits: number;
  running: boolean;
  pending: boolean;
  timer: ReturnType<typeof setTimeout> | null;
  ready: boolean;
  saveState: SaveState;
  error: string;
  loadError: string;
  onboardingCompleted: boolean | null;
  beforeSave: BeforeSave | null;
}

const SettingsContext = createContext<SettingsStore | null>(null);

// The first load starts with the script, not after the first paint: the page
// shows nothing useful before it.
let firstLoad: Promise<{ data: SettingsDocument; etag: string | null }> | null = null;
export function preloadSettings(): void {
  firstLoad ??= client.metadata<SettingsDocument>('/api/settings');
  firstLoad.catch(() => {});
}

export function SettingsProvider({ children }: { children: ComponentChildren }) {
  const router = useRouter();
  const { showToast } = useToasts();
  const [version, setVersion] = useState(0);
  const [advancedMode, setAdvanced] = useState(() =>
    initialAdvanced(location.pathname, () => localStorage.getItem(MODE_KEY)),
  );
  const s = useRef<Inner>({
    snapshot: null,
    etag: null,
    draft: {},
    dirty: false,
    edits: 0,
    running: false,
    pending: false,
    timer: null,
    ready: false,
    saveState: 'loading',
    error: '',
    loadError: '',
    onboardingCompleted: null,
    beforeSave: null,
  }).current;
  const changed = useCallback(() => setVersion((v) => v + 1), []);
  // The page decides autosave and the notice; read at the time of each save.
  const page = useRef(router.page);
  page.current = router.page;
  const autosave = () => page.current !== 'onboarding';

  const cancelTimer = () => {
    if (s.timer) clearTimeout(s.timer);
    s.timer = null;
  };

  const load = useCallback(async (discard: boolean): Promise<boolean> => {
    let loaded = false;
    try {
      const pending = firstLoad;
      firstLoad = null;
      const { data, etag } = await (pending ?? client.metadata<SettingsDocument>('/api/settings'));
      let next = draftFromDocument(data);
      if (s.dirty && !discard && s.snapshot) next = mergeReloaded(next, s.draft, draftFromDocument(s.snapshot));
      const keepState = s.dirty && !discard;
      s.snapshot = data;
      s.etag = etag;
      s.ready = true;
      s.draft = next;
      s.loadError = '';
      if (!keepState) {
        if (discard) cancelTimer();
        s.dirty = false;
        s.saveState = 'saved';
        if (discard) s.error = '';
      }
      loaded = true;
    } catch (e) {
      s.loadError = (e as Error).message;
      if (s.saveState === 'loading') s.saveState = 'error';
    }
    changed();
    return loaded;
  }, []);

  const save = useCallback(async (options: { forceDirty?: boolean } = {}): Promise<boolean> => {
    if (options.forceDirty && !s.dirty) {
      s.edits += 1;
      s.dirty = true;
    }
    if (!s.dirty || !s.snapshot) return true;
    if (s.running) {
      s.pending = true;
      return false;
    }
    cancelTimer();
    s.running = true;
    s.pending = false;
    const edits = s.edits;
    const body = documentFromDraft(s.snapshot, s.draft, s.onboardingCompleted);
    s.error = '';
    s.saveState = 'saving';
    changed();
    let savedBefore = false;
    let ok = false;
    try {
      if (s.beforeSave) savedBefore = await s.beforeSave();
      const headers: Record<string, string> = {};
      if (s.etag) headers['If-Match'] = s.etag;
      const { data, etag } = await client.metadata<SettingsDocument>('/api/settings', {
        method: 'PUT',
        body: json(body),
        headers,
        mutation: true,
      });
      ok = true;
      s.snapshot = data;
      s.etag = etag;
      if (s.edits === edits) {
        s.dirty = false;
        s.onboardingCompleted = null;
        s.draft = draftFromDocument(data);
        s.saveState = 'saved';
        if (page.current === 'execution') showToast('Saved', 1800);
        else showToast('Settings saved');
      } else {
        s.saveState = 'dirty';
      }
    } catch (e) {
      s.error = (savedBefore ? NOTE_SAVED_PREFIX : '') + (e as Error).message;
      s.saveState = 'error';
    } finally {
      s.running = false;
      if (!ok) cancelTimer();
      changed();
    }
    if (ok && autosave() && s.dirty && (s.pending || s.edits !== edits)) void save();
    return ok && !s.dirty;
  }, []);

  const schedule = (immediate: boolean) => {
    s.edits += 1;
    s.dirty = true;
    if (!s.running) s.saveState = 'dirty';
    changed();
    if (!autosave()) return;
    cancelTimer();
    if (immediate) {
      void save();
    } else {
      s.timer = setTimeout(() => {
        s.timer = null;
        void save();
      }, AUTOSAVE_DELAY_MS);
    }
  };

  useEffect(() => {
    void load(false);
    const onStorage = (event: StorageEvent) => {
      if (event.key === MODE_KEY || event.key === null) setAdvanced(event.newValue === 'advanced');
    };
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener('storage', onStorage);
      cancelTimer();
    };
  }, []);

  const value = useMemo<SettingsStore>(() => {
    const correctionInEffect = s.dirty
      ? s.draft.correction_enabled === true
      : s.snapshot
        ? s.snapshot.correction_enabled === true
        : true;
    return {
      advancedMode,
      setAdvancedMode: (on) => {
        setAdvanced(on);
        try {
          localStorage.setItem(MODE_KEY, on ? 'advanced' : 'basic');
        } catch {
          // A window without storage keeps the mode for itself.
        }
      },
      snapshot: s.snapshot,
      draft: s.draft,
      ready: s.ready,
      dirty: s.dirty,
      saveState: s.saveState,
      error: s.error,
      loadError: s.loadError,
      onboardingCompleted: s.onboardingCompleted,
      update: (fields, options = {}) => {
        s.draft = { ...s.draft, ...fields };
        schedule(options.immediate === true);
      },
      markDirty: (options = {}) => schedule(options.immediate === true),
      save,
      hasPendingChanges: () => s.dirty || s.running,
      reload: () => load(false),
      discardAndReload: () => load(true),
      restoreDefaultPrompt: async (key = 'correction_prompt') => {
        try {
          const defaults = await client.request<SettingsDocument>('/api/settings/defaults');
          s.draft = { ...s.draft, [key]: String(defaults[key] ?? '') };
          schedule(true);
        } catch (e) {
          s.error = (e as Error).message;
          s.saveState = 'error';
          changed();
        }
      },
      setOnboardingCompleted: (value) => {
        s.onboardingCompleted = value;
        changed();
      },
      setBeforeSave: (fn) => {
        s.beforeSave = fn;
      },
      correctionInEffect,
    };
  }, [version, advancedMode]);

  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsStore {
  const value = useContext(SettingsContext);
  if (!value) throw new Error('useSettings outside SettingsProvider');
  return value;
}
