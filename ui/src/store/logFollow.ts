import { useEffect, useRef, useState } from 'react';
import type { LogLine } from '../bridge';
import { mergeLog } from '../logLines';
import { POLL_MS } from './connection';
import { useAppStore, type AppStore } from './index';

export interface FollowedLog {
  lines: LogLine[];
  /** The last read failed (the lines shown stay). */
  failed: boolean;
}

/**
 * The core's log while the screen that shows it is open: every kept line at first, then
 * once a second the lines after the last one, while the window is on screen (coming back
 * on screen reads at once).
 */
export function useLogFollow(store: AppStore = useAppStore): FollowedLog {
  const readLog = store((s) => s.readLog);
  const shown = store((s) => s.windowShown);
  const [log, setLog] = useState<FollowedLog>({ lines: [], failed: false });
  // The number to read after; none before the first answer (every kept line).
  const next = useRef<number | undefined>(undefined);

  useEffect(() => {
    if (!shown) return;
    let live = true;
    let inFlight = false;
    const read = async () => {
      if (inFlight) return;
      inFlight = true;
      try {
        const page = await readLog(next.current);
        if (!live) return;
        next.current = page.next;
        setLog((was) => {
          const lines = mergeLog(was.lines, page);
          return lines === was.lines && !was.failed ? was : { lines, failed: false };
        });
      } catch (err) {
        if (!live) return;
        console.error('Log read failed:', err);
        setLog((was) => (was.failed ? was : { ...was, failed: true }));
      } finally {
        inFlight = false;
      }
    };
    void read();
    const timer = setInterval(() => void read(), POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [readLog, shown]);

  return log;
}
