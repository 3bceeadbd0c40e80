import { useCallback } from 'preact/hooks';
import { client, json } from '../api';
import { actionToast } from './pages';
import { useStatus } from './status';
import { useToasts } from './toast';

// Posts one browser action; a refusal or failure shows its sentence.
export function useSendAction(): (action: string) => Promise<boolean> {
  const { showToast } = useToasts();
  const { refreshStatus } = useStatus();
  return useCallback(
    async (action: string) => {
      try {
        await client.request('/api/action', { method: 'POST', body: json({ action }), mutation: true });
      } catch (e) {
        showToast((e as Error).message);
        return false;
      }
      showToast(actionToast(action));
      await refreshStatus();
      return true;
    },
    [showToast, refreshStatus],
  );
}
