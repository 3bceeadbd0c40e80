// A store object that tells its components when it changed.
import { useEffect, useReducer } from 'preact/hooks';

export class Observable {
  private listeners = new Set<() => void>();

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected changed() {
    for (const listener of this.listeners) listener();
  }
}

// Re-renders the calling component on every change of `store`.
export function useObserved<T extends Observable>(store: T): T {
  const [, tick] = useReducer((n: number, _: number) => n + 1, 0);
  useEffect(() => store.subscribe(() => tick(0)), [store]);
  return store;
}
