import { describe, expect, it } from 'vitest';
import type { TrafficStats } from '../../src/bridge';
import { addSample, EMPTY_WINDOW, linePath, scaleTop, WINDOW_SAMPLES, type SpeedWindow } from '../../src/speedWindow';

const SINCE = '2025-03-07T09:05:03.042Z';

/** Statistics with the given totals and the core's own rates. */
function stats(down: number, up: number, since: string | null = SINCE, speeds = { down: 0, up: 0 }): TrafficStats {
  return {
    download_total: down,
    upload_total: up,
    download_speed: speeds.down,
    upload_speed: speeds.up,
    connected_since: since,
    latency_ms: 10,
  };
}

type Step = [at: number, record: TrafficStats | null];

function run(steps: Step[], from: SpeedWindow = EMPTY_WINDOW): SpeedWindow {
  return steps.reduce((w, [at, record]) => addSample(w, record, at), from);
}

const rates = (w: SpeedWindow) => w.samples.map((s) => [s.at, s.down, s.up]);

describe('the speed graph\'s data window', () => {
  it.each<[string, Step[], number[][]]>([
    ['the first sample of a tunnel takes the core\'s rates', [[1000, stats(5000, 100, SINCE, { down: 70, up: 7 })]], [[1000, 70, 7]]],
    [
      'later samples: counter difference over the time between polls',
      [[1000, stats(0, 0)], [2000, stats(3000, 1000)], [4000, stats(7000, 1000)]],
      [[1000, 0, 0], [2000, 3000, 1000], [4000, 2000, 0]],
    ],
    [
      'another tunnel (a reconnect) starts afresh',
      [[1000, stats(0, 0)], [2000, stats(9000, 900)], [3000, stats(100, 10, '2025-03-07T10:00:00.000Z', { down: 5, up: 1 })]],
      [[3000, 5, 1]],
    ],
    [
      'counters that went back start afresh',
      [[1000, stats(5000, 500)], [2000, stats(6000, 600)], [3000, stats(10, 600, SINCE, { down: 10, up: 0 })]],
      [[3000, 10, 0]],
    ],
    [
      'a gap longer than the window (the window was hidden) starts afresh',
      [[1000, stats(0, 0)], [2000, stats(1000, 0)], [63_000, stats(9000, 0, SINCE, { down: 4, up: 0 })]],
      [[63_000, 4, 0]],
    ],
    [
      'a second answer at the same moment adds nothing',
      [[1000, stats(0, 0)], [2000, stats(1000, 0)], [2000, stats(5000, 0)]],
      [[1000, 0, 0], [2000, 1000, 0]],
    ],
    [
      'an answer that is not a record adds nothing',
      [[1000, stats(0, 0)], [2000, null]],
      [[1000, 0, 0]],
    ],
    [
      'samples older than a minute leave the window',
      [[0, stats(0, 0)], [30_000, stats(30_000, 0)], [60_000, stats(60_000, 0)], [61_000, stats(62_000, 0)]],
      [[30_000, 1000, 0], [60_000, 1000, 0], [61_000, 2000, 0]],
    ],
  ])('%s', (_name, steps, expected) => {
    expect(rates(run(steps))).toEqual(expected);
  });

  it('keeps at most 60 samples, the newest, when polls come faster than once a second', () => {
    const steps: Step[] = Array.from({ length: 100 }, (_, i) => [1000 + i * 500, stats(i * 100, 0)]);
    const w = run(steps);
    expect(w.samples).toHaveLength(WINDOW_SAMPLES);
    expect(w.samples[WINDOW_SAMPLES - 1].at).toBe(1000 + 99 * 500);
    expect(w.samples.every((s, i) => i === 0 || s.down === 200)).toBe(true);
  });

  it('leaves the window it was given as it was', () => {
    const before = run([[1000, stats(0, 0)]]);
    const copy = JSON.parse(JSON.stringify(before));
    addSample(before, stats(1000, 0), 2000);
    expect(before).toEqual(copy);
  });
});

describe('the graph\'s scale and lines', () => {
  const at = (down: number, up = 0) => [{ at: 0, down, up }];
  it.each([
    [[], 1024],
    [at(0), 1024],
    [at(1024), 1024],
    [at(1025), 2048],
    [at(0, 3000), 5 * 1024],
    [at(700 * 1024), 1000 * 1024],
    [at(1_048_576 * 1.5), 2 * 1_048_576],
    [at(1024 ** 3 * 3), 5 * 1024 ** 3],
  ])('scaleTop(%j) = %d', (samples, top) => {
    expect(scaleTop(samples)).toBe(top);
  });

  it('puts the newest sample at the right edge and a minute earlier at the left, 0 at the bottom', () => {
    const samples = [
      { at: 0, down: 0, up: 0 },
      { at: 30_000, down: 50, up: 0 },
      { at: 60_000, down: 100, up: 0 },
    ];
    expect(linePath(samples, (s) => s.down, 100, 300, 60)).toBe('M0.0,60.0L150.0,30.0L300.0,0.0');
    // Above the scale the line stays at the top edge.
    expect(linePath(samples, (s) => s.down, 50, 300, 60)).toBe('M0.0,60.0L150.0,0.0L300.0,0.0');
  });

  it('draws one sample as a short level line and none as nothing', () => {
    expect(linePath([{ at: 5, down: 25, up: 0 }], (s) => s.down, 100, 300, 60)).toBe('M298.0,45.0L300.0,45.0');
    expect(linePath([], (s) => s.down, 100, 300, 60)).toBe('');
  });
});
