// The header and footer of the pages that have them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { client } from '../api';
import { usePoll } from '../poll';
import wordmark from '../kivo-wordmark.png';
import { useSettings } from '../store/settings';
import { Switch } from '../ui';
import { useMode } from './mode';
import { NAV_LINKS, unreadCount } from './pages';
import { PageLink, useRouter } from './router';
import { useStatus } from './status';

export const UNREAD_INTERVAL_MS = 30_000;

const READ_KEY = 'feedback-read';
const READ_EVENT = 'kivo-feedback-read';

function readMarker(): string | null {
  try {
    return localStorage.getItem(READ_KEY);
  } catch {
    return null;
  }
}

// The feedback page's read marker: the newest message it has shown. The
// header of the same window counts again at once, not at its next round.
export function markFeedbackRead(id: number): void {
  try {
    localStorage.setItem(READ_KEY, String(id));
  } catch {
    // A window without storage counts every developer message as new.
  }
  window.dispatchEvent(new Event(READ_EVENT));
}

function useUnread(): number {
  const [count, setCount] = useState(0);
  const messages = useRef<unknown>(null);
  const recount = () => {
    if (messages.current !== null) setCount(unreadCount(messages.current, readMarker()));
  };
  usePoll(
    async (current) => {
      try {
        const reply = await client.request<unknown>('/api/feedback/messages', { timeoutMs: 50_000 });
        if (!current()) return;
        messages.current = Array.isArray(reply) ? reply : (reply as { messages?: unknown } | null)?.messages;
        recount();
      } catch {
        // The counter stays as it was.
      }
    },
    UNREAD_INTERVAL_MS,
    { afterEnd: true },
  );
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === READ_KEY || event.key === null) recount();
    };
    window.addEventListener(READ_EVENT, recount);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(READ_EVENT, recount);
      window.removeEventListener('storage', onStorage);
    };
  }, []);
  return count;
}

function KeyIndicator() {
  const { status } = useStatus();
  const { correctionInEffect } = useSettings();
  const word = (ready: boolean | undefined) => (!status ? 'checking' : ready ? 'ready' : 'missing');
  const soniox = word(status?.keys?.soniox);
  const cerebras = word(status?.keys?.cerebras);
  const dot = (state: string) => (state === 'ready' ? 'ok' : state === 'missing' ? 'bad' : 'muted');
  if (correctionInEffect) {
    return (
      <span class="indicator" title={`Soniox ${soniox} · Cerebras ${cerebras}`}>
        Soniox / Cerebras <span class={`dot dot-${dot(soniox)}`} title={`Soniox ${soniox}`} />
        <span class={`dot dot-${dot(cerebras)}`} title={`Cerebras ${cerebras}`} />
      </span>
    );
  }
  return (
    <span class="indicator" title={`Soniox ${soniox} · correction off`}>
      Soniox <span class={`dot dot-${dot(soniox)}`} title={`Soniox ${soniox}`} />
      <span class="dot dot-muted" title="correction off" />
    </span>
  );
}

export function Header() {
  const router = useRouter();
  const status = useStatus();
  const settings = useSettings();
  const mode = useMode();
  const unread = useUnread();
  const connection = status.connected ? 'Connected' : status.checking ? 'Checking' : 'Offline';
  const connectionDot = status.connected ? 'ok' : status.checking ? 'muted' : 'bad';
  return (
    <header class="app-header">
      <img class="wordmark" src={wordmark} alt="Kivo" width={120} height={48} decoding="async" />
      <nav aria-label="Primary navigation">
        {NAV_LINKS.map((link) => {
          const current = router.page === link.page || (link.page === 'history' && router.page === 'bookmarks');
          const feedback = link.page === 'feedback';
          return (
            <PageLink
              key={link.page}
              page={link.page}
              current={current}
              id={feedback ? 'feedback-link' : undefined}
              class="nav-link"
            >
              {feedback && unread > 0 ? `Feedback (${unread} new)` : link.label}
            </PageLink>
          );
        })}
      </nav>
      <div class="header-tools">
        <span class="indicator">
          <span class={`dot dot-${connectionDot}`} aria-hidden="true" />
          {connection}
        </span>
        <KeyIndicator />
        <Switch
          checked={mode.advancedMode}
          onChange={mode.setAdvancedMode}
          label="Advanced mode"
          title={mode.advancedMode ? 'Advanced mode · Switch to Basic' : 'Basic mode · Switch to Advanced'}
        />
        <button
          type="button"
          class="icon-button"
          title="Refresh data"
          aria-label="Refresh data"
          onClick={async () => {
            await status.refreshStatus();
            await settings.reload();
            await router.refreshActive();
          }}
        >
          <span aria-hidden="true">↻</span>
        </button>
      </div>
    </header>
  );
}

export function Footer() {
  const { status, error } = useStatus();
  return (
    <footer class="app-footer">
      <span>{typeof status?.version === 'string' ? `Kivo ${status.version}` : 'Kivo'}</span>
      {error && (
        <span class="alert" role="alert">
          {error}
        </span>
      )}
      <span>
        Keys configured in <code>~/.config/kivo/keys.env</code>
      </span>
    </footer>
  );
}
