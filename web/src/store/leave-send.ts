// How the save made as the window goes is sent. Chromium refuses a
// `keepalive` request whose body, together with the page's other keepalive
// requests still on their way, is larger than 64 KiB: with long prompts the
// settings document is, and the typing of the last pause would be lost.
import { PROMPT_KEYS } from './prompts';
import type { SettingsDocument } from './draft';

export const KEEPALIVE_LIMIT_BYTES = 64 * 1024;

export interface LeaveSend {
  body: string;
  // Whether the request may outlive the page.
  keepalive: boolean;
}

export const byteLength = (text: string): number => new TextEncoder().encode(text).length;

// The body and its way out: the whole document when it fits; else the
// document without the prompts that equal the built-in defaults (the daemon
// fills a prompt left out with its default, so the same settings are saved);
// else the whole document as a plain request, which still completes while a
// hidden window lives on (a closed one may cut it off).
export function leaveSend(doc: SettingsDocument, defaults: SettingsDocument | null, limit = KEEPALIVE_LIMIT_BYTES): LeaveSend {
  const whole = JSON.stringify(doc);
  if (byteLength(whole) <= limit) return { body: whole, keepalive: true };
  if (defaults) {
    const trimmed: SettingsDocument = { ...doc };
    for (const key of PROMPT_KEYS) {
      if (typeof doc[key] === 'string' && doc[key] === defaults[key]) delete trimmed[key];
    }
    const body = JSON.stringify(trimmed);
    if (byteLength(body) <= limit) return { body, keepalive: true };
  }
  return { body: whole, keepalive: false };
}
