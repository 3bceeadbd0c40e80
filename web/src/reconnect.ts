// A save that failed because the daemon could not be reached (it was
// restarting, or stopped for a moment) is made again, once, as soon as the
// window hears from the daemon: the next answer of a status round that began
// after the failure. A save the daemon answered with a refusal stays with the
// user, who has its sentence to act on.
import { useLayoutEffect, useRef } from 'preact/hooks';

interface Waiting {
  since: number;
  retry: () => unknown;
}

const waiting = new Set<Waiting>();

// The status poll, and anything else that asked for the status: a round that
// began at `began` (performance.now()) was answered.
export function daemonAnswered(began: number): void {
  for (const entry of [...waiting]) {
    // A round on its way when the save failed says nothing of the daemon now.
    if (entry.since > began) continue;
    waiting.delete(entry);
    void Promise.resolve()
      .then(entry.retry)
      .catch(() => {});
  }
}

// Makes `retry` (the page's own retry of its save) once when the daemon
// answers again after the failure numbered `failure`: a number that changes
// with every save that fails for want of a connection, 0 while none has.
// A new save, a new failure or the page going away drops the wait.
export function useSaveWhenBack(failure: number, retry: () => unknown): void {
  const latest = useRef(retry);
  latest.current = retry;
  useLayoutEffect(() => {
    if (failure === 0) return;
    const entry: Waiting = { since: performance.now(), retry: () => latest.current() };
    waiting.add(entry);
    return () => void waiting.delete(entry);
  }, [failure]);
}
