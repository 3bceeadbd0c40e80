// The dictionary page: accepted terms, blocked terms and suggestions edited in
// place; a row saves when the focus leaves it.
import { useEffect, useLayoutEffect } from 'preact/hooks';
import { handFocus } from '../focus';
import { usePoll } from '../poll';
import { useSaveWhenBack } from '../reconnect';
import { useRowsToDraw } from '../rows';
import { useMode } from '../shell/mode';
import { useRouter } from '../shell/router';
import { Alert, Loading, PageHeading, StateIndicator } from '../ui';
import {
  countLine,
  DELETED_LINE,
  filterEntries,
  groupEntries,
  otherVersion,
  rowActions,
  STATUS_NAMES,
  type Entry,
  type Group,
  type RowAction,
  type Status,
} from './logic';
import { RELOAD_INTERVAL_MS, SAVE_LABELS, useDictionary, type DictionaryStore } from './store';
import './dictionary.css';

// No row of the tables is lower than this (a line of fields).
const ROW_PX = 44;

const TABLES: Record<Status, { title: string; name: string; caption: string; empty: string; description?: string }> = {
  accepted: {
    title: 'Accepted',
    name: 'Accepted terms table',
    caption: 'Dictionary entries save when you leave a row. Escape cancels its edits.',
    empty: 'No matching accepted terms.',
  },
  rejected: {
    title: 'Blocked',
    name: 'Blocked terms table',
    caption: 'Blocked terms save when you leave a row.',
    empty: 'No matching blocked terms.',
    description: 'Blocked terms are suppressed from future suggestions.',
  },
  pending: {
    title: 'Suggestions',
    name: 'Suggestions table',
    caption: 'Suggestions can be accepted, blocked, or discarded.',
    empty: 'No matching suggestions.',
  },
};

const SCORE_TITLE = 'Effective score. Editing sets a lasting adjustment to the automatic score.';
const SCORE_COLUMN_TITLE = 'Recent uses raise this score; observed reversions lower it. Editing sets a lasting adjustment.';

// Whether the focus left `row` for somewhere outside it.
const leftRow = (event: FocusEvent) => {
  const next = event.relatedTarget as Node | null;
  return !next || !(event.currentTarget as HTMLElement).contains(next);
};

// Whether the focus came into `row` from somewhere outside it.
const enteredRow = (event: FocusEvent) => {
  const before = event.relatedTarget as Node | null;
  return !before || !(event.currentTarget as HTMLElement).contains(before);
};

const value = (event: Event) => (event.currentTarget as HTMLInputElement).value;

// Where the focus goes once a row has left its table: the same button of the
// row that takes its place (else its first field), else of the row before
// it (the new-entry row offers its term), else the table, else the search.
function placesAfter(row: Element | null, column: number, region: Element | null): (Element | null | undefined)[] {
  const same = (other: Element | null | undefined) =>
    other ? (other.querySelectorAll('button')[column] ?? other.querySelector('input, select')) : null;
  return [same(row?.nextElementSibling), same(row?.previousElementSibling), region, document.getElementById('search')];
}

// An action that takes its row out of its table (Delete and Discard, Accept
// and Block moving a suggestion) hands the focus, once done, to the row that
// takes its place.
function actOnRow(event: MouseEvent, action: () => Promise<boolean>): void {
  const button = event.currentTarget as HTMLElement;
  const row = button.closest('tr');
  const column = row ? [...row.querySelectorAll('button')].indexOf(button as HTMLButtonElement) : -1;
  const places = placesAfter(row, column, button.closest('[role="region"]'));
  void action().then((done) => done && handFocus(button, places));
}

// Focus moves that wait for the page to be drawn again: the control that
// asked is still on show until then.
const afterDraw: (() => void)[] = [];
function whenDrawn(holder: Element, move: () => void) {
  if (holder.isConnected) afterDraw.push(move);
  else move();
}

// A choice that keeps its row but takes away the buttons that offered it
// ("Save mine", "Use other", "Save as new") hands the focus, once the row is
// drawn again, to the row's first field: `rowId` names the row afterwards.
function chooseInRow(event: MouseEvent, action: () => Promise<boolean> | boolean, rowId: () => string | undefined): void {
  const button = event.currentTarget as HTMLElement;
  const region = button.closest('[role="region"]');
  void Promise.resolve(action()).then((done) => {
    if (!done) return;
    whenDrawn(button, () => {
      const id = rowId();
      const row = id ? document.querySelector(`tr[data-entry="${CSS.escape(id)}"]`) : null;
      handFocus(button, [row?.querySelector('input, select'), region]);
    });
  });
}

function EntryRow({ entry, store, advanced }: { entry: Entry; store: DictionaryStore; advanced: boolean }) {
  const row = store.rowOf(entry);
  const state = store.rowState(entry.id);
  const mark = store.marks.get(entry.id);
  const name = store.nameOf(entry);
  const keys = (event: KeyboardEvent) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      // A marked row saves only by the user's choice among its buttons.
      if (!store.marks.has(entry.id)) void store.saveRow(entry.id);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      const field = event.currentTarget as HTMLElement;
      const tr = field.closest('tr');
      const places = placesAfter(tr, -1, tr?.closest('[role="region"]') ?? null);
      store.cancel(entry.id);
      // A row deleted elsewhere goes with the last of the user's edit.
      if (!store.entries.some((e) => e.id === entry.id)) whenDrawn(field, () => handFocus(field, places));
    }
  };
  const handlers: Record<RowAction, (event: MouseEvent) => void> = {
    'Save mine': (e) =>
      chooseInRow(e, () => store.saveRow(entry.id, undefined, true).then((done) => done && !store.marks.has(entry.id)), () => entry.id),
    'Use other': (e) =>
      chooseInRow(
        e,
        () => {
          store.takeOther(entry.id);
          return true;
        },
        () => entry.id,
      ),
    'Save as new': (e) =>
      chooseInRow(e, () => store.saveAsNew(entry.id).then((done) => done && store.successors.has(entry.id)), () => store.successors.get(entry.id)),
    'Discard my edit': (e) =>
      actOnRow(e, () => {
        store.takeOther(entry.id);
        return Promise.resolve(true);
      }),
    Accept: (e) => actOnRow(e, () => store.saveRow(entry.id, 'accepted', store.marks.has(entry.id))),
    Block: (e) => actOnRow(e, () => store.saveRow(entry.id, 'rejected', store.marks.has(entry.id))),
    Discard: (e) => actOnRow(e, () => store.deleteRow(entry.id)),
    Delete: (e) => actOnRow(e, () => store.deleteRow(entry.id)),
  };
  const actions = rowActions(state, entry.status);
  const choices = mark ? actions.slice(0, 2) : [];
  return (
    <tr
      class={state !== 'clean' ? 'edited' : undefined}
      data-entry={entry.id}
      onFocusIn={(event) => {
        if (enteredRow(event)) store.enterRow(entry.id);
      }}
      onFocusOut={(event) => {
        // A marked row waits for the user's choice.
        if (leftRow(event) && store.rowState(entry.id) === 'edited') void store.saveRow(entry.id);
      }}
    >
      <td>
        <input
          class={entry.status === 'pending' ? 'suggested' : undefined}
          maxLength={120}
          dir="auto"
          aria-label={`Term for ${name}`}
          title={entry.original ? `Changed from “${entry.original}”` : entry.term}
          value={row.term}
          onInput={(e) => store.remember(entry.id, 'term', value(e))}
          onKeyDown={keys}
        />
      </td>
      <td>
        <input
          maxLength={500}
          dir="auto"
          aria-label={`Description for ${name}`}
          value={row.description}
          onInput={(e) => store.remember(entry.id, 'description', value(e))}
          onKeyDown={keys}
        />
      </td>
      {advanced && (
        <>
          <td>
            <input
              type="number"
              min={-1000}
              max={1000}
              step="0.01"
              title={SCORE_TITLE}
              aria-label={`Score for ${name}`}
              value={row.score}
              onInput={(e) => store.remember(entry.id, 'score', value(e))}
              onKeyDown={keys}
            />
          </td>
          <td>
            <select
              aria-label={`Status for ${name}`}
              value={row.status}
              onChange={(e) => store.remember(entry.id, 'status', (e.currentTarget as HTMLSelectElement).value)}
              onKeyDown={(e) => e.key === 'Escape' && keys(e)}
            >
              {(Object.keys(STATUS_NAMES) as Status[]).map((s) => (
                <option key={s} value={s}>
                  {STATUS_NAMES[s]}
                </option>
              ))}
            </select>
          </td>
        </>
      )}
      <td class="row-actions">
        {mark && (
          <div
            class="row-conflict"
            role="group"
            aria-label={`${mark.kind === 'deleted' ? 'Deleted' : 'Changed'} elsewhere: ${name}`}
          >
            <span>{mark.kind === 'deleted' ? DELETED_LINE : otherVersion(entry, mark.from)}</span>
            {choices.map((action) => (
              <button key={action} type="button" onClick={handlers[action]}>
                {action}
              </button>
            ))}
          </div>
        )}
        {actions.slice(choices.length).map((action) => (
          <button key={action} type="button" onClick={handlers[action]}>
            {action}
          </button>
        ))}
      </td>
    </tr>
  );
}

function NewEntryRow({ store, advanced }: { store: DictionaryStore; advanced: boolean }) {
  const row = store.newEntry;
  const enter = (event: KeyboardEvent) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      void store.addNew();
    }
  };
  return (
    <tr
      class="new-entry"
      onFocusOut={(event) => {
        if (leftRow(event) && store.newEntry.term.trim() !== '') void store.addNew();
      }}
    >
      <td>
        <input
          id="new-term"
          maxLength={120}
          dir="auto"
          aria-label="New term"
          placeholder="+ Add a term"
          value={row.term}
          onInput={(e) => store.editNew('term', value(e))}
          onKeyDown={enter}
        />
      </td>
      <td>
        <input
          id="new-description"
          maxLength={500}
          dir="auto"
          aria-label="New description"
          placeholder="Optional description"
          value={row.description}
          onInput={(e) => store.editNew('description', value(e))}
          onKeyDown={enter}
        />
      </td>
      {advanced && (
        <>
          <td>
            <input
              id="new-score"
              type="number"
              min={-1000}
              max={1000}
              step="0.01"
              aria-label="New term score"
              value={row.score}
              onInput={(e) => store.editNew('score', value(e))}
              onKeyDown={enter}
            />
          </td>
          <td>
            <select
              id="new-status"
              aria-label="New term status"
              value={row.status}
              onChange={(e) => store.editNew('status', (e.currentTarget as HTMLSelectElement).value)}
            >
              <option value="accepted">Accepted</option>
              <option value="rejected">Blocked</option>
            </select>
          </td>
        </>
      )}
      <td />
    </tr>
  );
}

function EntryTable({ group, store, advanced }: { group: Group; store: DictionaryStore; advanced: boolean }) {
  const info = TABLES[group.status];
  const label = `${group.page + 1} / ${group.pages}`;
  const drawn = useRowsToDraw(group.rows.length, ROW_PX);
  return (
    <section class="card dictionary-group">
      <h2>
        {info.title} ({group.members.length})
      </h2>
      {info.description && <p class="muted">{info.description}</p>}
      <div class="dictionary-scroll" role="region" aria-label={info.name} tabIndex={0}>
        <table class="dictionary-table">
          <caption>{info.caption}</caption>
          <thead>
            <tr>
              <th scope="col">Term</th>
              <th scope="col">Description</th>
              {advanced && (
                <>
                  <th scope="col" title={group.status === 'accepted' ? SCORE_COLUMN_TITLE : undefined}>
                    Score
                  </th>
                  <th scope="col">Status</th>
                </>
              )}
              <th scope="col">
                <span class="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {group.status === 'accepted' && <NewEntryRow store={store} advanced={advanced} />}
            {group.rows.slice(0, drawn).map((entry) => (
              <EntryRow key={entry.id} entry={entry} store={store} advanced={advanced} />
            ))}
          </tbody>
        </table>
        {group.members.length === 0 && <p class="muted">{info.empty}</p>}
      </div>
      <div class="dictionary-pager">
        <button type="button" disabled={group.page <= 0} onClick={() => store.setPage(group.status, group.page - 1)}>
          Previous
        </button>
        <span aria-label={`Page ${label}`} role="status">
          {label}
        </span>
        <button type="button" disabled={group.page >= group.pages - 1} onClick={() => store.setPage(group.status, group.page + 1)}>
          Next
        </button>
      </div>
    </section>
  );
}

export function DictionaryPage() {
  const store = useDictionary();
  const router = useRouter();
  const { advancedMode } = useMode();

  // Every two seconds the page asks whether the list changed (a 304 costs
  // nothing); a window coming back asks at once.
  const poll = usePoll(() => store.load(), RELOAD_INTERVAL_MS);
  // The page has no retry button: what it leaves unsaved is saved as when
  // leaving the page.
  useSaveWhenBack(store.unreachableFailure, () => store.savePending());
  useEffect(() => {
    const load = () => poll.now();
    window.addEventListener('focus', load);
    const warn = (event: BeforeUnloadEvent) => {
      if (store.unsaved || store.working) event.preventDefault();
    };
    window.addEventListener('beforeunload', warn);
    router.registerLeaveGuard(() => store.savePending());
    router.registerRefresh(() => store.load(true));
    return () => {
      window.removeEventListener('focus', load);
      window.removeEventListener('beforeunload', warn);
      router.registerLeaveGuard(null);
      router.registerRefresh(null);
    };
  }, [store]);

  useLayoutEffect(() => {
    for (const move of afterDraw.splice(0)) move();
  });

  const filtered = filterEntries(store.entries, store.search);
  // A row waiting for its user's choice stays in the table it was edited in,
  // with the focus in it, whatever status the other version has.
  const place = (entry: Entry) => store.marks.get(entry.id)?.from.status ?? entry.status;
  const groups = groupEntries(filtered, store.pages, place).filter((g) => g.status !== 'pending' || g.members.length > 0);

  return (
    <div class="dictionary-page">
      <PageHeading
        kicker="Vocabulary"
        title="Dictionary"
        hint={
          advancedMode
            ? 'Accepted terms guide recognition and correction. Edit a score to set a lasting priority adjustment.'
            : undefined
        }
        actions={<StateIndicator id="dictionary-state" state={store.state} label={SAVE_LABELS[store.state]} />}
      />
      <div class="dictionary-tools">
        <label class="dictionary-search">
          <span>Search dictionary</span>
          <input
            id="search"
            type="search"
            placeholder="Search terms or descriptions…"
            dir="auto"
            value={store.search}
            onInput={(e) => store.setSearch(value(e))}
          />
        </label>
        <span id="entry-count">{countLine(filtered.length, store.entries.length)}</span>
        <button type="button" id="refresh-dictionary" onClick={() => void store.load(true)}>
          Refresh
        </button>
      </div>
      <Alert>{store.error}</Alert>
      {!store.loaded && !store.error && <Loading label="Loading dictionary…" />}
      {groups.map((group) => (
        <EntryTable key={group.status} group={group} store={store} advanced={advancedMode} />
      ))}
      <details class="card">
        <summary>How suggestions work</summary>
        <p class="muted">
          Review spelling suggestions learned from your manual edits to dictation. Terms become recognition hints after you accept them.
        </p>
      </details>
    </div>
  );
}
