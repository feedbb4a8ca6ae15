import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import type { NativeBridge } from '../../src/tunnel';

type Tunnel = typeof import('../../src/tunnel');
type Store = typeof import('../../src/store');

const SERVER = {
  id: 3, name: 'Frankfurt', country: 'de', city: 'Frankfurt', flag_emoji: '🇩🇪',
  protocol: 'vless_reality', is_premium: false, current_users: 1, max_users: 10, load_percent: 10,
};
const CONFIG_JSON = { outbounds: [{ protocol: 'vless', settings: { vnext: [{ address: '127.0.0.10', port: 443 }] } }] };

const LIVE_STATS = {
  upload_speed: 10, download_speed: 20, upload_total: 300, download_total: 400,
  connected_since: '2025-03-07T09:05:03.042Z', latency_ms: 33,
};

interface Setup {
  tunnel: Tunnel;
  store: Store;
  invoke: ReturnType<typeof vi.fn>;
  log: string[];
}

/**
 * Loads the interface modules afresh, with or without the shell's bridge, since
 * the bridge is looked for once when the modules load. `commands` answers each
 * command; a function that throws makes the command fail.
 */
async function load(opts: {
  bridge: boolean;
  commands?: Record<string, (args?: Record<string, unknown>) => unknown>;
  configStatus?: number;
}): Promise<Setup> {
  vi.resetModules();
  const log: string[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    log.push(cmd);
    const handler = opts.commands?.[cmd];
    return handler ? handler(args) : null;
  });
  if (opts.bridge) {
    const b: NativeBridge = { invoke, openUrl: vi.fn(async () => {}) };
    window.__TAVRISOL__ = b;
  } else {
    delete window.__TAVRISOL__;
  }
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      log.push(`GET ${new URL(url).pathname}`);
      const status = opts.configStatus ?? 200;
      const body = status === 200 ? { config_json: CONFIG_JSON } : { detail: 'Сервер недоступен' };
      return new Response(JSON.stringify(body), { status });
    }),
  );
  const store = await import('../../src/store');
  const tunnel = await import('../../src/tunnel');
  return { tunnel, store, invoke, log };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__TAVRISOL__;
});

describe('connect toggle through the bridge', () => {
  it('fetches the configuration, connects, enables the proxy, then shows connected', async () => {
    const { tunnel, store, invoke, log } = await load({ bridge: true });
    expect(tunnel.hasNativeBridge).toBe(true);
    const s = store.useAppStore.getState();
    s.setSelectedServer(SERVER);
    s.setStats({ ...LIVE_STATS, connected_since: null });

    const statuses: string[] = [];
    store.useAppStore.subscribe((st) => statuses.push(st.status));
    vi.setSystemTime(new Date('2026-01-02T03:04:05.678Z'));
    await tunnel.toggleConnection();

    expect(log).toEqual(['GET /api/v1/config/server/3', 'vpn_connect', 'proxy_enable']);
    expect(invoke.mock.calls[0][1]).toEqual({ configJson: JSON.stringify(CONFIG_JSON) });
    expect(invoke.mock.calls[0][1].configJson).not.toMatch(/\s/);
    expect(statuses).toEqual(['connecting', 'connected', 'connected']);
    expect(store.useAppStore.getState().stats).toEqual({
      ...LIVE_STATS, connected_since: '2026-01-02T03:04:05.678Z',
    });
  });

  it('a failing configuration request sends no command and shows the error for 3 s', async () => {
    const { tunnel, store, invoke } = await load({ bridge: true, configStatus: 500 });
    store.useAppStore.getState().setSelectedServer(SERVER);
    await tunnel.toggleConnection();
    expect(invoke).not.toHaveBeenCalled();
    expect(store.useAppStore.getState().status).toBe('error');
    expect(console.error).toHaveBeenCalledWith('Connect error:', expect.objectContaining({ message: 'Сервер недоступен' }));
    await vi.advanceTimersByTimeAsync(2999);
    expect(store.useAppStore.getState().status).toBe('error');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.useAppStore.getState().status).toBe('disconnected');
  });

  it.each([
    ['vpn_connect', ['GET /api/v1/config/server/3', 'vpn_connect']],
    ['proxy_enable', ['GET /api/v1/config/server/3', 'vpn_connect', 'proxy_enable']],
  ])('a failing %s ends in the error state without stopping the tunnel', async (failing, expected) => {
    const { tunnel, store, log } = await load({
      bridge: true,
      commands: { [failing]: () => { throw new Error('Failed to start xray'); } },
    });
    store.useAppStore.getState().setSelectedServer(SERVER);
    await tunnel.toggleConnection();
    expect(log).toEqual(expected);
    expect(store.useAppStore.getState().status).toBe('error');
  });

  it('disconnect sends vpn_disconnect then proxy_disable and zeroes the statistics', async () => {
    const { tunnel, store, log } = await load({ bridge: true });
    const s = store.useAppStore.getState();
    s.setSelectedServer(SERVER);
    s.setStatus('connected');
    s.setStats(LIVE_STATS);
    await tunnel.toggleConnection();
    expect(log).toEqual(['vpn_disconnect', 'proxy_disable']);
    expect(store.useAppStore.getState().status).toBe('disconnected');
    expect(store.useAppStore.getState().stats).toEqual(store.EMPTY_STATS);
  });

  it('a failing vpn_disconnect skips proxy_disable yet shows disconnected', async () => {
    const { tunnel, store, log } = await load({
      bridge: true,
      commands: { vpn_disconnect: () => { throw new Error('boom'); } },
    });
    const s = store.useAppStore.getState();
    s.setSelectedServer(SERVER);
    s.setStatus('connected');
    s.setStats(LIVE_STATS);
    await tunnel.toggleConnection();
    expect(log).toEqual(['vpn_disconnect']);
    expect(console.error).toHaveBeenCalledWith('Disconnect error:', expect.any(Error));
    expect(store.useAppStore.getState().status).toBe('disconnected');
    expect(store.useAppStore.getState().stats).toEqual(store.EMPTY_STATS);
  });

  it('the state stays connected until both commands returned; a second click sends nothing', async () => {
    let release!: () => void;
    const { tunnel, store, log } = await load({
      bridge: true,
      commands: { vpn_disconnect: () => new Promise<void>((r) => { release = r; }) },
    });
    const s = store.useAppStore.getState();
    s.setSelectedServer(SERVER);
    s.setStatus('connected');
    const first = tunnel.toggleConnection();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.useAppStore.getState().status).toBe('connected');
    await tunnel.toggleConnection();
    release();
    await first;
    expect(log).toEqual(['vpn_disconnect', 'proxy_disable']);
    expect(store.useAppStore.getState().status).toBe('disconnected');
  });

  it('does nothing without a selected server or while connecting', async () => {
    const { tunnel, store, log } = await load({ bridge: true });
    await tunnel.toggleConnection();
    store.useAppStore.getState().setSelectedServer(SERVER);
    store.useAppStore.getState().setStatus('connecting');
    await tunnel.toggleConnection();
    expect(log).toEqual([]);
    expect(store.useAppStore.getState().status).toBe('connecting');
  });

  it('a click during the error period starts a new attempt that the old timer cannot cut short', async () => {
    let failNext = true;
    let releaseConnect!: () => void;
    const { tunnel, store } = await load({
      bridge: true,
      commands: {
        vpn_connect: () => {
          if (failNext) { failNext = false; throw new Error('first fails'); }
          return new Promise<void>((r) => { releaseConnect = r; });
        },
      },
    });
    store.useAppStore.getState().setSelectedServer(SERVER);
    await tunnel.toggleConnection();
    expect(store.useAppStore.getState().status).toBe('error');
    await vi.advanceTimersByTimeAsync(1000);
    const second = tunnel.toggleConnection();
    await vi.advanceTimersByTimeAsync(2500); // past the first failure's 3 s mark
    expect(store.useAppStore.getState().status).toBe('connecting');
    releaseConnect();
    await second;
    expect(store.useAppStore.getState().status).toBe('connected');
  });

  it('commands pass their arguments through the bridge', async () => {
    const { tunnel, invoke } = await load({
      bridge: true,
      commands: { vpn_ping: () => 87, vpn_get_status: () => 'connected', vpn_get_stats: () => LIVE_STATS },
    });
    const c = tunnel.tunnelController;
    expect(await c.pingServer('127.0.0.10', 443)).toBe(87);
    expect(invoke).toHaveBeenLastCalledWith('vpn_ping', { host: '127.0.0.10', port: 443 });
    expect(await c.getStatus()).toBe('connected');
    expect(await c.getStats()).toEqual(LIVE_STATS);
  });
});

describe('simulation without the bridge', () => {
  it('connect takes 1500 ms, statistics change each second within their ranges', async () => {
    const { tunnel, store, invoke } = await load({ bridge: false });
    expect(tunnel.hasNativeBridge).toBe(false);
    const c = tunnel.tunnelController;
    store.useAppStore.getState().setSelectedServer(SERVER);
    const done = tunnel.toggleConnection();
    await vi.advanceTimersByTimeAsync(1499);
    expect(store.useAppStore.getState().status).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(store.useAppStore.getState().status).toBe('connected');
    expect(await c.getStatus()).toBe('connected');
    expect((await c.getStats()).connected_since).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    let prevTotal = 0;
    for (let i = 0; i < 5; i++) {
      await vi.advanceTimersByTimeAsync(1000);
      const st = await c.getStats();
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

    await tunnel.toggleConnection();
    expect(await c.getStats()).toEqual(store.EMPTY_STATS);
    expect(await c.getStatus()).toBe('disconnected');
    expect(vi.getTimerCount()).toBe(0);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('getStats hands out a copy and ping answers 30 to 149', async () => {
    const { tunnel } = await load({ bridge: false });
    const c = tunnel.tunnelController;
    const a = await c.getStats();
    a.upload_total = 99;
    expect((await c.getStats()).upload_total).toBe(0);
    const random = vi.spyOn(Math, 'random');
    random.mockReturnValueOnce(0);
    expect(await c.pingServer('h', 1)).toBe(30);
    random.mockReturnValueOnce(0.999999);
    expect(await c.pingServer('h', 1)).toBe(149);
  });
});

describe('statistics polling', () => {
  async function connectedWithBridge(getStats: () => unknown) {
    const setup = await load({ bridge: true, commands: { vpn_get_stats: getStats } });
    setup.store.useAppStore.getState().setStatus('connected');
    return setup;
  }

  it('first call after 1000 ms, then every second; results replace the record', async () => {
    let n = 0;
    const { tunnel, store, invoke } = await connectedWithBridge(() => ({ ...LIVE_STATS, latency_ms: ++n }));
    const hook = renderHook(() => tunnel.useStatsPolling(true));
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(invoke).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(store.useAppStore.getState().stats).toEqual({ ...LIVE_STATS, latency_ms: 1 });
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(store.useAppStore.getState().stats.latency_ms).toBe(3);
    hook.unmount();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(invoke).toHaveBeenCalledTimes(3);
  });

  it('a failed poll is ignored and the next tick tries again', async () => {
    let n = 0;
    const { tunnel, store } = await connectedWithBridge(() => {
      n++;
      if (n === 1) throw new Error('Failed to read counters');
      return { ...LIVE_STATS, latency_ms: n };
    });
    renderHook(() => tunnel.useStatsPolling(true));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(store.useAppStore.getState().stats).toEqual(store.EMPTY_STATS);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(store.useAppStore.getState().stats.latency_ms).toBe(2);
  });

  it('stops when the state leaves connected and resumes 1000 ms after it returns', async () => {
    const { tunnel, store, invoke } = await connectedWithBridge(() => LIVE_STATS);
    renderHook(() => tunnel.useStatsPolling(true));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(invoke).toHaveBeenCalledTimes(1);
    act(() => store.useAppStore.getState().setStatus('disconnected'));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(invoke).toHaveBeenCalledTimes(1);
    act(() => store.useAppStore.getState().setStatus('connected'));
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(invoke).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it('polls nothing while inactive (the button is off screen)', async () => {
    const { tunnel, invoke } = await connectedWithBridge(() => LIVE_STATS);
    const hook = renderHook(({ on }) => tunnel.useStatsPolling(on), { initialProps: { on: false } });
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(invoke).not.toHaveBeenCalled();
    hook.rerender({ on: true });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('skips ticks while a call is out and drops a result that comes after disconnect', async () => {
    let release!: (v: unknown) => void;
    const { tunnel, store, invoke } = await connectedWithBridge(
      () => new Promise((r) => { release = r; }),
    );
    renderHook(() => tunnel.useStatsPolling(true));
    await act(() => vi.advanceTimersByTimeAsync(3500));
    expect(invoke).toHaveBeenCalledTimes(1);
    act(() => {
      store.useAppStore.getState().setStatus('disconnected');
      store.useAppStore.getState().setStats(store.EMPTY_STATS);
    });
    await act(async () => { release(LIVE_STATS); await vi.advanceTimersByTimeAsync(0); });
    expect(store.useAppStore.getState().stats).toEqual(store.EMPTY_STATS);
  });
});

describe('openExternal', () => {
  it('uses the bridge, falls back to a new window, and opens only web addresses', async () => {
    const { tunnel } = await load({ bridge: true });
    const open = vi.fn();
    vi.stubGlobal('open', open);
    const bridgeOpen = window.__TAVRISOL__!.openUrl as ReturnType<typeof vi.fn>;
    await tunnel.openExternal('https://pay.test/x?a=1');
    expect(bridgeOpen).toHaveBeenCalledWith('https://pay.test/x?a=1');
    expect(open).not.toHaveBeenCalled();

    bridgeOpen.mockRejectedValueOnce(new Error('not allowed'));
    await tunnel.openExternal('http://pay.test/y');
    expect(open).toHaveBeenCalledWith('http://pay.test/y', '_blank');

    await tunnel.openExternal('javascript:alert(1)');
    await tunnel.openExternal('not a url');
    expect(bridgeOpen).toHaveBeenCalledTimes(2);
    expect(open).toHaveBeenCalledTimes(1);
  });
});
