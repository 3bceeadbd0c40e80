// The settings document of a window: the copy last received, the user's
// draft, and automatic saving with optimistic concurrency through the ETag.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useLayoutEffect, useMemo } from 'preact/hooks';
import { client, isUnreachable, json } from '../api';
import { Observable, useObserved } from '../observable';
import { onPageLeave } from '../leave';
import { autosaveStep } from './autosave';
import { documentFromDraft, draftFromDocument, editsOverStored, mergeReloaded, type Draft, type SettingsDocument } from './draft';
import { byteLength, KEEPALIVE_LIMIT_BYTES, leaveSend } from './leave-send';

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

export type BeforeSave = () => Promise<boolean>;

// The first load starts with the script, not after the first paint: the page
// shows nothing useful before it.
let firstLoad: Promise<{ data: SettingsDocument; etag: string | null }> | null = null;
export function preloadSettings(): Promise<unknown> {
  firstLoad ??= client.metadata<SettingsDocument>('/api/settings');
  firstLoad.catch(() => {});
  return firstLoad;
}

export class SettingsStore extends Observable {
  snapshot: SettingsDocument | null = null;
  draft: Draft = {};
  ready = false;
  dirty = false;
  saveState: SaveState = 'loading';
  error = '';
  loadError = '';
  // Numbers the last save when it failed for want of a connection (0 when it
  // did not): the page then saves again once the daemon answers.
  unreachableFailure = 0;
  // Written into the next save only: setup's answer to whether it finished.
  onboardingCompleted: boolean | null = null;
  // The page shown decides autosave and the saved notice; the window's
  // provider keeps both current.
  page = '';
  toast: (message: string, durationMs?: number) => void = () => {};

  private etag: string | null = null;
  private failures = 0;
  private edits = 0;
  private running = false;
  private pending = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private beforeSave: BeforeSave | null = null;
  // The built-in defaults, asked for at the first edit: a save made as the
  // window goes leaves out the prompts equal to them when the whole
  // document is too large to outlive the page.
  private defaults: SettingsDocument | null = null;
  private defaultsFetch: Promise<void> | null = null;

  get correctionInEffect(): boolean {
    if (this.dirty) return this.draft.correction_enabled === true;
    return this.snapshot ? this.snapshot.correction_enabled === true : true;
  }

  hasPendingChanges(): boolean {
    return this.dirty || this.running;
  }

  update(fields: Draft, options: { immediate?: boolean } = {}): void {
    this.draft = { ...this.draft, ...fields };
    this.schedule(options.immediate === true);
  }

  markDirty(options: { immediate?: boolean } = {}): void {
    this.schedule(options.immediate === true);
  }

  setBeforeSave(fn: BeforeSave | null): void {
    this.beforeSave = fn;
  }

  setOnboardingCompleted(value: boolean | null): void {
    this.onboardingCompleted = value;
    this.changed();
  }

  // Each answers whether the document was loaded.
  reload(): Promise<boolean> {
    return this.load(false);
  }

  discardAndReload(): Promise<boolean> {
    return this.load(true);
  }

  // Reads the document again and shows it as stored, saving nothing: the
  // answer to a refused save that leaves the choice to the user. Answers the
  // unsaved values the stored ones replaced (to keep in view), or null when
  // the document could not be read (the edits then stay as they were).
  async reloadStored(): Promise<Draft | null> {
    const edited = this.dirty && this.snapshot ? { current: this.draft, previous: draftFromDocument(this.snapshot) } : null;
    if (!(await this.load(true))) return null;
    return edited ? editsOverStored(this.draft, edited.current, edited.previous) : {};
  }

  // Reads the document again with the unsaved edits laid over it, then saves
  // them: what a refused save's "Reload settings" does.
  async reloadAndRetry(): Promise<boolean> {
    if (!(await this.load(false))) return false;
    return this.dirty ? this.save({ forceDirty: true }) : true;
  }

  async restoreDefaultPrompt(key = 'correction_prompt'): Promise<void> {
    try {
      const defaults = await client.request<SettingsDocument>('/api/settings/defaults');
      this.draft = { ...this.draft, [key]: String(defaults[key] ?? '') };
      this.schedule(true);
    } catch (e) {
      this.error = (e as Error).message;
      this.saveState = 'error';
      this.changed();
    }
  }

  // The first load, and from then on a load whenever the window comes back
  // with nothing unsaved: another tab, the setup window or an editor may
  // have saved meanwhile, and a stale copy would have its next change
  // refused. Answers the teardown.
  attach(): () => void {
    void this.load(false);
    const onFocus = () => {
      if (this.ready && !this.dirty && !this.running) void this.load(false);
    };
    window.addEventListener('focus', onFocus);
    // The typing of the last pause would be lost with the window: it is
    // saved as the window goes.
    const leaving = onPageLeave(() => {
      if (this.timer) void this.save({ keepalive: true });
    });
    return () => {
      window.removeEventListener('focus', onFocus);
      leaving();
      this.cancelTimer();
    };
  }

  private prepareDefaults() {
    this.defaultsFetch ??= client.request<SettingsDocument>('/api/settings/defaults').then(
      (defaults) => {
        this.defaults = defaults;
      },
      () => {
        this.defaultsFetch = null;
      },
    );
  }

  private get autosave(): boolean {
    return this.page !== 'onboarding';
  }

  private cancelTimer() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private async load(discard: boolean): Promise<boolean> {
    let loaded = false;
    try {
      const pending = firstLoad;
      firstLoad = null;
      const { data, etag } = await (pending ?? client.metadata<SettingsDocument>('/api/settings'));
      // Unchanged since the copy held: nothing to draw again.
      if (this.ready && etag !== null && etag === this.etag && !discard) {
        const hadError = this.loadError !== '';
        this.loadError = '';
        if (hadError) this.changed();
        return true;
      }
      // A document near the limit of a save that outlives the window: the
      // defaults it may leave out are wanted before the window goes.
      if (byteLength(JSON.stringify(data)) > KEEPALIVE_LIMIT_BYTES / 2) this.prepareDefaults();
      let next = draftFromDocument(data);
      if (this.dirty && !discard && this.snapshot) next = mergeReloaded(next, this.draft, draftFromDocument(this.snapshot));
      const keepState = this.dirty && !discard;
      this.snapshot = data;
      this.etag = etag;
      this.ready = true;
      this.draft = next;
      this.loadError = '';
      if (!keepState) {
        if (discard) this.cancelTimer();
        this.dirty = false;
        this.saveState = 'saved';
        if (discard) {
          this.error = '';
          this.unreachableFailure = 0;
        }
      }
      loaded = true;
    } catch (e) {
      this.loadError = (e as Error).message;
      if (this.saveState === 'loading') this.saveState = 'error';
    }
    this.changed();
    return loaded;
  }

  async save(options: { forceDirty?: boolean; keepalive?: boolean } = {}): Promise<boolean> {
    if (options.forceDirty && !this.dirty) {
      this.edits += 1;
      this.dirty = true;
    }
    if (!this.dirty || !this.snapshot) return true;
    if (this.running) {
      this.pending = true;
      return false;
    }
    this.cancelTimer();
    this.running = true;
    this.pending = false;
    const edits = this.edits;
    const doc = documentFromDraft(this.snapshot, this.draft, this.onboardingCompleted);
    const send = options.keepalive ? leaveSend(doc, this.defaults) : { body: json(doc), keepalive: false };
    this.error = '';
    this.unreachableFailure = 0;
    this.saveState = 'saving';
    this.changed();
    let savedBefore = false;
    let ok = false;
    try {
      if (this.beforeSave) savedBefore = await this.beforeSave();
      const headers: Record<string, string> = {};
      if (this.etag) headers['If-Match'] = this.etag;
      const { data, etag } = await client.metadata<SettingsDocument>('/api/settings', {
        method: 'PUT',
        body: send.body,
        headers,
        mutation: true,
        keepalive: send.keepalive,
      });
      ok = true;
      this.snapshot = data;
      this.etag = etag;
      if (this.edits === edits) {
        this.dirty = false;
        this.onboardingCompleted = null;
        this.draft = draftFromDocument(data);
        this.saveState = 'saved';
        if (this.page === 'execution') this.toast('Saved', 1800);
        else this.toast('Settings saved');
      } else {
        this.saveState = 'dirty';
      }
    } catch (e) {
      this.error = (savedBefore ? NOTE_SAVED_PREFIX : '') + (e as Error).message;
      if (isUnreachable(e)) this.unreachableFailure = ++this.failures;
      this.saveState = 'error';
    } finally {
      this.running = false;
      if (!ok) this.cancelTimer();
      this.changed();
    }
    const next = autosaveStep(this.autosave, {
      kind: 'ended',
      ok,
      edited: this.dirty && this.edits !== edits,
      asked: this.dirty && this.pending,
    });
    if (next === 'save') void this.save();
    return ok && !this.dirty;
  }

  private schedule(immediate: boolean) {
    // A save made as the window goes has no time to ask for the token.
    client.prepareToken();
    this.prepareDefaults();
    this.edits += 1;
    this.dirty = true;
    if (!this.running) this.saveState = 'dirty';
    this.changed();
    const next = autosaveStep(this.autosave, { kind: 'edit', immediate });
    if (next === 'none') return;
    this.cancelTimer();
    if (next === 'save') {
      void this.save();
    } else {
      this.timer = setTimeout(() => {
        this.timer = null;
        void this.save();
      }, AUTOSAVE_DELAY_MS);
    }
  }
}

const SettingsContext = createContext<SettingsStore | null>(null);

// One store per window. The page shown and the toast come from the shell,
// which itself reads the store (the header's correction switch).
export function SettingsProvider({
  page,
  toast,
  children,
}: {
  page: string;
  toast: (message: string, durationMs?: number) => void;
  children: ComponentChildren;
}) {
  const store = useMemo(() => new SettingsStore(), []);
  store.page = page;
  store.toast = toast;
  // Before the first frame: the settings the script asked for are taken as
  // soon as they arrive.
  useLayoutEffect(() => store.attach(), [store]);
  return <SettingsContext.Provider value={store}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsStore {
  const value = useContext(SettingsContext);
  if (!value) throw new Error('useSettings outside SettingsProvider');
  return useObserved(value);
}
