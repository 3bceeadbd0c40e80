// The dictionary store: one per window. Edits stay as drafts per row until
// the row is saved; writes run one at a time, in the order asked for; a
// reload keeps every draft over its entry's newest version (an entry changed
// elsewhere meanwhile is marked, and the user chooses) and never overwrites a
// save that finished while it was on its way.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useMemo } from 'preact/hooks';
import { useObserved, Observable } from '../observable';
import { ApiError, client, isUnreachable, json, type WithMetadata } from '../api';
import { sameJson } from '../shell/pages';
import { useToasts } from '../shell/toast';
import {
  addBody,
  escapeTo,
  formOf,
  keepTyped,
  NEW_ENTRY,
  newEntryChanged,
  rebaseDrafts,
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
export const REFRESH_REFUSED = 'An entry you are editing was deleted elsewhere. Press Escape in its row before refreshing.';
export const CHOOSE_VERSION = 'This entry changed elsewhere. Choose in its row: save yours or use the other.';
export const CHOOSE_FIRST = 'Entries changed elsewhere while you edited them. Choose a version in each, then try again.';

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
  // Edited rows whose entry changed elsewhere since the edit began: the row
  // shows the other version beside the user's until the user chooses.
  changedElsewhere = new Set<string>();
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
  // What Escape brings a row back to: its form when the focus came into it,
  // or the form of a save of it sent since (null: the entry itself).
  private floors = new Map<string, RowForm | null>();
  // The error shown came from a load: the next load that succeeds clears it.
  private loadFailed = false;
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
    if (sameForm(form, formOf(entry)) && !this.sending.has(id)) this.forget(id);
    else this.drafts.set(id, form);
    this.settle();
    this.changed();
  }

  // The focus came into a row from outside it.
  enterRow(id: string) {
    this.floors.set(id, this.drafts.get(id) ?? null);
  }

  // Escape: what was typed since the row was entered (or since its last
  // save went) is taken back.
  cancel(id: string) {
    const entry = this.entries.find((e) => e.id === id);
    if (!entry || !this.drafts.has(id)) return;
    const floor = escapeTo(this.floors.get(id) ?? null, formOf(entry));
    if (floor) this.drafts.set(id, floor);
    else this.forget(id);
    this.settle();
    this.changed();
  }

  // "Use other" in a row changed elsewhere: the user's draft goes.
  takeOther(id: string) {
    this.forget(id);
    this.floors.set(id, null);
    if (this.changedElsewhere.size === 0 && (this.error === CHOOSE_VERSION || this.error === CHOOSE_FIRST)) this.error = '';
    this.settle();
    this.changed();
  }

  private forget(id: string) {
    this.drafts.delete(id);
    this.changedElsewhere.delete(id);
  }

  // After a write refused for a stale revision: the entry's new version is
  // taken and the user's form (as typed now, else as sent) laid over it.
  // Answers whether the entry had changed, and whether to what the user
  // wanted anyway.
  private async takeNewVersion(id: string, refusal: unknown, sent: RowForm): Promise<'no' | 'changed' | 'same'> {
    if (!(refusal instanceof ApiError) || refusal.status !== 409) return 'no';
    let entry: Entry | undefined;
    try {
      const list = await client.request<{ entries?: Entry[] }>('/api/dictionary');
      entry = Array.isArray(list?.entries) ? list.entries.find((e) => e.id === id) : undefined;
    } catch {
      return 'no';
    }
    if (!entry || formOf(entry).revision === sent.revision) return 'no';
    const fresh = entry;
    this.entries = this.entries.map((e) => (e.id === id ? fresh : e));
    const mine = this.drafts.get(id) ?? sent;
    const kept = rebaseDrafts([fresh], new Map([[id, mine]]), new Set())!;
    const floor = this.floors.get(id);
    if (floor) this.floors.set(id, { ...floor, revision: formOf(fresh).revision });
    const draft = kept.drafts.get(id);
    if (!draft) {
      this.forget(id);
      return 'same';
    }
    this.drafts.set(id, draft);
    this.changedElsewhere.add(id);
    return 'changed';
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
          this.floors.set(id, row);
          try {
            const saved = await client.request<Entry>(entryPath(id), { method: 'PUT', body: json(built.body), mutation: true });
            this.entries = this.entries.map((e) => (e.id === id ? saved : e));
            const kept = keepTyped(formOf(saved), row, this.drafts.get(id));
            this.changedElsewhere.delete(id);
            this.floors.set(id, null);
            if (kept) this.drafts.set(id, kept);
            else this.drafts.delete(id);
          } catch (e) {
            const taken = await this.takeNewVersion(id, e, { ...row, status: status ?? row.status });
            if (taken === 'changed') throw new ApiError(CHOOSE_VERSION, 409);
            if (taken === 'no') throw e;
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
          this.forget(id);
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
      if (this.completed !== before || this.queue) return;
      if (!reply.notModified) {
        const entries = Array.isArray(reply.data?.entries) ? reply.data.entries : [];
        // The drafts as they are now, typed on while the list came.
        const kept = rebaseDrafts(entries, this.drafts, this.changedElsewhere);
        if (!kept) {
          if (manual) {
            this.error = REFRESH_REFUSED;
            changed = true;
          }
          return;
        }
        if (!sameJson(entries, this.entries)) {
          this.entries = entries;
          changed = true;
        }
        changed ||= this.takeDrafts(kept.drafts, kept.changedElsewhere);
      }
      this.etag = reply.etag;
      this.etagAt = this.completed;
      changed ||= !this.loaded;
      this.loaded = true;
      // A refusal of a write stays while its work is unsaved; what a load
      // said goes with the next load that succeeds.
      if (this.error !== '' && (this.loadFailed || !this.unsaved)) {
        this.error = '';
        changed = true;
      }
      this.loadFailed = false;
      // A refusal still shown keeps its state with it.
      if (this.error === '') this.settle();
    } catch (e) {
      changed = true;
      this.error = (e as Error).message;
      this.loadFailed = true;
    } finally {
      this.loading = false;
      if (changed) this.changed();
    }
  }

  // Drafts rebased over a list read again, with the entries' revisions in
  // the floors of Escape too; answers whether anything changed.
  private takeDrafts(drafts: Map<string, RowForm>, changedElsewhere: Set<string>): boolean {
    const changed = !sameJson([...drafts], [...this.drafts]) || !sameJson([...changedElsewhere], [...this.changedElsewhere]);
    this.drafts = drafts;
    this.changedElsewhere = changedElsewhere;
    for (const [id, floor] of this.floors) {
      const entry = floor && this.entries.find((e) => e.id === id);
      if (floor && entry) this.floors.set(id, { ...floor, revision: formOf(entry).revision });
    }
    return changed;
  }

  // The leave guard: saves what the user left unsaved, and says whether
  // nothing remains.
  async savePending(): Promise<boolean> {
    if (!this.unsaved && !this.queue) return true;
    await this.idle();
    // Saving these would write over a version the user has not chosen against.
    if (this.changedElsewhere.size > 0) {
      this.fail(CHOOSE_FIRST);
      return false;
    }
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
