// The one way a page asks the daemon again and again: a round every
// `intervalMs` at a fixed cadence (or, with `afterEnd`, that long after the
// previous round ended), never two at once (a round asked for while one is
// on its way begins when that one ends), none while the window is hidden
// and one at once when it shows again. Each round learns whether its reply
// is still wanted: a later round, `invalidate()` (a send that began
// meanwhile) or the end of the poll makes it stale.
import { useLayoutEffect, useRef } from 'preact/hooks';

export type Round = (current: () => boolean) => unknown;

export class Poll {
  private sequence = 0;
  private running = false;
  private due = false;
  private stopped = true;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly onVisibility = () => {
    if (document.visibilityState === 'hidden') this.clearTimer();
    else this.now();
  };

  constructor(
    private readonly round: Round,
    private readonly intervalMs: number,
    private readonly options: { afterEnd?: boolean } = {},
  ) {}

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    document.addEventListener('visibilitychange', this.onVisibility);
    this.now();
  }

  stop(): void {
    this.stopped = true;
    this.sequence++;
    this.clearTimer();
    document.removeEventListener('visibilitychange', this.onVisibility);
  }

  // Replies of rounds on their way no longer count.
  invalidate(): void {
    this.sequence++;
  }

  // A round now, the cadence counted from it; while one runs, the next
  // begins as soon as it ends.
  now(): void {
    if (this.stopped || document.visibilityState === 'hidden') return;
    if (this.options.afterEnd) this.clearTimer();
    else this.schedule();
    this.begin();
  }

  private begin(): void {
    if (this.running) {
      this.due = true;
      return;
    }
    this.due = false;
    const sequence = ++this.sequence;
    this.running = true;
    const current = () => !this.stopped && sequence === this.sequence;
    void (async () => {
      try {
        await this.round(current);
      } catch {
        // A round reports its own failures; the next one tries again.
      } finally {
        this.running = false;
        if (!this.stopped && document.visibilityState !== 'hidden') {
          if (this.due) this.begin();
          else if (this.options.afterEnd) this.schedule();
        }
      }
    })();
  }

  private schedule() {
    this.clearTimer();
    this.timer = setTimeout(() => this.now(), this.intervalMs);
  }

  private clearTimer() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

// A poll for the life of the calling component; the round read at each
// call, so it may close over the latest render.
export function usePoll(round: Round, intervalMs: number, options: { afterEnd?: boolean } = {}): Poll {
  const latest = useRef(round);
  latest.current = round;
  const poll = useRef<Poll | null>(null);
  poll.current ??= new Poll((current) => latest.current(current), intervalMs, options);
  // Started as the component is first drawn, not after the browser's next
  // frame: a page's first round takes the reply its script asked for at once.
  useLayoutEffect(() => {
    const p = poll.current!;
    p.start();
    return () => p.stop();
  }, []);
  return poll.current;
}
