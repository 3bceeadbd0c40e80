// The history store: one per window, shared by the history and flagged pages.
// The URL's query is the whole view; pages already fetched are kept by their
// list request (at most six) with the list's scroll position, and only the
// latest list and detail requests change what is shown.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect, useMemo } from 'preact/hooks';
import { useObserved, Observable } from '../observable';
import { client, toApiError } from '../api';
import { useMode } from '../shell/mode';
import type { PageName } from '../shell/pages';
import { useRouter, type Router } from '../shell/router';
import { useStatus, type KivoStatus } from '../shell/status';
import {
  basicQuery,
  detailRetryable,
  emptyFilters,
  FILTER_KEYS,
  listQueryKey,
  pairsOf,
  queryString,
  type FilterKey,
  type Filters,
  type HistoryPage,
} from './logic';

export type Kind = 'history' | 'bookmarks';
export const CACHE_PAGES = 6;
export const SEARCH_DELAY_MS = 300;
const FINISHED_PHASES = ['idle', 'held', 'error', 'execution_done'];

export const kindOfPath = (path: string): Kind | null =>
  path === '/history' ? 'history' : path === '/bookmarks' ? 'bookmarks' : null;
const pathOf = (kind: Kind) => (kind === 'history' ? '/history' : '/bookmarks');

export type SessionDocument = Record<string, unknown>;

// The list request of the address the window opened, sent with the script
// rather than after the first render; the store takes it once, when its
// first list request is the same.
let preloaded: { key: string; reply: Promise<HistoryPage> } | null = null;
const listPath = (key: string) => `/api/history${key ? `?${key}` : ''}`;

export function preloadHistory(advanced: boolean): Promise<unknown> | null {
  const kind = kindOfPath(location.pathname);
  if (!kind) return null;
  let params = new URLSearchParams(location.search);
  if (!advanced) params = basicQuery(params);
  const key = listQueryKey(params, advanced, kind === 'bookmarks');
  const reply = client.request<HistoryPage>(listPath(key));
  reply.catch(() => {});
  preloaded = { key, reply };
  return reply;
}

function takePreloaded(key: string): Promise<HistoryPage> | null {
  const taken = preloaded?.key === key ? preloaded.reply : null;
  preloaded = null;
  return taken;
}

export class HistoryStore extends Observable {
  page: HistoryPage | null = null;
  selected: string | null = null;
  record: SessionDocument | null = null;
  detailLoading = false;
  detailError = '';
  // Whether "Retry" may bring the detail that failed.
  detailRetry = false;
  listError = '';
  listBusy = false;
  newActivity = false;
  filters: Filters = emptyFilters();
  shownKey: string | null = null;
  // A session named by the address was opened: the page brings it into view
  // once it is drawn.
  revealSelected = false;

  private cache = new Map<string, { page: HistoryPage; session: string | null }>();
  private scroll = new Map<string, number>();
  private locations: Record<Kind, string> = { history: '/history', bookmarks: '/bookmarks' };
  private listRequest = 0;
  private detailRequest = 0;
  private lastSession: string | null = null;
  private seenSession = false;
  private pageSession: string | null = null;
  private filterTimer: ReturnType<typeof setTimeout> | null = null;

  advanced = false;
  router: Router | null = null;

  get kind(): Kind {
    return kindOfPath(location.pathname) ?? 'history';
  }

  locationFor(kind: Kind): string {
    return this.locations[kind];
  }

  private remember() {
    const kind = kindOfPath(location.pathname);
    if (!kind) return;
    const href = location.pathname + location.search;
    this.locations[kind] = href;
    this.router?.rememberLocation(kind as PageName, href);
  }

  private push(params: URLSearchParams, replace = false) {
    const query = queryString(pairsOf(params));
    const href = pathOf(this.kind) + (query ? `?${query}` : '');
    if (replace) history.replaceState(null, '', href);
    else history.pushState(null, '', href);
    this.remember();
  }

  private params(): URLSearchParams {
    return new URLSearchParams(location.search);
  }

  private listElement(): HTMLElement | null {
    return document.getElementById('history-list');
  }

  rememberScroll() {
    const list = this.listElement();
    if (list && this.shownKey !== null) this.scroll.set(this.shownKey, list.scrollTop);
  }

  scrollFor(key: string | null): number {
    return key === null ? 0 : (this.scroll.get(key) ?? 0);
  }

  private cancelTimer() {
    if (this.filterTimer) clearTimeout(this.filterTimer);
    this.filterTimer = null;
  }

  async activate(force = false, forceDetail = false): Promise<void> {
    const kind = kindOfPath(location.pathname);
    if (!kind) return;
    this.cancelTimer();
    this.remember();
    let params = this.params();
    const session = params.get('session');
    if (!this.advanced) {
      const next = basicQuery(params);
      // A link to one session (from a discussion, a copied address) opens
      // it in basic mode too, whatever kind of session it is.
      if (session) next.set('session', session);
      if (queryString(pairsOf(next)) !== queryString(pairsOf(params))) {
        // In place of the URL shown: a new entry would bring Back here again.
        params = next;
        this.push(params, true);
      }
    }
    const filters = emptyFilters();
    for (const key of FILTER_KEYS) filters[key] = params.get(key) ?? '';
    this.filters = filters;
    if (session) {
      if (session !== this.selected) this.revealSelected = true;
      void this.openSession(session, { updateUrl: false, force: forceDetail });
    } else if (this.selected !== null) {
      this.closeSession(false);
    }

    const key = listQueryKey(params, this.advanced, kind === 'bookmarks');
    if (key === this.shownKey && this.page && this.cache.has(key) && !force) {
      this.changed();
      return;
    }
    const keyChanged = key !== this.shownKey;
    if (keyChanged) this.rememberScroll();
    this.listError = '';
    this.newActivity = false;
    const cached = this.cache.get(key);
    if (cached && !force) {
      this.shownKey = key;
      this.page = cached.page;
      this.pageSession = cached.session;
      this.changed();
      return;
    }
    if (keyChanged) this.page = null;
    this.shownKey = key;
    this.listBusy = true;
    const request = ++this.listRequest;
    const loadedUnder = this.lastSession;
    this.changed();
    try {
      const page = await (takePreloaded(key) ?? client.request<HistoryPage>(listPath(key)));
      if (request !== this.listRequest) return;
      this.page = page;
      this.pageSession = loadedUnder;
      this.cache.delete(key);
      this.cache.set(key, { page, session: loadedUnder });
      while (this.cache.size > CACHE_PAGES) {
        const oldest = this.cache.keys().next().value as string;
        this.cache.delete(oldest);
        this.scroll.delete(oldest);
      }
    } catch (e) {
      if (request !== this.listRequest) return;
      this.listError = `History unavailable: ${(e as Error).message}. Use Refresh to retry.`;
    }
    this.listBusy = false;
    this.changed();
  }

  async openSession(id: string, options: { updateUrl?: boolean; force?: boolean } = {}): Promise<void> {
    if (options.updateUrl !== false) {
      const params = this.params();
      params.set('session', id);
      this.push(params);
    }
    if (this.selected === id && this.record && !options.force) return;
    this.selected = id;
    this.record = null;
    this.detailError = '';
    this.detailRetry = false;
    this.detailLoading = true;
    const request = ++this.detailRequest;
    this.changed();
    try {
      const record = await client.request<SessionDocument>(`/api/history/${encodeURIComponent(id)}`);
      if (request !== this.detailRequest) return;
      this.record = record;
    } catch (e) {
      if (request !== this.detailRequest) return;
      const error = toApiError(e);
      this.detailError = error.message;
      this.detailRetry = detailRetryable(error);
    }
    this.detailLoading = false;
    this.changed();
  }

  closeSession(updateUrl = true) {
    this.detailRequest++;
    this.selected = null;
    this.record = null;
    this.detailLoading = false;
    this.detailError = '';
    this.detailRetry = false;
    if (updateUrl) {
      const params = this.params();
      params.delete('session');
      this.push(params);
    }
    this.changed();
  }

  setFilter(key: FilterKey, value: string, options: { debounce?: boolean } = {}) {
    this.filters = { ...this.filters, [key]: value };
    this.cancelTimer();
    if (options.debounce) {
      this.filterTimer = setTimeout(() => {
        this.filterTimer = null;
        void this.submitFilters();
      }, SEARCH_DELAY_MS);
      this.changed();
    } else {
      void this.submitFilters();
    }
  }

  submitFilters(): Promise<void> {
    this.cancelTimer();
    const pairs: [string, string][] = [];
    for (const key of FILTER_KEYS) {
      const value = this.filters[key].trim();
      if (value) pairs.push([key, value]);
    }
    this.push(new URLSearchParams(pairs));
    return this.activate();
  }

  clearFilters(): Promise<void> {
    this.filters = emptyFilters();
    this.push(new URLSearchParams());
    return this.activate();
  }

  goToCursor(which: 'previous' | 'next'): Promise<void> | undefined {
    const cursor = which === 'previous' ? this.page?.previous_cursor : this.page?.next_cursor;
    if (cursor === undefined || cursor === null) return;
    const params = this.params();
    params.delete('session');
    params.delete('cursor');
    if (cursor !== '') params.set('cursor', cursor);
    this.push(params);
    return this.activate();
  }

  refresh(): Promise<void> {
    this.cache.clear();
    return this.activate(true);
  }

  goToNewActivity(): Promise<void> {
    const params = this.params();
    params.delete('cursor');
    this.push(params);
    return this.refresh();
  }

  observe(status: KivoStatus | null) {
    if (!status || !FINISHED_PHASES.includes(String(status.phase))) return;
    const id = typeof status.session_id === 'string' ? status.session_id : null;
    if (this.seenSession && id !== this.lastSession) {
      this.cache.clear();
      if (this.page && this.pageSession !== id) {
        this.newActivity = true;
        this.changed();
      }
    }
    this.seenSession = true;
    this.lastSession = id;
  }

  onBookmarkChanged(id: string, flagged: boolean): Promise<void> {
    this.cache.clear();
    if (this.page) {
      let items = this.page.items.map((item) => (item.id === id ? { ...item, bookmarked: flagged } : item));
      let total = this.page.total;
      if (this.kind === 'bookmarks' && !flagged && items.some((item) => item.id === id)) {
        items = items.filter((item) => item.id !== id);
        total = Math.max(0, total - 1);
      }
      this.page = { ...this.page, items, total };
    }
    this.changed();
    return this.activate(true, false);
  }

  // A mode switch while a history page is shown starts the list over.
  modeChanged(advanced: boolean) {
    this.advanced = advanced;
    if (!kindOfPath(location.pathname)) return;
    const params = this.params();
    params.delete('cursor');
    params.delete('session');
    this.push(params);
    this.closeSession(false);
  }
}

const HistoryContext = createContext<HistoryStore | null>(null);

export function HistoryProvider({ children }: { children: ComponentChildren }) {
  const store = useMemo(() => new HistoryStore(), []);
  const router = useRouter();
  const { status } = useStatus();
  const { advancedMode } = useMode();
  store.router = router;
  // The page applies a mode switch itself (before its activation).
  if (!kindOfPath(location.pathname)) store.advanced = advancedMode;
  useEffect(() => store.observe(status), [status, store]);
  return <HistoryContext.Provider value={store}>{children}</HistoryContext.Provider>;
}

// The store, re-rendering the caller on every change.
export function useHistory(): HistoryStore {
  const store = useContext(HistoryContext);
  if (!store) throw new Error('useHistory outside HistoryProvider');
  return useObserved(store);
}
