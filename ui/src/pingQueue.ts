// The server list's latency measurements: at most `limit` at a time, the rest waiting in
// the order asked, each result kept for `ttlMs` after it came, and one measurement per
// key at a time however often it is asked for.

/** A finished measurement: the milliseconds, or a failure. */
export type PingResult = { state: 'ok'; ms: number } | { state: 'failed' };

export interface PingQueueOptions {
  /** How many measurements run at once. */
  limit: number;
  /** How long a result is kept, counted from its arrival. */
  ttlMs: number;
  now?: () => number;
}

export class PingQueue {
  private readonly limit: number;
  private readonly ttlMs: number;
  private readonly now: () => number;
  private running = 0;
  private readonly waiting: Array<() => void> = [];
  private readonly kept = new Map<string, { at: number; result: PingResult }>();
  private readonly inFlight = new Map<string, Promise<PingResult>>();

  constructor({ limit, ttlMs, now = () => Date.now() }: PingQueueOptions) {
    this.limit = Math.max(1, limit);
    this.ttlMs = ttlMs;
    this.now = now;
  }

  /** The kept result for `key` while it is younger than the keeping time, else null. */
  cached(key: string): PingResult | null {
    const entry = this.kept.get(key);
    if (!entry) return null;
    if (this.now() - entry.at >= this.ttlMs) {
      this.kept.delete(key);
      return null;
    }
    return entry.result;
  }

  /** True while a measurement for `key` is waiting or running. */
  busy(key: string): boolean {
    return this.inFlight.has(key);
  }

  /**
   * The result for `key`: the kept one (unless `fresh`), the one already under way, or a new
   * measurement with `measure` once a place is free. A rejected `measure` counts as failed;
   * this never rejects.
   */
  request(key: string, measure: () => Promise<number>, fresh = false): Promise<PingResult> {
    const under = this.inFlight.get(key);
    if (under) return under;
    const kept = fresh ? null : this.cached(key);
    if (kept) return Promise.resolve(kept);
    const job = this.run(measure).then((result) => {
      this.kept.set(key, { at: this.now(), result });
      this.inFlight.delete(key);
      return result;
    });
    this.inFlight.set(key, job);
    return job;
  }

  /** Forgets every kept result (another account, a sign-out). */
  clear(): void {
    this.kept.clear();
  }

  private async run(measure: () => Promise<number>): Promise<PingResult> {
    await this.acquire();
    try {
      const ms = await measure();
      return typeof ms === 'number' && Number.isFinite(ms) && ms >= 0 ? { state: 'ok', ms: Math.round(ms) } : { state: 'failed' };
    } catch {
      return { state: 'failed' };
    } finally {
      this.release();
    }
  }

  private async acquire(): Promise<void> {
    if (this.running < this.limit) {
      this.running++;
      return;
    }
    // The place is handed over by release(), so nothing can slip in between.
    await new Promise<void>((resolve) => this.waiting.push(resolve));
  }

  private release(): void {
    const next = this.waiting.shift();
    if (next) next();
    else this.running--;
  }
}
