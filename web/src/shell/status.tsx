// The live status poll: every window asks GET /api/status 700 ms after the
// previous round ended, and sends nothing while hidden. Its answers also tell
// a save that failed for want of a connection that the daemon is back.
import { createContext, type ComponentChildren } from 'preact';
import { useCallback, useContext, useMemo, useRef, useState } from 'preact/hooks';
import { client } from '../api';
import { usePoll } from '../poll';
import { daemonAnswered } from '../reconnect';
import { sameJson } from './pages';

export interface KivoStatus {
  phase?: string;
  keys?: { soniox?: boolean; cerebras?: boolean };
  level?: number;
  version?: string;
  theme?: unknown;
  [key: string]: unknown;
}

export interface StatusState {
  status: KivoStatus | null;
  error: string;
  connected: boolean;
  checking: boolean;
  refreshStatus(): Promise<KivoStatus | null>;
}

const StatusContext = createContext<StatusState | null>(null);

export const STATUS_INTERVAL_MS = 700;

export function StatusProvider({ children }: { children: ComponentChildren }) {
  const [status, setStatus] = useState<KivoStatus | null>(null);
  const [error, setError] = useState('');
  const last = useRef<KivoStatus | null>(null);

  const refreshStatus = useCallback(async () => {
    const began = performance.now();
    try {
      const next = await client.request<KivoStatus>('/api/status');
      daemonAnswered(began);
      if (!sameJson(last.current, next)) {
        last.current = next;
        setStatus(next);
      }
      setError('');
      return last.current;
    } catch (e) {
      setError((e as Error).message);
      return null;
    }
  }, []);

  usePoll(() => refreshStatus(), STATUS_INTERVAL_MS, { afterEnd: true });

  const value = useMemo(
    () => ({ status, error, connected: !error && status !== null, checking: !error && status === null, refreshStatus }),
    [status, error, refreshStatus],
  );
  return <StatusContext.Provider value={value}>{children}</StatusContext.Provider>;
}

export function useStatus(): StatusState {
  const value = useContext(StatusContext);
  if (!value) throw new Error('useStatus outside StatusProvider');
  return value;
}
