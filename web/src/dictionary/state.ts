// The dictionary store: one per window. Edits stay as drafts per row until
// the row is saved; writes run one at a time, in the order asked for; a
// reload lays every draft over its entry's newest version, keeping what
// another writer changed in the parts the user left alone, and marks a row
// whose entry changed or went elsewhere meanwhile (the user then chooses in
// it); a reload never overwrites a save that finished while it was on its way.
import { Observable } from '../observable';
import { ApiError, client, isUnreachable, json, type Client, type WithMetadata } from '../api';
import { sameJson } from '../shell/pages';
import {
  addBody,
  escapeTo,
  formOf,
  keepTyped,
  mergeDraft,
  NEW_ENTRY,
  newEntryChanged,
  rebaseDrafts,
  sameForm,
  saveBody,
  type Entry,
  type Mark,
  type RowForm,
  type RowState,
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
// The dictionary's answer to a change or delete of an entry it no longer has.
export const ENTRY_GONE = 'Entry no longer exists';

const quoted = (term: string) => `“${term}”`;
export const chooseVersion = (term: string) =>
  `${quoted(term)} changed elsewhere while you edited it. Choose in its row: save yours or use the other.`;
export const deletedElsewhere = (term: string) =>
  `${quoted(term)} was deleted elsewhere while you edited it. Choose in its row: save it as new or discard your edit.`;
export const chooseFirst = (terms: string[]) =>
  `Entries changed elsewhere while you edited them: ${terms.map(quoted).join(', ')}. Choose in each, then try again.`;
export const changedBeforeDelete = (term: string) =>
  `${quoted(term)} changed elsewhere before it could be deleted. Its new version is shown: delete it again to delete it.`;
export const notSaved = (term: string, why: string) => `${quoted(term)} was not saved: ${why}`;
export const notSavedAsNew = (term: string, why: string) => `${quoted(term)} was not saved as new: ${why}`;
export const notDeleted = (term: string, why: string) => `${quoted(term)} was not deleted: ${why}`;

// What the store asks of the daemon (the window's client; a fake in tests).
export type DictionaryApi = Pick<Client, 'request' | 'metadata'>;

// The list, asked for with the script when the window opened on the
// dictionary page; the store's first load takes it.
let preloaded: Promise<WithMetadata<{ entries?: Entry[] }>> | null = null;
export function preloadDictionary(): Promise<unknown> {
  preloaded = client.metadata<{ entries?: Entry[] }>('/api/dictionary');
  preloaded.catch(() => {});
  return preloaded;
}

const entryPath = (id: string) => `/api/dictionary/entries/${encodeURIComponent(id)}`;
const gone = (error: unknown) => error instanceof ApiError && error.status === 400 && error.message === ENTRY_GONE;
const stale = (error: unknown) => error instanceof ApiError && error.status === 409;

// A refusal that belongs to one row: the alert names it, and goes once the
// row's choice is made.
class RowRefusal extends ApiError {
  constructor(
    message: string,
    status: number,
    readonly row: string,
  ) {
    super(message, status);
  }
}

// The daemon's answer to a write of one row, named after the row (`say`
// words it); a failure to reach the daemon stays as it is.
const namedRefusal = (error: unknown, row: string, say: (why: string) => string) =>
  error instanceof ApiError && error.status !== 0 && !(error instanceof RowRefusal) ? new RowRefusal(say(error.message), error.status, row) : error;

// A write as its turn comes: nothing to send, a refusal before sending, or
// the request and what its reply changes.
type Write = null | { error: string } | { send: () => Promise<void> };
type Outcome = 'done' | 'nothing' | 'failed';

export class DictionaryStore extends Observable {
  entries: Entry[] = [];
  drafts = new Map<string, RowForm>();
  // Edited rows whose entry changed or was deleted elsewhere since the edit
  // began: the row shows what happened beside the user's edit until the
  // user chooses. A row deleted elsewhere stays in `entries` until then.
  marks = new Map<string, Mark>();
  // Rows saved as new, by the id they had: the page follows them with the focus.
  successors = new Map<string, string>();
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
  // The error shown is about the marked row with this id ('*': about all
  // marked rows): it goes when their choice is made.
  private errorRow: string | null = null;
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

  constructor(private readonly api: DictionaryApi = client) {
    super();
  }

  get unsaved(): boolean {
    return this.drafts.size > 0 || newEntryChanged(this.newEntry);
  }

  get working(): boolean {
    return this.queue !== null;
  }

  private settle() {
    if (this.state !== 'saving') this.state = this.unsaved ? 'dirty' : 'saved';
  }

  private fail(message: string, row: string | null = null) {
    this.error = message;
    this.errorRow = row;
    this.state = 'error';
    this.changed();
  }

  rowOf(entry: Entry): RowForm {
    return this.drafts.get(entry.id) ?? formOf(entry);
  }

  rowState(id: string): RowState {
    return this.marks.get(id)?.kind ?? (this.drafts.has(id) ? 'edited' : 'clean');
  }

  // The term a row goes by: while it waits for the user's choice, the one
  // the user began from, not the other writer's.
  nameOf(entry: Entry): string {
    return this.marks.get(entry.id)?.from.term ?? entry.term;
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
    this.errorRow = null;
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
      this.errorRow = e instanceof RowRefusal && this.marks.has(e.row) ? e.row : null;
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
    // Typed on while the row's save is on its way, the edit goes over what
    // that save sends.
    const form = { ...(this.drafts.get(id) ?? this.sending.get(id) ?? formOf(entry)), [part]: value };
    // While the row's write is on its way its reply decides what is left; a
    // row deleted elsewhere is its draft.
    if (sameForm(form, formOf(entry)) && !this.sending.has(id) && this.marks.get(id)?.kind !== 'deleted') this.forget(id);
    else this.drafts.set(id, form);
    this.settle();
    this.changed();
  }

  // The focus came into a row from outside it.
  enterRow(id: string) {
    this.floors.set(id, this.drafts.get(id) ?? null);
  }

  // Escape: what was typed since the row was entered (or since its last
  // save went) is taken back; pressed again, the rest of the edit. A row
  // deleted elsewhere then goes.
  cancel(id: string) {
    const entry = this.entries.find((e) => e.id === id);
    const draft = this.drafts.get(id);
    if (!entry || !draft) return;
    // With nothing typed since, Escape takes back the whole edit; never what
    // a save on its way sends.
    const sent = this.sending.get(id);
    const floor = sent ?? escapeTo(this.floors.get(id) ?? null, formOf(entry));
    if (floor && !sameForm(floor, draft)) this.drafts.set(id, floor);
    else if (!sent) this.forget(id);
    this.floors.set(id, null);
    this.settle();
    this.changed();
  }

  // "Use other" in a row changed elsewhere, "Discard my edit" in one deleted
  // elsewhere: the user's draft goes.
  takeOther(id: string) {
    this.forget(id);
    this.floors.set(id, null);
    this.settle();
    this.changed();
  }

  private forget(id: string) {
    this.drafts.delete(id);
    if (this.marks.get(id)?.kind === 'deleted') this.entries = this.entries.filter((e) => e.id !== id);
    this.marks.delete(id);
    this.tidyError();
  }

  // A refusal about marked rows goes once their choice is made.
  private tidyError() {
    if (this.errorRow === null) return;
    if (this.errorRow === '*' ? this.marks.size > 0 : this.marks.has(this.errorRow)) return;
    this.error = '';
    this.errorRow = null;
    this.settle();
  }

  // Takes a list read from the daemon: every draft laid over its entry's
  // newest version (and every Escape floor with it). Answers whether
  // anything shown changed.
  private takeList(list: Entry[]): boolean {
    const kept = rebaseDrafts(this.entries, list, this.drafts, this.marks);
    const held = new Map(this.entries.map((e) => [e.id, e]));
    const now = new Map(kept.entries.map((e) => [e.id, e]));
    for (const [id, floor] of this.floors) {
      const [before, after] = [held.get(id), now.get(id)];
      if (!after) this.floors.delete(id);
      else if (floor && before) this.floors.set(id, mergeDraft(formOf(before), formOf(after), floor));
    }
    const changed =
      !sameJson(kept.entries, this.entries) ||
      !sameJson([...kept.drafts], [...this.drafts]) ||
      !sameJson([...kept.marks], [...this.marks]);
    this.entries = kept.entries;
    this.drafts = kept.drafts;
    this.marks = kept.marks;
    this.tidyError();
    return changed;
  }

  // The list read again while a write runs (after its refusal), taken as a
  // load takes it.
  private async readAgain(): Promise<void> {
    const reply = await this.api.metadata<{ entries?: Entry[] }>('/api/dictionary');
    this.takeList(Array.isArray(reply.data?.entries) ? reply.data.entries : []);
    this.etag = reply.etag;
    this.etagAt = this.completed;
  }

  // After a write of a row refused because its entry changed or went: the
  // list as it is now is taken, and the user's form (as typed now, else as
  // sent) laid over the entry's new version. Answers the refusal to show,
  // or null when the entry now holds just what the user wanted.
  private async refused(id: string, error: unknown, sent: RowForm, status?: string): Promise<unknown> {
    if (!gone(error) && !stale(error)) return error;
    const entry = this.entries.find((e) => e.id === id);
    if (!entry) return error;
    const name = this.nameOf(entry);
    // The status its button asked for, unless one was chosen in the row since.
    const mine = this.drafts.get(id) ?? sent;
    this.drafts.set(id, status === undefined || mine.status !== sent.status ? mine : { ...mine, status });
    try {
      await this.readAgain();
    } catch {
      if (!gone(error)) return error;
      this.marks.set(id, { kind: 'deleted', from: this.marks.get(id)?.from ?? formOf(entry) });
    }
    const kind = this.marks.get(id)?.kind;
    if (kind === 'deleted') return new RowRefusal(deletedElsewhere(name), 409, id);
    if (kind === 'changed') return new RowRefusal(chooseVersion(name), 409, id);
    return this.drafts.has(id) ? error : null;
  }

  editNew(part: keyof Omit<RowForm, 'revision'>, value: string) {
    this.newEntry = { ...this.newEntry, [part]: value };
    this.settle();
    this.changed();
  }

  // Saves a row (to `status`, for Accept and Block). `chosen`: the user
  // asked for it in the row as it waited for their choice ("Save mine", or
  // Accept or Block beside it); a row that came to wait for a choice after
  // the save was asked for is not saved, and the status asked for stays in
  // its draft.
  saveRow(id: string, asked?: string, chosen = false): Promise<boolean> {
    // A status chosen in the row after the button was pressed, while writes
    // before it ran, is the user's later word.
    const pressed = this.entries.find((e) => e.id === id);
    const over = pressed && this.rowOf(pressed).status;
    return this.run(() => {
      const entry = this.entries.find((e) => e.id === id);
      const mark = this.marks.get(id);
      const status = entry && this.rowOf(entry).status === over ? asked : undefined;
      // A row deleted elsewhere has nothing to save over: its choices are
      // "Save as new" and "Discard my edit".
      if (!entry || mark?.kind === 'deleted') return null;
      if (mark && !chosen) {
        if (status !== undefined) this.drafts.set(id, { ...this.rowOf(entry), status });
        this.changed();
        return null;
      }
      // Asked for twice (Enter, then leaving the row): the second finds it saved.
      if (!this.drafts.has(id) && (status === undefined || status === entry.status)) return null;
      const row = this.rowOf(entry);
      const built = saveBody(entry, row, status);
      if ('error' in built) return built;
      const name = this.nameOf(entry);
      return {
        send: async () => {
          this.sending.set(id, row);
          this.floors.set(id, row);
          try {
            const saved = await this.api.request<Entry>(entryPath(id), { method: 'PUT', body: json(built.body), mutation: true });
            this.entries = this.entries.map((e) => (e.id === id ? saved : e));
            const kept = keepTyped(formOf(saved), row, this.drafts.get(id));
            this.marks.delete(id);
            this.floors.set(id, null);
            if (kept) this.drafts.set(id, kept);
            else this.drafts.delete(id);
            this.tidyError();
          } catch (e) {
            const refusal = await this.refused(id, e, row, status);
            if (refusal) throw namedRefusal(refusal, id, (why) => notSaved(name, why));
          } finally {
            this.sending.delete(id);
            const draft = this.drafts.get(id);
            const current = this.entries.find((e) => e.id === id);
            if (draft && current && !this.marks.has(id) && sameForm(draft, formOf(current))) this.drafts.delete(id);
          }
        },
      };
    });
  }

  // "Save as new" in a row deleted elsewhere: the user's form becomes a new
  // entry in the row's place.
  saveAsNew(id: string): Promise<boolean> {
    return this.run(() => {
      const entry = this.entries.find((e) => e.id === id);
      if (!entry || this.marks.get(id)?.kind !== 'deleted') return null;
      const name = this.nameOf(entry);
      const row = this.rowOf(entry);
      const built = addBody(row);
      if ('error' in built) return built;
      return {
        send: async () => {
          let added: Entry;
          try {
            added = await this.api.request<Entry>('/api/dictionary', { method: 'POST', body: json(built.body), mutation: true });
          } catch (e) {
            throw namedRefusal(e, id, (why) => notSavedAsNew(name, why));
          }
          this.entries = this.entries.map((e) => (e.id === id ? added : e));
          const kept = keepTyped(formOf(added), row, this.drafts.get(id));
          this.drafts.delete(id);
          this.marks.delete(id);
          this.floors.delete(id);
          if (kept) this.drafts.set(added.id, kept);
          this.successors.set(id, added.id);
          this.tidyError();
        },
      };
    });
  }

  deleteRow(id: string): Promise<boolean> {
    return this.run(() => {
      const entry = this.entries.find((e) => e.id === id);
      if (!entry) return null;
      // Deleted elsewhere already: the row just goes.
      if (this.marks.get(id)?.kind === 'deleted') {
        this.takeOther(id);
        return null;
      }
      const name = this.nameOf(entry);
      return {
        send: async () => {
          try {
            await this.api.request(entryPath(id), {
              method: 'DELETE',
              body: json({ revision: typeof entry.revision === 'number' ? entry.revision : 0 }),
              mutation: true,
            });
          } catch (e) {
            // Gone already is what was asked for.
            if (!gone(e)) {
              if (!stale(e)) throw namedRefusal(e, id, (why) => notDeleted(name, why));
              try {
                await this.readAgain();
              } catch {
                throw e;
              }
              if (this.entries.some((e) => e.id === id)) throw new RowRefusal(changedBeforeDelete(name), 409, id);
            }
          }
          this.entries = this.entries.filter((e) => e.id !== id);
          this.drafts.delete(id);
          this.marks.delete(id);
          this.tidyError();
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
          const added = await this.api.request<Entry>('/api/dictionary', { method: 'POST', body: json(built.body), mutation: true });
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
        this.api.metadata<{ entries?: Entry[] }>('/api/dictionary', { headers: held ? { 'If-None-Match': held } : {} }));
      if (this.completed !== before || this.queue) return;
      if (!reply.notModified && this.takeList(Array.isArray(reply.data?.entries) ? reply.data.entries : [])) changed = true;
      this.etag = reply.etag;
      this.etagAt = this.completed;
      if (!this.loaded) changed = true;
      this.loaded = true;
      // A refusal of a write stays while its work is unsaved; what a load
      // said goes with the next load that succeeds.
      if (this.error !== '' && (this.loadFailed || !this.unsaved)) {
        this.error = '';
        this.errorRow = null;
        changed = true;
      }
      this.loadFailed = false;
      // A refusal still shown keeps its state with it.
      if (this.error === '') this.settle();
    } catch (e) {
      changed = true;
      this.error = (e as Error).message;
      this.errorRow = null;
      this.loadFailed = true;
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
    // Saving these would write over a version the user has not chosen
    // against, or over nothing.
    if (this.marks.size > 0) {
      const names = this.entries.filter((e) => this.marks.has(e.id)).map((e) => this.nameOf(e));
      this.fail(chooseFirst(names), '*');
      return false;
    }
    for (const id of [...this.drafts.keys()]) {
      if (!(await this.saveRow(id))) return false;
    }
    if (this.newEntry.term.trim() !== '' && !(await this.addNew())) return false;
    return !this.unsaved;
  }
}
