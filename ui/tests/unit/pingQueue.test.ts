import { describe, expect, it } from 'vitest';
import { PingQueue } from '../../src/pingQueue';

/** A measurement the test ends by hand. */
function gate() {
  let end!: (value: number | Error) => void;
  const promise = new Promise<number>((resolve, reject) => {
    end = (value) => (value instanceof Error ? reject(value) : resolve(value));
  });
  return { promise, end };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('PingQueue', () => {
  it('runs at most `limit` at once, the rest in the order asked, each place passed on as one ends', async () => {
    const queue = new PingQueue({ limit: 4, ttlMs: 60_000 });
    const gates = Array.from({ length: 10 }, gate);
    let running = 0;
    let most = 0;
    const started: number[] = [];
    const results = gates.map((g, i) =>
      queue.request(`s${i}`, async () => {
        started.push(i);
        most = Math.max(most, ++running);
        try {
          return await g.promise;
        } finally {
          running--;
        }
      }),
    );
    await settle();
    expect(started).toEqual([0, 1, 2, 3]);
    gates[2].end(20);
    await settle();
    // A request that comes now waits behind the six already waiting.
    const late = queue.request('late', async () => (started.push(99), 5));
    expect(started).toEqual([0, 1, 2, 3, 4]);
    gates.forEach((g, i) => (i === 7 ? g.end(new Error('Timeout')) : g.end(i)));
    expect(await Promise.all(results)).toEqual(
      gates.map((_, i) => (i === 7 ? { state: 'failed' } : { state: 'ok', ms: i === 2 ? 20 : i })),
    );
    expect(await late).toEqual({ state: 'ok', ms: 5 });
    expect(started.at(-1)).toBe(99);
    expect(most).toBe(4);
  });

  it.each<[string, number, boolean, number]>([
    // [case, ms after the result, fresh, measurements in all]
    ['a result younger than 60 s is kept', 59_999, false, 1],
    ['at 60 s it is measured again', 60_000, false, 2],
    ['fresh measures again at once', 1, true, 2],
  ])('%s', async (_case, later, fresh, measured) => {
    let now = 1_000;
    const queue = new PingQueue({ limit: 4, ttlMs: 60_000, now: () => now });
    let calls = 0;
    const measure = async () => ++calls * 10;
    expect(await queue.request('a', measure)).toEqual({ state: 'ok', ms: 10 });
    now += later;
    expect(await queue.request('a', measure, fresh)).toEqual({ state: 'ok', ms: measured * 10 });
    expect(calls).toBe(measured);
  });

  it('keeps a failure like a result, and a second ask during a measurement shares it', async () => {
    const queue = new PingQueue({ limit: 1, ttlMs: 60_000 });
    const g = gate();
    let calls = 0;
    const measure = () => (calls++, g.promise);
    const first = queue.request('a', measure);
    const second = queue.request('a', measure, true);
    expect(queue.busy('a')).toBe(true);
    g.end(new Error('Connection failed: refused'));
    expect(await first).toEqual({ state: 'failed' });
    expect(await second).toEqual({ state: 'failed' });
    expect(queue.cached('a')).toEqual({ state: 'failed' });
    expect(calls).toBe(1);
    queue.clear();
    expect(queue.cached('a')).toBeNull();
  });

  it.each([[null], ['42'], [-1], [Number.NaN]])('an answer %j that is not a latency counts as failed', async (answer) => {
    const queue = new PingQueue({ limit: 4, ttlMs: 60_000 });
    expect(await queue.request('a', async () => answer as unknown as number)).toEqual({ state: 'failed' });
  });
});
