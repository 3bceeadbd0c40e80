// Where the focus goes when an action takes away what held it (a row it
// deleted, a panel it closed): left alone it would fall to the page start,
// and the next Tab would begin the page again.

// Focuses the first of `places` still in the page, unless the user has put
// the focus somewhere since: only while it is on `holder` (the control that
// acted) or on nothing.
export function handFocus(holder: Element | null, places: (Element | null | undefined)[]): void {
  const now = document.activeElement;
  if (now && now !== document.body && now !== holder) return;
  for (const place of places) {
    if (place instanceof HTMLElement && place.isConnected) {
      place.focus();
      return;
    }
  }
}
