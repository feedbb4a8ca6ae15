import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { EMPTY_STATS } from '../../src/store';
import { CONNECTED_SERVER_KEY } from '../../src/store/connection';
import { useStatsPolling } from '../../src/store/polling';
import { CONFIG_JSON, LIVE_STATS, SERVER, fakeShell, storeWith } from './fakeCore';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  sessionStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

function connectedStore(commands: Parameters<typeof fakeShell>[0] = {}) {
  const shell = fakeShell({ vpn_get_status: () => 'connected', ...commands });
  const store = storeWith(shell.core, shell.log);
  store.setState({ selectedServer: SERVER, status: 'connected', stats: LIVE_STATS });
  return { ...shell, store };
}

describe('connect toggle through the bridge', () => {
  it('fetches the configuration, connects, enables the proxy, then shows connected', async () => {
    const { core, log, invoke } = fakeShell();
    const store = storeWith(core, log);
    store.setState({ selectedServer: SERVER, stats: { ...LIVE_STATS, connected_since: null } });
    const statuses: string[] = [];
    store.subscribe((st) => statuses.push(st.status));
    vi.setSystemTime(new Date('2026-01-02T03:04:05.678Z'));

    await store.getState().toggleConnection();

    expect(log).toEqual(['GET /config/server/3', 'vpn_connect', 'proxy_enable']);
    expect(invoke.mock.calls[0][1]).toEqual({ configJson: JSON.stringify(CONFIG_JSON), systemProxy: true, killSwitch: false });
    expect(invoke.mock.calls[0][1]?.configJson).not.toMatch(/\s/);
    expect(statuses).toEqual(['connecting', 'connected']);
    expect(store.getState().stats).toEqual({ ...LIVE_STATS, connected_since: '2026-01-02T03:04:05.678Z' });
    expect(JSON.parse(sessionStorage.getItem(CONNECTED_SERVER_KEY)!)).toEqual(SERVER);
  });

  it('a failing configuration request sends no command and shows the error for 3 s', async () => {
    const { core, log, invoke } = fakeShell();
    const store = storeWith(core, log, 'Сервер недоступен');
    store.setState({ selectedServer: SERVER });
    await store.getState().toggleConnection();
    expect(invoke).not.toHaveBeenCalled();
    expect(store.getState()).toMatchObject({ status: 'error', errorCause: 'connect' });
    expect(console.error).toHaveBeenCalledWith('Connect error:', expect.objectContaining({ message: 'Сервер недоступен' }));
    await vi.advanceTimersByTimeAsync(2999);
    expect(store.getState().status).toBe('error');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getState()).toMatchObject({ status: 'disconnected', errorCause: null });
  });

  it.each([
    // vpn_connect itself failed: nothing to undo.
    ['vpn_connect', ['GET /config/server/3', 'vpn_connect']],
    // The tunnel is up when the proxy fails: it is stopped again, so core and screen agree.
    ['proxy_enable', ['GET /config/server/3', 'vpn_connect', 'proxy_enable', 'vpn_disconnect', 'proxy_disable']],
  ])('a failing %s ends in the error state, the core stopped when it was started', async (failing, expected) => {
    const { core, log } = fakeShell({ [failing]: () => { throw new Error('Failed to start xray'); } });
    const store = storeWith(core, log);
    store.setState({ selectedServer: SERVER });
    const statuses: string[] = [];
    store.subscribe((st) => statuses.push(st.status));
    await store.getState().toggleConnection();
    expect(log).toEqual(expected);
    // The state stays "connecting" (clicks ignored) until the undo has returned.
    expect(statuses).toEqual(['connecting', 'error']);
    expect(sessionStorage.getItem(CONNECTED_SERVER_KEY)).toBeNull();
  });

  it('an undo that fails itself is logged and still ends in the error state', async () => {
    const { core, log } = fakeShell({
      proxy_enable: () => { throw new Error('no gsettings'); },
      vpn_disconnect: () => { throw new Error('stuck'); },
    });
    const store = storeWith(core, log);
    store.setState({ selectedServer: SERVER });
    await store.getState().toggleConnection();
    expect(log).toEqual(['GET /config/server/3', 'vpn_connect', 'proxy_enable', 'vpn_disconnect']);
    expect(console.error).toHaveBeenCalledWith('Disconnect error:', expect.objectContaining({ message: 'stuck' }));
    expect(store.getState().status).toBe('error');
  });

  it('disconnect sends vpn_disconnect then proxy_disable and zeroes the statistics', async () => {
    const { store, log } = connectedStore();
    sessionStorage.setItem(CONNECTED_SERVER_KEY, JSON.stringify(SERVER));
    await store.getState().toggleConnection();
    expect(log).toEqual(['vpn_disconnect', 'proxy_disable']);
    expect(store.getState().status).toBe('disconnected');
    expect(store.getState().stats).toEqual(EMPTY_STATS);
    expect(sessionStorage.getItem(CONNECTED_SERVER_KEY)).toBeNull();
  });

  it('a failing vpn_disconnect skips proxy_disable yet shows disconnected', async () => {
    const { store, log } = connectedStore({ vpn_disconnect: () => { throw new Error('boom'); } });
    await store.getState().toggleConnection();
    expect(log).toEqual(['vpn_disconnect']);
    expect(console.error).toHaveBeenCalledWith('Disconnect error:', expect.any(Error));
    expect(store.getState()).toMatchObject({ status: 'disconnected', stats: EMPTY_STATS });
  });

  it('the state stays connected until both commands returned; a second click sends nothing', async () => {
    let release!: () => void;
    const { store, log } = connectedStore({ vpn_disconnect: () => new Promise<void>((r) => { release = r; }) });
    const first = store.getState().toggleConnection();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().status).toBe('connected');
    await store.getState().toggleConnection();
    release();
    await first;
    expect(log).toEqual(['vpn_disconnect', 'proxy_disable']);
    expect(store.getState().status).toBe('disconnected');
  });

  it('without a chosen server only a running tunnel can be ended; nothing while connecting', async () => {
    const { core, log } = fakeShell();
    const store = storeWith(core, log);
    await store.getState().toggleConnection();
    store.setState({ selectedServer: SERVER, status: 'connecting' });
    await store.getState().toggleConnection();
    expect(log).toEqual([]);
    store.setState({ selectedServer: null, status: 'connected' });
    await store.getState().toggleConnection();
    expect(log).toEqual(['vpn_disconnect', 'proxy_disable']);
  });

  it('a click during the error period starts a new attempt that the old timer cannot cut short', async () => {
    let failNext = true;
    let releaseConnect!: () => void;
    const { core, log } = fakeShell({
      vpn_connect: () => {
        if (failNext) { failNext = false; throw new Error('first fails'); }
        return new Promise<void>((r) => { releaseConnect = r; });
      },
    });
    const store = storeWith(core, log);
    store.setState({ selectedServer: SERVER });
    await store.getState().toggleConnection();
    expect(store.getState().status).toBe('error');
    await vi.advanceTimersByTimeAsync(1000);
    const second = store.getState().toggleConnection();
    await vi.advanceTimersByTimeAsync(2500); // past the first failure's 3 s mark
    expect(store.getState().status).toBe('connecting');
    releaseConnect();
    await second;
    expect(store.getState().status).toBe('connected');
  });
});

describe('statistics polling', () => {
  it('each tick reads the status, then the statistics, which replace the record', async () => {
    let n = 0;
    const { store, log } = connectedStore({ vpn_get_stats: () => ({ ...LIVE_STATS, latency_ms: ++n }) });
    const stop = store.getState().startPolling();
    await vi.advanceTimersByTimeAsync(999);
    expect(log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(log).toEqual(['vpn_get_status', 'vpn_get_stats']);
    expect(store.getState().stats).toEqual({ ...LIVE_STATS, latency_ms: 1 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.getState().stats.latency_ms).toBe(3);
    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(log).toHaveLength(6);
  });

  it.each([
    // The tunnel ended by itself: the error state stays until the user acts.
    // After a drop the kill switch is asked whether it blocks now.
    ['error', { status: 'error', errorCause: 'dropped' }, ['vpn_get_status', 'kill_switch_get']],
    ['disconnected', { status: 'disconnected', errorCause: null }, ['vpn_get_status']],
  ])('the core reporting "%s" ends the connected state', async (coreStatus, expected, commands) => {
    const { store, log } = connectedStore({ vpn_get_status: () => coreStatus });
    sessionStorage.setItem(CONNECTED_SERVER_KEY, JSON.stringify(SERVER));
    store.getState().startPolling();
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState()).toMatchObject({ ...expected, stats: EMPTY_STATS, blocked: false });
    expect(log).toEqual(commands);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.getState().status).toBe(expected.status);
    expect(sessionStorage.getItem(CONNECTED_SERVER_KEY)).toBeNull();
  });

  it('each tick adds a rate from the counters to the graph\'s window; a disconnect empties it', async () => {
    let total = 0;
    const { store } = connectedStore({
      vpn_get_stats: () => ({ ...LIVE_STATS, download_total: (total += 2048), upload_total: total / 2 }),
    });
    const stop = store.getState().startPolling();
    await vi.advanceTimersByTimeAsync(3000);
    // The first sample takes the core's rates; each later one the counters' growth per second.
    expect(store.getState().speed.samples.map((s) => [s.down, s.up])).toEqual([[20, 10], [2048, 1024], [2048, 1024]]);
    stop();
    await store.getState().disconnect();
    expect(store.getState().speed.samples).toEqual([]);
  });

  it('a failed poll is ignored and the next tick tries again', async () => {
    let n = 0;
    const { store } = connectedStore({
      vpn_get_stats: () => {
        n++;
        if (n === 1) throw new Error('Failed to read counters');
        return { ...LIVE_STATS, latency_ms: n };
      },
    });
    store.getState().startPolling();
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState().stats).toEqual(LIVE_STATS);
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState().stats.latency_ms).toBe(2);
  });

  it('skips ticks while a call is out and drops an answer that comes after a disconnect', async () => {
    let release!: (v: unknown) => void;
    const { store, log } = connectedStore({ vpn_get_stats: () => new Promise((r) => { release = r; }) });
    store.getState().startPolling();
    await vi.advanceTimersByTimeAsync(3500);
    expect(log).toEqual(['vpn_get_status', 'vpn_get_stats']);
    await store.getState().toggleConnection();
    release({ ...LIVE_STATS, latency_ms: 99 });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState()).toMatchObject({ status: 'disconnected', stats: EMPTY_STATS });
  });

  it('a status answer that comes after the user disconnected and connected again is dropped', async () => {
    let answer!: (v: unknown) => void;
    let first = true;
    const { store } = connectedStore({
      vpn_get_status: () => (first ? ((first = false), new Promise((r) => { answer = r; })) : 'connected'),
    });
    const tick = store.getState().poll();
    await store.getState().toggleConnection();
    await store.getState().toggleConnection();
    expect(store.getState().status).toBe('connected');
    answer('disconnected');
    await tick;
    expect(store.getState().status).toBe('connected');
  });

  it('the hook polls only while active and connected, and resumes 1000 ms after reconnecting', async () => {
    const { store, log } = connectedStore({ vpn_get_stats: () => LIVE_STATS });
    const hook = renderHook(({ on }) => useStatsPolling(on, store), { initialProps: { on: false } });
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(log).toEqual([]);
    hook.rerender({ on: true });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(log).toHaveLength(2);
    act(() => store.setState({ status: 'disconnected' }));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(log).toHaveLength(2);
    act(() => store.setState({ status: 'connected' }));
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(log).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(log).toHaveLength(4);
    hook.unmount();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(log).toHaveLength(4);
  });
});

describe('the page loading while the core holds a tunnel', () => {
  it.each([
    ['connected', { status: 'connected', stats: LIVE_STATS, selectedServer: SERVER }],
    ['error', { status: 'error', errorCause: 'dropped', selectedServer: null }],
    ['disconnected', { status: 'disconnected', selectedServer: null }],
  ])('a core reporting "%s" is shown as it is', async (coreStatus, expected) => {
    const { core, log } = fakeShell({ vpn_get_status: () => coreStatus, vpn_get_stats: () => LIVE_STATS });
    sessionStorage.setItem(CONNECTED_SERVER_KEY, JSON.stringify(SERVER));
    const store = storeWith(core, log);
    await store.getState().syncWithCore();
    expect(store.getState()).toMatchObject(expected);
    // The remembered server goes with a tunnel that is gone.
    expect(sessionStorage.getItem(CONNECTED_SERVER_KEY) !== null).toBe(coreStatus === 'connected');
  });

  it('a connect still running in the core is followed to its end', async () => {
    let status = 'connecting';
    const { core, log } = fakeShell({ vpn_get_status: () => status, vpn_get_stats: () => LIVE_STATS });
    const store = storeWith(core, log);
    const sync = store.getState().syncWithCore();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().status).toBe('connecting');
    await vi.advanceTimersByTimeAsync(2000);
    status = 'connected';
    await vi.advanceTimersByTimeAsync(1000);
    await sync;
    expect(store.getState()).toMatchObject({ status: 'connected', stats: LIVE_STATS });
  });

  it('a failing status read leaves the page disconnected; a user click before the answer wins', async () => {
    const failing = fakeShell({ vpn_get_status: () => { throw new Error('no core'); } });
    const store = storeWith(failing.core, failing.log);
    await store.getState().syncWithCore();
    expect(store.getState().status).toBe('disconnected');

    let answer!: (v: unknown) => void;
    const slow = fakeShell({ vpn_get_status: () => new Promise((r) => { answer = r; }) });
    const other = storeWith(slow.core, slow.log, 'offline');
    other.setState({ selectedServer: SERVER });
    const sync = other.getState().syncWithCore();
    await other.getState().toggleConnection();
    answer('connected');
    await sync;
    expect(other.getState().status).toBe('error');
  });
});
