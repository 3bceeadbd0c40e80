// The dictionary store: one per window. Edits stay as drafts per row until
// the row is saved; writes run one at a time, in the order asked for; a
// reload never overwrites unsaved work or a save that finished while it was
// on its way.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useMemo } from 'preact/hooks';
import { useObserved, Observable } from '../observable';
import { client, isUnreachable, json, type WithMetadata } from '../api';
import { sameJson } from '../shell/pages';
import { useToasts } from '../shell/toast';
import {
  addBody,
  formOf,
  keepTyped,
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

// A write as its turn comes: nothing to send, a refusal before sending, or
// the request and what its reply changes.
type Write = null | { error: string } | { send: () => Promise<void> };
type Outcome = 'done' | 'nothing' | 'failed';

export class DictionaryStore extends Observable {
  entries: Entry[] = [];
  drafts = new Map<string, RowForm>();
  newEntry: RowForm = { ...NEW_ENTRY };
  search = '';
  pages: Record<Status, number> = { accepted: 0, pending: 0, rejected: 0 };
  loaded = false;
  error = '';
  state: SaveState = 'saved';
  // Numbers the last operation when it failed for want of a connection (0
  // when it did not): the page then saves what is pending once the daemon
  // answers.
  unreachableFailure = 0;

  private completed = 0;
  private failures = 0;
  // The last write asked for, while any runs or waits. Every field stays
  // editable while writes run: a field the user has just clicked keeps the
  // focus and what is typed into it. A write waits for the ones before it
  // and builds its request only then, from the entry as they left it, so an
  // entry is never written twice at once.
  private queue: Promise<Outcome> | null = null;
  // The forms whose writes are on their way, by entry id: what the user
  // types into the row meanwhile is kept over the reply.
  private sending = new Map<string, RowForm>();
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
    return this.queue !== null;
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

  // Runs `prepare` when the writes asked for before it have ended, and
  // sends what it builds. After a failed write the ones still waiting are
  // dropped (answering false): the failure stays on show and their rows stay
  // as typed, for the user or the retry once the daemon answers again.
  private run(prepare: () => Write): Promise<boolean> {
    const before = this.queue ?? Promise.resolve<Outcome>('nothing');
    const turn = before.then((last) => (last === 'failed' ? last : this.write(prepare())));
    this.queue = turn;
    void turn.then(() => {
      if (this.queue !== turn) return;
      this.queue = null;
      this.changed();
    });
    return turn.then((outcome) => outcome !== 'failed');
  }

  private async write(write: Write): Promise<Outcome> {
    if (!write) return 'nothing';
    if ('error' in write) {
      this.fail(write.error);
      return 'failed';
    }
    this.error = '';
    this.unreachableFailure = 0;
    this.state = 'saving';
    this.changed();
    try {
      await write.send();
      this.completed++;
      this.state = this.unsaved ? 'dirty' : 'saved';
      this.toast('Dictionary changes saved');
      return 'done';
    } catch (e) {
      this.error = (e as Error).message;
      if (isUnreachable(e)) this.unreachableFailure = ++this.failures;
      this.state = 'error';
      return 'failed';
    } finally {
      this.changed();
    }
  }

  private async idle(): Promise<void> {
    while (this.queue) await this.queue;
  }

  remember(id: string, part: keyof Omit<RowForm, 'revision'>, value: string) {
    const entry = this.entries.find((e) => e.id === id);
    if (!entry) return;
    const form = { ...this.rowOf(entry), [part]: value };
    // While the row's write is on its way its reply decides what is left.
    if (sameForm(form, formOf(entry)) && !this.sending.has(id)) this.drafts.delete(id);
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
    return this.run(() => {
      const entry = this.entries.find((e) => e.id === id);
      if (!entry) return null;
      // Asked for twice (Enter, then leaving the row): the second finds it saved.
      if (!this.drafts.has(id) && (status === undefined || status === entry.status)) return null;
      const row = this.rowOf(entry);
      const built = saveBody(entry, row, status);
      if ('error' in built) return built;
      return {
        send: async () => {
          this.sending.set(id, row);
          try {
            const saved = await client.request<Entry>(entryPath(id), { method: 'PUT', body: json(built.body), mutation: true });
            this.entries = this.entries.map((e) => (e.id === id ? saved : e));
            const kept = keepTyped(formOf(saved), row, this.drafts.get(id));
            if (kept) this.drafts.set(id, kept);
            else this.drafts.delete(id);
          } finally {
            this.sending.delete(id);
            const draft = this.drafts.get(id);
            const current = this.entries.find((e) => e.id === id);
            if (draft && current && sameForm(draft, formOf(current))) this.drafts.delete(id);
          }
        },
      };
    });
  }

  deleteRow(id: string): Promise<boolean> {
    return this.run(() => {
      const entry = this.entries.find((e) => e.id === id);
      if (!entry) return null;
      return {
        send: async () => {
          await client.request(entryPath(id), {
            method: 'DELETE',
            body: json({ revision: typeof entry.revision === 'number' ? entry.revision : 0 }),
            mutation: true,
          });
          this.entries = this.entries.filter((e) => e.id !== id);
          this.drafts.delete(id);
        },
      };
    });
  }

  addNew(): Promise<boolean> {
    return this.run(() => {
      const sent = this.newEntry;
      if (sent.term.trim() === '') return null;
      const built = addBody(sent);
      if ('error' in built) return built;
      const search = this.search;
      return {
        send: async () => {
          const added = await client.request<Entry>('/api/dictionary', { method: 'POST', body: json(built.body), mutation: true });
          this.entries = [added, ...this.entries];
          // What was typed into the new row or the search while the entry
          // was on its way stays.
          this.newEntry = keepTyped(NEW_ENTRY, sent, this.newEntry) ?? { ...NEW_ENTRY };
          if (added.status in this.pages) this.pages = { ...this.pages, [added.status]: 0 };
          if (this.search === search) this.search = '';
        },
      };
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
    // Refresh, pressed while writes run, comes after them.
    if (manual) await this.idle();
    if (this.queue || this.loading) return;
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
    if (!this.unsaved && !this.queue) return true;
    await this.idle();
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
