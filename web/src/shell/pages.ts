// Which page a path shows, its title and default location: one table.

export type PageName =
  | 'settings'
  | 'onboarding'
  | 'history'
  | 'bookmarks'
  | 'dictionary'
  | 'execution'
  | 'feedback'
  | 'composer'
  | 'correction'
  | 'action-conversation';

interface PageInfo {
  title: string | null; // null: the page sets it itself
  chrome: boolean; // header and footer
  path: string;
}

export const PAGES: Record<PageName, PageInfo> = {
  settings: { title: 'Kivo · Settings', chrome: true, path: '/' },
  onboarding: { title: 'Kivo · Welcome', chrome: false, path: '/onboarding' },
  history: { title: 'Kivo · History', chrome: true, path: '/history' },
  bookmarks: { title: 'Kivo · Flagged', chrome: true, path: '/bookmarks' },
  dictionary: { title: 'Kivo · Dictionary', chrome: true, path: '/dictionary' },
  execution: { title: 'Kivo · Voice actions', chrome: true, path: '/execution' },
  feedback: { title: 'Kivo · Feedback', chrome: true, path: '/feedback' },
  composer: { title: null, chrome: false, path: '/composer' },
  correction: { title: null, chrome: false, path: '/correction' },
  'action-conversation': { title: 'Kivo · Discuss request', chrome: false, path: '/action-conversation' },
};

const BY_PATH: Record<string, PageName> = {
  '/': 'settings',
  '/prompt': 'settings',
  '/onboarding': 'onboarding',
  '/history': 'history',
  '/bookmarks': 'bookmarks',
  '/dictionary': 'dictionary',
  '/execution': 'execution',
  '/feedback': 'feedback',
  '/composer': 'composer',
  '/correction': 'correction',
  '/action-conversation': 'action-conversation',
};

export function pageForPath(path: string): PageName {
  return Object.hasOwn(BY_PATH, path) ? BY_PATH[path] : 'settings';
}

// Pages whose remembered location or default path a refused back/forward
// navigation returns to; the others keep the current path.
export const NAVIGABLE: PageName[] = ['settings', 'history', 'bookmarks', 'dictionary', 'execution', 'feedback'];

export const NAV_LINKS: { label: string; page: PageName }[] = [
  { label: 'Settings', page: 'settings' },
  { label: 'Voice actions', page: 'execution' },
  { label: 'Dictionary', page: 'dictionary' },
  { label: 'History', page: 'history' },
  { label: 'Feedback', page: 'feedback' },
];

// The UI mode a window starts in: advanced on /prompt (storage untouched),
// else what storage says; unreadable storage counts as basic.
export function initialAdvanced(path: string, stored: () => string | null): boolean {
  if (path === '/prompt') return true;
  try {
    return stored() === 'advanced';
  } catch {
    return false;
  }
}

// "test-start" → "Microphone test started"; other actions by name.
export function actionToast(action: string): string {
  if (action === 'test-start') return 'Microphone test started';
  return `${action.replace(/[-_]/g, ' ')} sent`;
}

// Developer messages newer than the last one the feedback page loaded.
export function unreadCount(messages: unknown, readId: string | null): number {
  if (!Array.isArray(messages)) return 0;
  const read = Number(readId ?? 0) || 0;
  return messages.filter(
    (m) => m && typeof m === 'object' && (m as { sender?: unknown }).sender === 'developer' && Number((m as { id?: unknown }).id) > read,
  ).length;
}

// Deep equality of two JSON values: an unchanged reply keeps the previous
// object, so an idle window does not re-render.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.hasOwn(b as object, k) && sameJson((a as never)[k], (b as never)[k]));
}

