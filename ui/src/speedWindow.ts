// The speed graph's data: the last minute of download and upload rates, one sample per
// statistics poll. Rates come from the byte counters: the bytes since the last sample over
// the time since it, so a late or skipped poll stretches the interval instead of showing a
// spike or a dip. A new tunnel (another `connected_since`) or counters that went back
// start the window afresh.
import type { TrafficStats } from './bridge';

/** The span the graph shows, and the most samples it keeps. */
export const WINDOW_MS = 60_000;
export const WINDOW_SAMPLES = 60;

export interface SpeedSample {
  /** Milliseconds on a monotonic clock (the caller's). */
  at: number;
  /** Bytes per second. */
  down: number;
  up: number;
}

export interface SpeedWindow {
  /** The tunnel the samples belong to (its `connected_since`). */
  since: string | null;
  /** Oldest first. */
  samples: SpeedSample[];
  /** The counters and time of the last statistics taken, for the next rate. */
  last: { at: number; down: number; up: number } | null;
}

export const EMPTY_WINDOW: Readonly<SpeedWindow> = Object.freeze({ since: null, samples: [], last: null });

const finite = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n >= 0 ? n : 0);

/** The window with the statistics taken at `at` (milliseconds) added; `window` is left as it was. */
export function addSample(window: SpeedWindow, stats: TrafficStats | null, at: number): SpeedWindow {
  // A core that answered something else than a record adds nothing.
  if (!stats || typeof stats !== 'object') return window;
  const down = finite(stats.download_total);
  const up = finite(stats.upload_total);
  const prev = window.last;
  const sameTunnel = window.since === stats.connected_since && prev !== null;
  // A second answer within the same moment has no interval to measure.
  if (sameTunnel && at <= prev.at) return window;
  const fresh =
    !sameTunnel ||
    down < prev.down ||
    up < prev.up ||
    at - prev.at > WINDOW_MS;
  const last = { at, down, up };
  if (fresh) {
    // The first sample of a tunnel has no interval behind it: the core's own rates stand in.
    const sample = { at, down: finite(stats.download_speed), up: finite(stats.upload_speed) };
    return { since: stats.connected_since, samples: [sample], last };
  }
  const seconds = (at - prev.at) / 1000;
  const sample = { at, down: (down - prev.down) / seconds, up: (up - prev.up) / seconds };
  const samples = [...window.samples, sample].filter((s) => s.at > at - WINDOW_MS);
  return { since: window.since, samples: samples.slice(-WINDOW_SAMPLES), last };
}

/**
 * The top of the graph's scale: the highest rate of the window rounded up to 1, 2 or 5
 * times a power of 1024 bytes per second (so that the label reads as a round figure),
 * at least 1 KB/s.
 */
export function scaleTop(samples: readonly SpeedSample[]): number {
  const peak = samples.reduce((m, s) => Math.max(m, s.down, s.up), 0);
  let unit = 1024;
  while (peak > unit * 1000) unit *= 1024;
  for (const step of [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000]) {
    if (peak <= unit * step) return unit * step;
  }
  return unit * 1000;
}

/**
 * An SVG path of one rate across a `width` × `height` box: the right edge is the newest
 * sample's time, the left edge a minute before; the bottom is 0, the top `top`.
 */
export function linePath(
  samples: readonly SpeedSample[],
  pick: (s: SpeedSample) => number,
  top: number,
  width: number,
  height: number,
): string {
  if (samples.length === 0) return '';
  const end = samples[samples.length - 1].at;
  const x = (s: SpeedSample) => width - ((end - s.at) / WINDOW_MS) * width;
  const y = (s: SpeedSample) => height - (Math.min(pick(s), top) / top) * height;
  const points = samples.map((s) => `${x(s).toFixed(1)},${y(s).toFixed(1)}`);
  // One sample is a point: drawn as a short level line to the right edge.
  if (points.length === 1) return `M${(width - 2).toFixed(1)},${y(samples[0]).toFixed(1)}L${points[0]}`;
  return `M${points.join('L')}`;
}
