// The history and flagged pages: one page in two kinds over the history store.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { copyText } from '../clipboard';
import { handFocus } from '../focus';
import { dateTimeStarted } from '../format';
import { inFirstFrame, useRowsToDraw } from '../rows';
import { useMode } from '../shell/mode';
import { useRouter } from '../shell/router';
import { useToasts } from '../shell/toast';
import { Alert, PageHeading } from '../ui';
import { SessionDetail } from './detail';
import {
  countLine,
  isErrorStatus,
  localTime,
  rowMeta,
  unreadableNotices,
  type FilterKey,
  type HistorySummary,
} from './logic';
import { PerformancePanel } from './performance';
import { kindOfPath, useHistory, type HistoryStore } from './store';
import './history.css';

// No row of the list is lower than this (a line of text and its date).
const ROW_PX = 40;

// The rows' dates, unless the window's first frame would have to start the
// date formatter for them: the row is then drawn with its date line empty,
// and the list's next step fills it.
const rowDate = (text: () => string): string => (inFirstFrame() && !dateTimeStarted() ? '\u00a0' : text());

async function copyToClipboard(text: string): Promise<boolean> {
  try {
    await copyText(text);
    return true;
  } catch {
    return false;
  }
}

function Filters({ store }: { store: HistoryStore }) {
  const f = store.filters;
  const select = (key: FilterKey, label: string, options: [string, string][]) => (
    <label class="history-filter">
      <span>{label}</span>
      <select value={f[key]} onChange={(e) => store.setFilter(key, (e.currentTarget as HTMLSelectElement).value)}>
        {options.map(([value, text]) => (
          <option key={value} value={value}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
  const date = (key: FilterKey, label: string) => (
    <label class="history-filter">
      <span>{label}</span>
      <input type="date" value={f[key]} onChange={(e) => store.setFilter(key, (e.currentTarget as HTMLInputElement).value)} />
    </label>
  );
  return (
    <form
      id="history-filters"
      role="search"
      class="history-filters"
      onSubmit={(e) => {
        e.preventDefault();
        void store.submitFilters();
      }}
    >
      <label class="history-filter history-search">
        <span>Search history</span>
        <input
          type="search"
          dir="auto"
          maxLength={200}
          placeholder="Transcripts, flag notes, errors…"
          value={f.q}
          onInput={(e) => store.setFilter('q', (e.currentTarget as HTMLInputElement).value, { debounce: true })}
        />
      </label>
      {select('mode', 'Type', [
        ['', 'All types'],
        ['dictation', 'Dictations'],
      ])}
      {select('outcome', 'Outcome', [
        ['', 'All outcomes'],
        ['errors', 'Errors / interrupted'],
        ['held', 'Held'],
      ])}
      {select('provider', 'Provider', [
        ['', 'All providers'],
        ['soniox', 'Soniox'],
      ])}
      {date('from', 'From date (UTC)')}
      {date('to', 'Through date (UTC)')}
      <button type="button" onClick={() => void store.clearFilters()}>
        Clear filters
      </button>
    </form>
  );
}

function AdvancedRow({ item, store }: { item: HistorySummary; store: HistoryStore }) {
  const selected = store.selected === item.id;
  const danger = isErrorStatus(item);
  return (
    <li>
      <button
        type="button"
        class={`history-row${selected ? ' selected' : ''}`}
        data-session={item.id}
        aria-pressed={selected}
        onClick={() => void store.openSession(item.id)}
      >
        <span class="history-preview" dir="auto">{item.preview || 'Empty session'}</span>
        <span class="history-meta">{rowDate(() => rowMeta(item))}</span>
        {item.bookmarked && <span class="history-flag" dir="auto">{item.bookmark_comment || 'Flagged'}</span>}
        <span class={`history-status${danger ? ' danger' : ''}`}>{(item.status || 'unknown').replace(/_/g, ' ')}</span>
      </button>
    </li>
  );
}

function BasicRow({ item }: { item: HistorySummary }) {
  const { showToast } = useToasts();
  const copy = async (text: string) => showToast((await copyToClipboard(text)) ? 'Dictation copied' : 'Could not copy dictation');
  const shown = item.corrected_text || item.raw_text || 'No dictated text';
  return (
    <li class="history-basic-row">
      <p class="history-text" dir="auto">{shown}</p>
      <p class="history-meta">{rowDate(() => localTime(item.created_at))}</p>
      <div class="actions">
        <button type="button" disabled={!item.raw_text} onClick={() => item.raw_text && void copy(item.raw_text)}>
          Copy original
        </button>
        {item.corrected_text && (
          <button type="button" onClick={() => item.corrected_text && void copy(item.corrected_text)}>
            Copy corrected
          </button>
        )}
      </div>
    </li>
  );
}

function Inspector({ store }: { store: HistoryStore }) {
  const { showToast } = useToasts();
  const record = store.record;
  const heading = record
    ? `${record.mode === 'execution' ? 'Execution' : 'Dictation'} · ${localTime(record.created_at)}`
    : 'Session details';
  const transcript =
    (typeof record?.corrected_text === 'string' && record.corrected_text) ||
    (typeof record?.raw_text === 'string' && record.raw_text) ||
    '';
  return (
    <aside id="history-inspector" class="history-inspector card" aria-labelledby="history-inspector-title">
      <header class="card-head">
        <h2 id="history-inspector-title" tabIndex={-1}>
          {heading}
        </h2>
        <div class="actions">
          <button
            type="button"
            onClick={async () =>
              showToast((await copyToClipboard(location.href)) ? 'Session link copied' : 'Could not copy the session link')
            }
          >
            Copy link
          </button>
          <button
            type="button"
            disabled={!transcript}
            onClick={async () => showToast((await copyToClipboard(transcript)) ? 'Transcript copied' : 'Could not copy the transcript')}
          >
            Copy transcript
          </button>
          <button
            type="button"
            onClick={(event) => {
              // Back to the session's row (the list when it is not shown)
              // rather than to the page start with the inspector.
              const id = store.selected;
              const list = document.getElementById('history-list');
              const row = id === null ? null : list?.querySelector(`[data-session="${CSS.escape(id)}"]`);
              handFocus(event.currentTarget, [row, list]);
              store.closeSession();
            }}
          >
            Close
          </button>
        </div>
      </header>
      {store.detailLoading ? (
        <p role="status">Loading session…</p>
      ) : store.detailError ? (
        <div>
          <Alert>{store.detailError}</Alert>
          {store.detailRetry && (
            <button
              type="button"
              onClick={() => store.selected && void store.openSession(store.selected, { updateUrl: false, force: true })}
            >
              Retry
            </button>
          )}
        </div>
      ) : record ? (
        <SessionDetail key={String(record.id)} record={record} onBookmarkChanged={(id, flagged) => void store.onBookmarkChanged(id, flagged)} />
      ) : null}
    </aside>
  );
}

export function HistoryPage() {
  const store = useHistory();
  const router = useRouter();
  const { advancedMode } = useMode();
  const mode = useRef(advancedMode);
  const flagged = router.page === 'bookmarks';

  useLayoutEffect(() => {
    if (mode.current !== advancedMode) {
      mode.current = advancedMode;
      store.modeChanged(advancedMode);
    }
    store.advanced = advancedMode;
    void store.activate();
  }, [router.navigation, advancedMode, store]);

  useEffect(() => {
    router.registerRefresh(() => store.refresh());
    return () => {
      router.registerRefresh(null);
      store.rememberScroll();
    };
  }, [store]);

  // The list's scroll position follows the page shown. Where the list stands
  // is kept as last set or scrolled: touching the element's position would
  // lay the window out in the middle of drawing it, before its first frame,
  // only to leave a fresh list at the top where it already is.
  const listScroll = useRef(0);
  useLayoutEffect(() => {
    const element = document.getElementById('history-list');
    const target = store.scrollFor(store.shownKey);
    if (element && target !== listScroll.current) {
      element.scrollTop = target;
      listScroll.current = target;
    }
  }, [store.shownKey, store.page]);

  const page = store.page;
  const items = page?.items ?? [];
  const drawn = useRowsToDraw(items.length, ROW_PX);

  // A link to one session shows that session. In a narrow window its
  // inspector lies below the list, out of sight; once the list and the
  // session are drawn (so nothing above it still grows), and only when its
  // heading is not in view, the page scrolls to it. Unless the user holds
  // the focus somewhere, it goes to that heading too: the next Tab then
  // continues there, not at the page start.
  useLayoutEffect(() => {
    if (!store.revealSelected || store.detailLoading || !page || drawn < items.length) return;
    store.revealSelected = false;
    const heading = document.getElementById('history-inspector-title');
    if (!heading) return;
    const box = heading.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) {
      document.getElementById('history-inspector')?.scrollIntoView({ block: 'start' });
    }
    handFocus(null, [heading]);
  });
  const kind = kindOfPath(location.pathname) ?? 'history';
  const empty = flagged
    ? 'No flagged dictations match these filters.'
    : advancedMode
      ? 'No sessions match these filters.'
      : 'No dictations yet.';
  const link = (to: 'history' | 'bookmarks', label: string) => (
    <a
      href={store.locationFor(to)}
      class="history-kind"
      aria-current={kind === to ? 'page' : undefined}
      onClick={(event) => {
        if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
        event.preventDefault();
        void router.navigate(to, { href: store.locationFor(to) });
      }}
    >
      {label}
    </a>
  );
  const inspector = store.selected !== null;

  return (
    <div class="history-page">
      <PageHeading
        kicker={advancedMode ? 'Sessions' : undefined}
        title={flagged ? 'Flagged dictations' : 'History'}
        hint={
          advancedMode
            ? flagged
              ? 'Review flagged sessions and the notes you left with them.'
              : 'Search transcripts, flag notes, and errors. Open a session to inspect its details.'
            : undefined
        }
        actions={
          <button type="button" id="history-refresh" onClick={() => void store.refresh()}>
            Refresh
          </button>
        }
      />
      {advancedMode && (
        <>
          {!flagged && <PerformancePanel />}
          <nav class="history-kinds" aria-label="History lists">
            {link('history', 'All')}
            {link('bookmarks', 'Flagged')}
          </nav>
          <Filters store={store} />
        </>
      )}
      <Alert>{store.listError}</Alert>
      {unreadableNotices(page).map((line) => (
        <p key={line} role="status" class="muted history-unreadable">
          {line}
        </p>
      ))}
      {(page?.skipped_records ?? 0) > 0 && (
        <p role="status" class="muted">
          {page!.skipped_records} unreadable record(s) omitted. The remaining history is available.
        </p>
      )}
      {store.newActivity && (
        <button type="button" class="primary history-new" onClick={() => void store.goToNewActivity()}>
          New activity · refresh history
        </button>
      )}
      <div class={`history-body${inspector ? ' with-inspector' : ''}`}>
        <div class="history-list-column">
          <div
            id="history-list"
            class="history-list"
            role="region"
            aria-label="Sessions"
            aria-busy={store.listBusy}
            tabIndex={0}
            onScroll={(event) => {
              listScroll.current = event.currentTarget.scrollTop;
              store.rememberScroll();
            }}
          >
            {store.listBusy && !page ? (
              <p class="muted">Loading history…</p>
            ) : items.length > 0 ? (
              <ul class="history-rows">
                {items.slice(0, drawn).map((item) =>
                  advancedMode ? <AdvancedRow key={item.id} item={item} store={store} /> : <BasicRow key={item.id} item={item} />,
                )}
              </ul>
            ) : page ? (
              <p class="muted">{empty}</p>
            ) : null}
          </div>
          <div class="history-pager">
            <button
              type="button"
              disabled={page?.previous_cursor === undefined || page?.previous_cursor === null}
              onClick={() => void store.goToCursor('previous')}
            >
              ← Newer
            </button>
            <span class="history-count">{countLine(page)}</span>
            <button
              type="button"
              disabled={page?.next_cursor === undefined || page?.next_cursor === null}
              onClick={() => void store.goToCursor('next')}
            >
              Older →
            </button>
          </div>
        </div>
        {inspector && <Inspector store={store} />}
      </div>
    </div>
  );
}
