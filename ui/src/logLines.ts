// The settings screen's log: the core's progress lines as `log_read` gives them, gathered
// across the reads that follow new lines. Each read asks for the lines after the number
// the last one gave (`next`); a number that went back means another core answers now (the
// program was started again), whose lines replace the old ones.
import type { LogLine, LogPage } from './bridge';

/** As many lines as the core keeps. */
export const LOG_LINES_KEPT = 1000;

const isCount = (n: unknown): n is number => typeof n === 'number' && Number.isSafeInteger(n) && n >= 0;

/** The answer of `log_read`, with only the lines of the right shape; null when it is not an answer. */
export function readLogPage(answer: unknown): LogPage | null {
  if (!answer || typeof answer !== 'object') return null;
  const { lines, next } = answer as { lines?: unknown; next?: unknown };
  if (!Array.isArray(lines) || !isCount(next)) return null;
  const kept = lines.filter(
    (l): l is LogLine => !!l && typeof l === 'object' && isCount((l as LogLine).seq) && typeof (l as LogLine).text === 'string',
  );
  return { lines: kept.map(({ seq, text }) => ({ seq, text })), next };
}

/** The lines shown after a read: the kept ones, then the new ones, oldest first, at most `limit`. */
export function mergeLog(kept: readonly LogLine[], page: LogPage, limit = LOG_LINES_KEPT): LogLine[] {
  const last = kept.length ? kept[kept.length - 1].seq : 0;
  const restarted = page.next < last;
  const base = restarted ? [] : kept;
  let newest = restarted ? 0 : last;
  const added: LogLine[] = [];
  for (const line of [...page.lines].sort((a, b) => a.seq - b.seq)) {
    if (line.seq <= newest) continue;
    added.push(line);
    newest = line.seq;
  }
  if (added.length === 0 && !restarted) return kept as LogLine[];
  return [...base, ...added].slice(-limit);
}

/** The lines as the copy button puts them on the clipboard: one a line, ending in a line feed. */
export function logText(lines: readonly LogLine[]): string {
  return lines.map((l) => `${l.text}\n`).join('');
}
