// In-page navigation: one page per path, the URL kept in step, a leave guard
// that may refuse, and scroll positions remembered per page.
import { createContext, type ComponentChildren } from 'preact';
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { NAVIGABLE, PAGES, pageForPath, type PageName } from './pages';

export type LeaveGuard = () => boolean | Promise<boolean>;
export type Refresh = () => void | Promise<void>;

export interface Router {
  page: PageName;
  navigation: number;
  refreshCount: number;
  navigate(page: PageName, options?: { href?: string; replace?: boolean }): Promise<void>;
  canLeave(): Promise<boolean>;
  registerLeaveGuard(guard: LeaveGuard | null): void;
  registerRefresh(refresh: Refresh | null): void;
  refreshActive(): Promise<void>;
  rememberLocation(page: PageName, href: string): void;
  locationOf(page: PageName): string;
}

const RouterContext = createContext<Router | null>(null);

export function RouterProvider({ children }: { children: ComponentChildren }) {
  const [page, setPage] = useState<PageName>(() => pageForPath(location.pathname));
  const [navigation, setNavigation] = useState(0);
  const [refreshCount, setRefreshCount] = useState(0);
  const remembered = useRef(new Map<PageName, string>());
  const scroll = useRef(new Map<PageName, number>());
  const guard = useRef<LeaveGuard | null>(null);
  const refresh = useRef<Refresh | null>(null);
  const shown = useRef(page);

  const canLeave = useCallback(async () => (guard.current ? await guard.current() : true), []);
  const locationOf = useCallback((target: PageName) => remembered.current.get(target) ?? PAGES[target].path, []);

  const show = useCallback((target: PageName) => {
    if (target !== shown.current) scroll.current.set(shown.current, window.scrollY);
    shown.current = target;
    setPage(target);
    setNavigation((n) => n + 1);
    const hash = location.hash;
    requestAnimationFrame(() => {
      if (hash) {
        document.getElementById(decodeURIComponent(hash.slice(1)))?.scrollIntoView();
      } else {
        window.scrollTo(0, scroll.current.get(target) ?? 0);
      }
    });
  }, []);

  const navigate = useCallback(
    async (target: PageName, options: { href?: string; replace?: boolean } = {}) => {
      if (pageForPath(location.pathname) === target && options.href === undefined) return;
      if (!(await canLeave())) return;
      const href = options.href ?? locationOf(target);
      if (options.replace) history.replaceState(null, '', href);
      else history.pushState(null, '', href);
      show(target);
    },
    [canLeave, locationOf, show],
  );

  useEffect(() => {
    const onPop = async () => {
      const target = pageForPath(location.pathname);
      if (await canLeave()) {
        show(target);
        return;
      }
      const current = shown.current;
      const back = NAVIGABLE.includes(current) ? locationOf(current) : location.pathname;
      history.pushState(null, '', back);
    };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, [canLeave, locationOf, show]);

  useEffect(() => {
    const title = PAGES[page].title;
    if (title) document.title = title;
  }, [page]);

  const value = useMemo<Router>(
    () => ({
      page,
      navigation,
      refreshCount,
      navigate,
      canLeave,
      registerLeaveGuard: (g) => {
        guard.current = g;
      },
      registerRefresh: (r) => {
        refresh.current = r;
      },
      refreshActive: async () => {
        await refresh.current?.();
        setRefreshCount((n) => n + 1);
      },
      rememberLocation: (target, href) => {
        remembered.current.set(target, href);
      },
      locationOf,
    }),
    [page, navigation, refreshCount, navigate, canLeave, locationOf],
  );
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

export function useRouter(): Router {
  const value = useContext(RouterContext);
  if (!value) throw new Error('useRouter outside RouterProvider');
  return value;
}

// An ordinary link that a plain primary click turns into in-page navigation.
export function PageLink(props: {
  page: PageName;
  children: ComponentChildren;
  class?: string;
  id?: string;
  current?: boolean;
}) {
  const router = useRouter();
  return (
    <a
      href={router.locationOf(props.page)}
      class={props.class}
      id={props.id}
      aria-current={props.current ? 'page' : undefined}
      onClick={(event) => {
        if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
        event.preventDefault();
        void router.navigate(props.page);
      }}
    >
      {props.children}
    </a>
  );
}
