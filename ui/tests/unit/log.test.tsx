// "Журнал" on the settings screen: the core's lines gathered across the reads that follow
// them, and the panel that reads them while it is open and the window shows.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { LogLine, LogPage } from '../../src/bridge';
import { logText, mergeLog, readLogPage } from '../../src/logLines';
import { SettingsPage } from '../../src/screens/SettingsPage';
import { useAppStore } from '../../src/store';
import { fakeShell } from './fakeCore';

const line = (seq: number): LogLine => ({ seq, text: `[VPN] line ${seq}` });
const page = (seqs: number[], next: number): LogPage => ({ lines: seqs.map(line), next });
const seqs = (lines: LogLine[]) => lines.map((l) => l.seq);

describe('the log\'s lines across reads', () => {
  it.each<[string, number[], LogPage, number[]]>([
    ['the first read takes every line', [], page([1, 2, 3], 3), [1, 2, 3]],
    ['new lines go after the kept ones', [1, 2, 3], page([4, 5], 5), [1, 2, 3, 4, 5]],
    ['nothing new keeps the lines', [1, 2], page([], 2), [1, 2]],
    ['lines already shown are not shown twice; out of order they are put in order', [1, 2], page([3, 2, 1], 3), [1, 2, 3]],
    ['a number that went back (another core) replaces the lines', [7, 8, 9], page([1, 2], 2), [1, 2]],
    ['another core with no lines yet empties the log', [7, 8], page([], 0), []],
  ])('%s', (_name, kept, answer, expected) => {
    expect(seqs(mergeLog(kept.map(line), answer))).toEqual(expected);
  });

  it('keeps the newest lines up to the limit', () => {
    expect(seqs(mergeLog(page([1, 2, 3], 3).lines, page([4, 5], 5), 3))).toEqual([3, 4, 5]);
  });

  it.each<[unknown, LogPage | null]>([
    [{ lines: [{ seq: 1, text: 'a' }], next: 1 }, { lines: [{ seq: 1, text: 'a' }], next: 1 }],
    // Lines of the wrong shape are left out, extra members dropped.
    [
      { lines: [{ seq: 1, text: 'a', x: 1 }, { seq: -1, text: 'b' }, { seq: 2 }, null, 'c', { seq: 3, text: 'd' }], next: 3 },
      { lines: [{ seq: 1, text: 'a' }, { seq: 3, text: 'd' }], next: 3 },
    ],
    [{ lines: [], next: -1 }, null],
    [{ lines: 'x', next: 0 }, null],
    [null, null],
    ['text', null],
  ])('readLogPage(%j)', (answer, expected) => {
    expect(readLogPage(answer)).toEqual(expected);
  });

  it('copies one line per line', () => {
    expect(logText([line(1), line(2)])).toBe('[VPN] line 1\n[VPN] line 2\n');
  });
});

describe('the log panel on the settings screen', () => {
  const initial = useAppStore.getState();
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    useAppStore.setState(initial, true);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  /** A core whose log holds `count` lines; each read answers what came after `since`. */
  function coreLog() {
    const log = { count: 3, fail: false };
    const shell = fakeShell({
      log_read: (args) => {
        if (log.fail) throw new Error('log unavailable');
        const since = typeof args.since === 'number' ? args.since : 0;
        const all = Array.from({ length: log.count }, (_, i) => line(i + 1));
        return { lines: all.filter((l) => l.seq > since), next: log.count };
      },
    });
    useAppStore.setState({ core: shell.core });
    const reads = () => shell.invoke.mock.calls.filter(([cmd]) => cmd === 'log_read').map(([, args]) => args);
    return { log, reads };
  }

  const shownLines = () => [...document.querySelectorAll('.log-line')].map((el) => el.textContent);

  it('reads nothing until opened, then every line, then only the new ones each second', async () => {
    const { log, reads } = coreLog();
    render(<SettingsPage />);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(reads()).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Показать' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(reads()).toEqual([{}]);
    expect(shownLines()).toEqual(['[VPN] line 1', '[VPN] line 2', '[VPN] line 3']);

    log.count = 5;
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(reads()).toEqual([{}, { since: 3 }]);
    expect(shownLines()).toEqual(['[VPN] line 1', '[VPN] line 2', '[VPN] line 3', '[VPN] line 4', '[VPN] line 5']);

    // A failed read says so and keeps the lines; the next one clears it.
    log.fail = true;
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByRole('alert').textContent).toBe('Не удалось прочитать журнал');
    expect(shownLines()).toHaveLength(5);
    log.fail = false;
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.queryByRole('alert')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Скрыть' }));
    const before = reads().length;
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(reads()).toHaveLength(before);
  });

  it('stops while the window is hidden and reads at once, after the last line, when it shows', async () => {
    const { log, reads } = coreLog();
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole('button', { name: 'Показать' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => useAppStore.getState().setWindowShown(false));
    log.count = 4;
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(reads()).toEqual([{}]);
    act(() => useAppStore.getState().setWindowShown(true));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(reads()).toEqual([{}, { since: 3 }]);
    expect(shownLines()).toHaveLength(4);
  });

  it('copies the lines shown; with none the button is disabled', async () => {
    const { log } = coreLog();
    log.count = 0;
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole('button', { name: 'Показать' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Журнал пуст')).toBeTruthy();
    const copy = () => screen.getByRole('log').parentElement!.querySelector('.log-actions button') as HTMLButtonElement;
    expect(copy().disabled).toBe(true);

    log.count = 2;
    await act(() => vi.advanceTimersByTimeAsync(1000));
    fireEvent.click(copy());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(writeText).toHaveBeenCalledWith('[VPN] line 1\n[VPN] line 2\n');
    expect(copy().textContent).toBe('Скопировано');
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(copy().textContent).toBe('Копировать');
  });
});
