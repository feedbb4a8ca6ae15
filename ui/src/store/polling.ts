import { useEffect, useRef } from 'react';
import { useAppStore, type AppStore } from './index';

/**
 * Polls the core every second while `active` is true, the state is "connected" and
 * the window is on screen: the status, then the statistics (see the connection slice).
 * Coming back on screen polls at once, so the page shows fresh values, not those from
 * before the window was hidden.
 */
export function useStatsPolling(active: boolean, store: AppStore = useAppStore): void {
  const connected = store((s) => s.status === 'connected');
  const shown = store((s) => s.windowShown);
  const startPolling = store((s) => s.startPolling);
  const missedWhileHidden = useRef(false);
  useEffect(() => {
    if (!active || !connected) return;
    if (!shown) {
      missedWhileHidden.current = true;
      return;
    }
    const stop = startPolling(missedWhileHidden.current);
    missedWhileHidden.current = false;
    return stop;
  }, [active, connected, shown, startPolling]);
}
