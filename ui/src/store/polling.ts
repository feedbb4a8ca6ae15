import { useEffect } from 'react';
import { useAppStore, type AppStore } from './index';

/**
 * Polls the core every second while `active` is true and the state is
 * "connected": the status, then the statistics (see the connection slice).
 */
export function useStatsPolling(active: boolean, store: AppStore = useAppStore): void {
  const connected = store((s) => s.status === 'connected');
  const startPolling = store((s) => s.startPolling);
  useEffect(() => {
    if (!active || !connected) return;
    return startPolling();
  }, [active, connected, startPolling]);
}
