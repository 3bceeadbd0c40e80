// The window's one dictionary store, for the pages that use it.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useMemo } from 'preact/hooks';
import { useObserved } from '../observable';
import { useToasts } from '../shell/toast';
import { DictionaryStore } from './state';

export { preloadDictionary, RELOAD_INTERVAL_MS, SAVE_LABELS, DictionaryStore, type SaveState } from './state';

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
