// The live status poll: every window asks GET /api/status 700 ms after the
// previous round ended, and sends nothing while hidden.
import { createContext, type ComponentChildren } from 'preact';
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { client } from '../api';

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

// Deep equality of two JSON values: an unchanged reply keeps the previous
// object, so an idle window does not re-render.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.hasOwn(b as object, k) && sameJson((a as never)[k], (b as never)[k]));
}

export function StatusProvider({ children }: { children: ComponentChildren }) {
  const [status, setStatus] = useState<KivoStatus | null>(null);
  const [error, setError] = useState('');
  const last = useRef<KivoStatus | null>(null);

  const refreshStatus = useCallback(async () => {
    try {
      const next = await client.request<KivoStatus>('/api/status');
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

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const round = async () => {
      if (document.visibilityState !== 'hidden') await refreshStatus();
      if (!stopped) timer = setTimeout(round, STATUS_INTERVAL_MS);
    };
    void round();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [refreshStatus]);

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
