// The interface mode of every window, basic or advanced: app-wide, kept in
// local storage and followed across windows of the same browser.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect, useMemo, useState } from 'preact/hooks';
import { initialAdvanced } from './pages';

const MODE_KEY = 'kivo-ui-mode';

export interface Mode {
  advancedMode: boolean;
  setAdvancedMode(on: boolean): void;
}

// The mode this window starts in (also read before the first render, by
// the requests that start with the script).
export function startMode(): boolean {
  return initialAdvanced(location.pathname, () => localStorage.getItem(MODE_KEY));
}

const ModeContext = createContext<Mode | null>(null);

export function ModeProvider({ children }: { children: ComponentChildren }) {
  const [advancedMode, setAdvanced] = useState(startMode);
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === MODE_KEY || event.key === null) setAdvanced(event.newValue === 'advanced');
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);
  const value = useMemo<Mode>(
    () => ({
      advancedMode,
      setAdvancedMode: (on) => {
        setAdvanced(on);
        try {
          localStorage.setItem(MODE_KEY, on ? 'advanced' : 'basic');
        } catch {
          // A window without storage keeps the mode for itself.
        }
      },
    }),
    [advancedMode],
  );
  return <ModeContext.Provider value={value}>{children}</ModeContext.Provider>;
}

export function useMode(): Mode {
  const value = useContext(ModeContext);
  if (!value) throw new Error('useMode outside ModeProvider');
  return value;
}
