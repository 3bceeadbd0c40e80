// Copies made in the browser. Kivo is told first: a copy it hears of counts as
// its own, so the clipboard restore that follows a private paste never puts
// the older item back over it, and the answer waits for a restore that is
// writing at that moment, so the copy lands after it.
import { client } from './api';

const ANNOUNCE_TIMEOUT_MS = 3_000;

export async function copyText(text: string): Promise<void> {
  try {
    await client.request('/api/clipboard/copying', { method: 'POST', mutation: true, timeoutMs: ANNOUNCE_TIMEOUT_MS });
  } catch {
    // Copied all the same: an unreachable daemon restores nothing either.
  }
  await navigator.clipboard.writeText(text);
}
