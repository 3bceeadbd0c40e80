// A store object that tells its components when it changed.
import { useLayoutEffect, useReducer } from 'preact/hooks';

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

// Re-renders the calling component on every change of `store`. Subscribed
// in the same pass as the render, so a change that lands before the next
// paint (a reply to a request the store had on its way) is not missed.
export function useObserved<T extends Observable>(store: T): T {
  const [, tick] = useReducer((n: number, _: number) => n + 1, 0);
  useLayoutEffect(() => store.subscribe(() => tick(0)), [store]);
  return store;
}
