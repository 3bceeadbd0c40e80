// The dictionary store: one per window. Edits stay as drafts per row until
// the row is saved; one operation runs at a time; a reload never overwrites
// unsaved work or a save that finished while it was on its way.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useMemo } from 'preact/hooks';
import { useObserved, Observable } from '../observable';
import { client, isUnreachable, json, type WithMetadata } from '../api';
import { sameJson } from '../shell/pages';
import { useToasts } from '../shell/toast';
import {
  addBody,
  formOf,
  NEW_ENTRY,
  newEntryChanged,
  sameForm,
  saveBody,
  type Entry,
  type RowForm,
  type Status,
} from './logic';

export type SaveState = 'saved' | 'saving' | 'dirty' | 'error';
export const SAVE_LABELS: Record<SaveState, string> = {
  saved: 'Saved',
  saving: 'Saving…',
  dirty: 'Unsaved changes',
  error: 'Not saved',
};
export const RELOAD_INTERVAL_MS = 2000;
export const REFRESH_REFUSED = 'Save your edited rows or clear the new entry before refreshing.';

// The list, asked for with the script when the window opened on the
// dictionary page; the store's first load takes it.
let preloaded: Promise<WithMetadata<{ entries?: Entry[] }>> | null = null;
export function preloadDictionary(): Promise<unknown> {
  preloaded = client.metadata<{ entries?: Entry[] }>('/api/dictionary');
  preloaded.catch(() => {});
  return preloaded;
}

const entryPath = (id: string) => `/api/dictionary/entries/${encodeURIComponent(id)}`;

export class DictionaryStore extends Observable {
  entries: Entry[] = [];
  drafts = new Map<string, RowForm>();
  newEntry: RowForm = { ...NEW_ENTRY };
  search = '';
  pages: Record<Status, number> = { accepted: 0, pending: 0, rejected: 0 };
  loaded = false;
  busy = false;
  error = '';
  state: SaveState = 'saved';
  // Numbers the last operation when it failed for want of a connection (0
  // when it did not): the page then saves what is pending once the daemon
  // answers.
  unreachableFailure = 0;

  private completed = 0;
  private failures = 0;
  private inFlight: Promise<boolean> | null = null;
  private loading = false;
  // The tag of the list last taken: an idle window's reload then only asks
  // whether it changed.
  private etag: string | null = null;
  private etagAt = 0;
  toast: (message: string) => void = () => {};

  get unsaved(): boolean {
    return this.drafts.size > 0 || newEntryChanged(this.newEntry);
  }

  get working(): boolean {
    return this.inFlight !== null;
  }

  private settle() {
    if (this.state !== 'saving') this.state = this.unsaved ? 'dirty' : 'saved';
  }

  private fail(message: string) {
    this.error = message;
    this.state = 'error';
    this.changed();
  }

  rowOf(entry: Entry): RowForm {
    return this.drafts.get(entry.id) ?? formOf(entry);
  }

  private run(operation: () => Promise<void>): Promise<boolean> {
    if (this.inFlight) return this.inFlight.then(() => false);
    const run = (async () => {
      this.busy = true;
      this.error = '';
      this.unreachableFailure = 0;
      this.state = 'saving';
      this.changed();
      try {
        await operation();
        this.completed++;
        this.state = this.unsaved ? 'dirty' : 'saved';
        this.toast('Dictionary changes saved');
        return true;
      } catch (e) {
        this.error = (e as Error).message;
        if (isUnreachable(e)) this.unreachableFailure = ++this.failures;
        this.state = 'error';
        return false;
      } finally {
        this.busy = false;
        this.inFlight = null;
        this.changed();
      }
    })();
    this.inFlight = run;
    return run;
  }

  remember(id: string, part: keyof Omit<RowForm, 'revision'>, value: string) {
    const entry = this.entries.find((e) => e.id === id);
    if (!entry) return;
    const form = { ...this.rowOf(entry), [part]: value };
    if (sameForm(form, formOf(entry))) this.drafts.delete(id);
    else this.drafts.set(id, form);
    this.settle();
    this.changed();
  }

  cancel(id: string) {
    if (!this.drafts.delete(id)) return;
    this.settle();
    this.changed();
  }

  editNew(part: keyof Omit<RowForm, 'revision'>, value: string) {
    this.newEntry = { ...this.newEntry, [part]: value };
    this.settle();
    this.changed();
  }

  saveRow(id: string, status?: string): Promise<boolean> {
    const entry = this.entries.find((e) => e.id === id);
    if (!entry) return Promise.resolve(false);
    const built = saveBody(entry, this.rowOf(entry), status);
    if ('error' in built) {
      this.fail(built.error);
      return Promise.resolve(false);
    }
    return this.run(async () => {
      const saved = await client.request<Entry>(entryPath(id), { method: 'PUT', body: json(built.body), mutation: true });
      this.entries = this.entries.map((e) => (e.id === id ? saved : e));
      this.drafts.delete(id);
    });
  }

  deleteRow(id: string): Promise<boolean> {
    const entry = this.entries.find((e) => e.id === id);
    if (!entry) return Promise.resolve(false);
    return this.run(async () => {
      await client.request(entryPath(id), {
        method: 'DELETE',
        body: json({ revision: typeof entry.revision === 'number' ? entry.revision : 0 }),
        mutation: true,
      });
      this.entries = this.entries.filter((e) => e.id !== id);
      this.drafts.delete(id);
    });
  }

  addNew(): Promise<boolean> {
    if (this.newEntry.term.trim() === '') return Promise.resolve(false);
    const built = addBody(this.newEntry);
    if ('error' in built) {
      this.fail(built.error);
      return Promise.resolve(false);
    }
    return this.run(async () => {
      const added = await client.request<Entry>('/api/dictionary', { method: 'POST', body: json(built.body), mutation: true });
      this.entries = [added, ...this.entries];
      this.newEntry = { ...NEW_ENTRY };
      if (added.status in this.pages) this.pages = { ...this.pages, [added.status]: 0 };
      this.search = '';
    });
  }

  setSearch(text: string) {
    if (text !== this.search) this.pages = { accepted: 0, pending: 0, rejected: 0 };
    this.search = text;
    this.changed();
  }

  setPage(status: Status, page: number) {
    this.pages = { ...this.pages, [status]: Math.max(0, page) };
    this.changed();
  }

  async load(manual = false): Promise<void> {
    if (this.inFlight || this.loading) return;
    if (this.unsaved) {
      if (manual) {
        this.error = REFRESH_REFUSED;
        this.changed();
      }
      return;
    }
    this.loading = true;
    const before = this.completed;
    // An idle window reloads every two seconds: the page is drawn again only
    // when the reply changed something.
    let changed = false;
    try {
      // After a save of this window the held list differs from the one
      // tagged: ask for the whole list again.
      const held = this.loaded && this.etag && this.completed === this.etagAt ? this.etag : null;
      const early = preloaded;
      preloaded = null;
      const reply = await (early ??
        client.metadata<{ entries?: Entry[] }>('/api/dictionary', { headers: held ? { 'If-None-Match': held } : {} }));
      if (this.completed !== before || this.unsaved) return;
      if (!reply.notModified) {
        const entries = Array.isArray(reply.data?.entries) ? reply.data.entries : [];
        if (!sameJson(entries, this.entries)) {
          this.entries = entries;
          changed = true;
        }
      }
      this.etag = reply.etag;
      this.etagAt = this.completed;
      changed ||= !this.loaded || this.error !== '';
      this.loaded = true;
      this.error = '';
    } catch (e) {
      changed = true;
      this.error = (e as Error).message;
    } finally {
      this.loading = false;
      if (changed) this.changed();
    }
  }

  // The leave guard: saves what the user left unsaved, and says whether
  // nothing remains.
  async savePending(): Promise<boolean> {
    if (!this.unsaved && !this.inFlight) return true;
    if (this.inFlight) await this.inFlight;
    for (const id of [...this.drafts.keys()]) {
      if (!(await this.saveRow(id))) return false;
    }
    if (this.newEntry.term.trim() !== '' && !(await this.addNew())) return false;
    return !this.unsaved;
  }
}

const DictionaryContext = createContext<DictionaryStore | null>(null);

export function DictionaryProvider({ children }: { children: ComponentChildren }) {
  const store = useMemo(() => new DictionaryStore(), []);
  const { showToast } = useToasts();
  store.toast = showToast;
  return <DictionaryContext.Provider value={store}>{children}</DictionaryContext.Provider>;
}

export function useDictionary(): DictionaryStore {
  const store = useContext(DictionaryContext);
  if (!store) throw new Error('useDictionary outside DictionaryProvider');
  return useObserved(store);
}
