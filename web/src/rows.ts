// Long lists in a window that has just opened are drawn in two steps: the
// first frame holds only as many rows as the window can show, and the rest
// follow as soon as that frame is on screen. Styling and laying out a
// hundred rows of fields is most of a new window's first frame, and all but
// the first few of them are out of sight. What a row can show a moment later
// without moving anything (its date, whose formatter takes longer to start
// than the rows take to draw) may wait for the second step too. Once the
// window's first list is on screen, every list is drawn whole at once, so a
// list coming back keeps the position it was left at.
import { useLayoutEffect, useReducer, useRef } from 'preact/hooks';

let whole = false;
let scheduled = false;
const waiting = new Set<() => void>();

function drawWholeSoon() {
  if (scheduled) return;
  scheduled = true;
  // After the next frame; a timer too, since a window drawn out of sight
  // has no frames.
  let done = false;
  const after = () => {
    if (done) return;
    done = true;
    setTimeout(() => {
      whole = true;
      for (const redraw of waiting) redraw();
      waiting.clear();
    });
  };
  requestAnimationFrame(after);
  setTimeout(after, 100);
}

// Whether the window's first list has yet to reach the screen.
export const inFirstFrame = (): boolean => !whole;

// The height the first frame's lists still have to fill: a list lower on
// the page gets what the lists above it left.
let heightLeft: number | null = null;

// How many of a list's `count` rows to draw now, rows being at least
// `rowPx` high.
export function useRowsToDraw(count: number, rowPx: number): number {
  const [, redraw] = useReducer((n: number, _: void) => n + 1, 0);
  const allotted = useRef<number | null>(null);
  const now = whole;
  useLayoutEffect(() => {
    if (now || whole) return;
    const again = () => redraw();
    waiting.add(again);
    drawWholeSoon();
    return () => void waiting.delete(again);
  }, []);
  if (now) return count;
  if (allotted.current === null && count > 0) {
    heightLeft ??= window.innerHeight;
    allotted.current = Math.min(count, Math.ceil(heightLeft / rowPx));
    heightLeft = Math.max(0, heightLeft - allotted.current * rowPx);
  }
  return Math.min(count, allotted.current ?? 0);
}
