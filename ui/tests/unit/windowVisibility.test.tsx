import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, renderHook } from '@testing-library/react';
import { App } from '../../src/App';
import { useAppStore } from '../../src/store';
import { useStatsPolling } from '../../src/store/polling';
import { HIDDEN_CLASS, WINDOW_EVENT, watchWindowShown } from '../../src/windowVisibility';
import {
  RESTORE_GLOBAL,
  captureViewState,
  readViewState,
  restoreViewState,
  type ViewState,
} from '../../src/viewState';
import { LIVE_STATS, SERVER, fakeShell, storeWith } from './fakeCore';

vi.mock('../../src/screens/HomePage', () => ({ HomePage: () => <p data-page="home" /> }));
vi.mock('../../src/screens/ServersPage', () => ({ ServersPage: () => <p data-page="servers" /> }));

const USER = { username: 'demo', email: 'demo@tavrisol.app', sub_token: 's' };

let pageVisibility: DocumentVisibilityState = 'visible';
beforeEach(() => {
  pageVisibility = 'visible';
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => pageVisibility);
  document.documentElement.classList.remove(HIDDEN_CLASS);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const shell = (shown: unknown) => window.dispatchEvent(new CustomEvent(WINDOW_EVENT, { detail: shown }));
const pageTurns = (state: DocumentVisibilityState) => {
  pageVisibility = state;
  document.dispatchEvent(new Event('visibilitychange'));
};

describe('whether the window is on screen', () => {
  it('is hidden while either the document or the shell says so, and tells each change once', () => {
    const seen: boolean[] = [];
    const watch = watchWindowShown((shown) => seen.push(shown));
    const paused = () => document.documentElement.classList.contains(HIDDEN_CLASS);
    expect([watch.shown(), paused()]).toEqual([true, false]);

    // WebKitGTK keeps the document "visible" under a hidden window: the shell's word counts.
    shell({ shown: false });
    expect([watch.shown(), paused()]).toEqual([false, true]);
    pageTurns('hidden');
    shell({ shown: true });
    expect([watch.shown(), paused()]).toEqual([false, true]);
    pageTurns('visible');
    expect([watch.shown(), paused()]).toEqual([true, false]);
    expect(seen).toEqual([false, true]);

    // Anything but a boolean "shown" is not the shell's event.
    for (const detail of [null, 'hidden', { shown: 0 }, {}]) shell(detail);
    expect(seen).toEqual([false, true]);

    watch.stop();
    shell({ shown: false });
    expect(seen).toEqual([false, true]);
  });
});

describe('the statistics poll while the window is off screen', () => {
  it('stops while hidden and polls at once when the window shows again', async () => {
    vi.useFakeTimers();
    const { core, log } = fakeShell({ vpn_get_status: () => 'connected', vpn_get_stats: () => LIVE_STATS });
    const store = storeWith(core, log);
    store.setState({ selectedServer: SERVER, status: 'connected' });
    renderHook(() => useStatsPolling(true, store));

    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(log).toHaveLength(4);
    act(() => store.getState().setWindowShown(false));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(log).toHaveLength(4);

    act(() => store.getState().setWindowShown(true));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(log).toEqual(['vpn_get_status', 'vpn_get_stats', 'vpn_get_status', 'vpn_get_stats',
      'vpn_get_status', 'vpn_get_stats']);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(log).toHaveLength(8);
  });

  it('a connection that comes up while shown still waits a second for its first poll', async () => {
    vi.useFakeTimers();
    const { core, log } = fakeShell({ vpn_get_status: () => 'connected' });
    const store = storeWith(core, log);
    renderHook(() => useStatsPolling(true, store));
    act(() => store.setState({ status: 'connected' }));
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(log).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(log).toHaveLength(2);
  });
});

describe('the state handed over a release of the web view', () => {
  const state: ViewState = {
    user: USER,
    servers: [SERVER],
    serversFailed: false,
    selectedServer: SERVER,
    subscription: null,
    currentPage: 'servers',
  };

  it('comes back as it was captured, after passing through JSON', () => {
    const captured = captureViewState({ ...useAppStore.getState(), ...state });
    expect(readViewState(JSON.parse(JSON.stringify(captured)))).toEqual(state);
  });

  it.each([
    ['no user', { ...state, user: null }],
    ['not an object', 'state'],
    ['nothing', undefined],
  ])('is refused with %s', (_, value) => {
    expect(readViewState(value)).toBeNull();
  });

  it('keeps the user but drops parts of the wrong shape', () => {
    expect(readViewState({ ...state, servers: 'x', selectedServer: { id: 1 }, currentPage: 'admin' }))
      .toEqual({ ...state, servers: [], selectedServer: null, currentPage: 'home' });
  });

  it('is taken once, and only while the token is held', () => {
    const w = window as unknown as Record<string, unknown>;
    const set = vi.fn();
    w[RESTORE_GLOBAL] = state;
    expect(restoreViewState(set, false)).toBe(false);
    expect(RESTORE_GLOBAL in w).toBe(false);
    w[RESTORE_GLOBAL] = state;
    expect(restoreViewState(set, true)).toBe(true);
    expect(set).toHaveBeenCalledWith(state);
    expect(restoreViewState(set, true)).toBe(false);
  });

  it('a restored page shows the screen it had at once, without the splash or a start-up check', async () => {
    localStorage.setItem('vpn_token', 'token');
    const fetch = vi.spyOn(globalThis, 'fetch');
    try {
      const { accountClient } = await import('../../src/api');
      accountClient.setToken('token');
      useAppStore.setState(state);
      const { container } = render(<App />);
      expect(container.querySelector('.splash')).toBeNull();
      expect(container.querySelector('[data-page]')?.getAttribute('data-page')).toBe('servers');
      expect(fetch).not.toHaveBeenCalled();
    } finally {
      localStorage.removeItem('vpn_token');
    }
  });
});
