import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EMPTY_STATS, NativeCore, SimulatedCore, detectCore, openExternal } from '../../src/bridge';
import { SERVER, fakeShell, storeWith } from './fakeCore';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__TAVRISOL__;
});

describe('NativeCore', () => {
  it('sends each command by its name with its arguments and passes the answer back', async () => {
    const { core, invoke } = fakeShell({
      vpn_ping: () => 87, vpn_get_status: () => 'connected', vpn_get_stats: () => ({ ...EMPTY_STATS, latency_ms: 5 }),
    });
    expect(await core.ping('127.0.0.10', 443)).toBe(87);
    expect(await core.getStatus()).toBe('connected');
    expect(await core.getStats()).toEqual({ ...EMPTY_STATS, latency_ms: 5 });
    await core.connect('{"a":1}');
    await core.disconnect();
    await core.enableSystemProxy();
    await core.disableSystemProxy();
    expect(invoke.mock.calls).toEqual([
      ['vpn_ping', { host: '127.0.0.10', port: 443 }],
      ['vpn_get_status', {}],
      ['vpn_get_stats', {}],
      ['vpn_connect', { configJson: '{"a":1}' }],
      ['vpn_disconnect', {}],
      ['proxy_enable', {}],
      ['proxy_disable', {}],
    ]);
  });

  it('a command error passes up with its text', async () => {
    const { core } = fakeShell({ vpn_connect: () => { throw new Error('Failed to start xray'); } });
    await expect(core.connect('{}')).rejects.toThrow('Failed to start xray');
  });
});

describe('detectCore', () => {
  it('takes the shell bridge when it offers invoke, else simulates', () => {
    expect(detectCore(window)).toBeInstanceOf(SimulatedCore);
    window.__TAVRISOL__ = { invoke: vi.fn(), openUrl: vi.fn() };
    expect(detectCore(window)).toBeInstanceOf(NativeCore);
    window.__TAVRISOL__ = {} as never;
    expect(detectCore(window)).toBeInstanceOf(SimulatedCore);
  });
});

describe('simulation without the bridge', () => {
  it('connect takes 1500 ms, statistics change each second within their ranges', async () => {
    const core = new SimulatedCore();
    const store = storeWith(core, []);
    store.setState({ selectedServer: SERVER });
    const done = store.getState().toggleConnection();
    await vi.advanceTimersByTimeAsync(1499);
    expect(store.getState().status).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(store.getState().status).toBe('connected');
    expect(await core.getStatus()).toBe('connected');
    expect((await core.getStats()).connected_since).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    let prevTotal = 0;
    for (let i = 0; i < 5; i++) {
      await vi.advanceTimersByTimeAsync(1000);
      const st = await core.getStats();
      expect(st.download_speed).toBeGreaterThanOrEqual(1_000_000);
      expect(st.download_speed).toBeLessThan(6_000_000);
      expect(st.upload_speed).toBeGreaterThanOrEqual(200_000);
      expect(st.upload_speed).toBeLessThan(1_200_000);
      expect(st.latency_ms).toBeGreaterThanOrEqual(25);
      expect(st.latency_ms).toBeLessThanOrEqual(64);
      expect(Number.isInteger(st.latency_ms)).toBe(true);
      expect(st.download_total).toBeGreaterThan(prevTotal);
      prevTotal = st.download_total;
    }

    await store.getState().toggleConnection();
    await vi.advanceTimersByTimeAsync(0); // (jsdom queues a storage event for the remembered server)
    expect(await core.getStats()).toEqual(EMPTY_STATS);
    expect(await core.getStatus()).toBe('disconnected');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('getStats hands out a copy and ping answers 30 to 149', async () => {
    const core = new SimulatedCore();
    const a = await core.getStats();
    a.upload_total = 99;
    expect((await core.getStats()).upload_total).toBe(0);
    const random = vi.spyOn(Math, 'random');
    random.mockReturnValueOnce(0);
    expect(await core.ping('h', 1)).toBe(30);
    random.mockReturnValueOnce(0.999999);
    expect(await core.ping('h', 1)).toBe(149);
  });
});

describe('openExternal', () => {
  it('uses the bridge, falls back to a new window, and opens only web addresses', async () => {
    const { core, bridge } = fakeShell();
    const open = vi.fn();
    vi.stubGlobal('open', open);
    const bridgeOpen = bridge.openUrl as ReturnType<typeof vi.fn>;
    await openExternal(core, 'https://pay.test/x?a=1');
    expect(bridgeOpen).toHaveBeenCalledWith('https://pay.test/x?a=1');
    expect(open).not.toHaveBeenCalled();

    bridgeOpen.mockRejectedValueOnce(new Error('not allowed'));
    await openExternal(core, 'http://pay.test/y');
    expect(open).toHaveBeenCalledWith('http://pay.test/y', '_blank');

    await openExternal(core, 'javascript:alert(1)');
    await openExternal(core, 'not a url');
    expect(bridgeOpen).toHaveBeenCalledTimes(2);
    expect(open).toHaveBeenCalledTimes(1);

    await openExternal(new SimulatedCore(), 'https://pay.test/z');
    expect(open).toHaveBeenLastCalledWith('https://pay.test/z', '_blank');
  });
});
