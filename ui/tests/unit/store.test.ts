import { beforeEach, describe, expect, it } from 'vitest';
import type { Server } from '../../src/model';
import { EMPTY_STATS, useAppStore, type AppState } from '../../src/store';

const initial = useAppStore.getState();
beforeEach(() => useAppStore.setState(initial, true));

const server: Server = {
  id: 1, name: 'Amsterdam', country: 'nl', city: 'Amsterdam', flag_emoji: '🇳🇱',
  protocol: 'vless_reality', is_premium: false, current_users: 10, max_users: 100, load_percent: 10,
};

describe('AppStore', () => {
  it('starts empty', () => {
    const s = useAppStore.getState();
    expect(s.user).toBeNull();
    expect(s.servers).toEqual([]);
    expect(s.selectedServer).toBeNull();
    expect(s.subscription).toBeNull();
    expect(s.status).toBe('disconnected');
    expect(s.stats).toEqual(EMPTY_STATS);
    expect(s.currentPage).toBe('home');
  });

  it('EMPTY_STATS is the all-zero record', () => {
    expect(EMPTY_STATS).toEqual({
      upload_speed: 0, download_speed: 0, upload_total: 0, download_total: 0,
      connected_since: null, latency_ms: 0,
    });
    expect(Object.isFrozen(EMPTY_STATS)).toBe(true);
  });

  const setters: Array<[keyof AppState, keyof AppState, unknown]> = [
    ['setUser', 'user', { username: 'demo', email: 'demo@tavrisol.app', sub_token: 's' }],
    ['setServers', 'servers', [server]],
    ['setSelectedServer', 'selectedServer', server],
    ['setSubscription', 'subscription', { expires_at: '2030-01-01T00:00:00Z', plan: { id: 1, name: 'P', max_devices: 3, daily_traffic_limit_gb: 0 } }],
    ['setStatus', 'status', 'connected'],
    ['setStats', 'stats', { ...EMPTY_STATS, latency_ms: 40, connected_since: '2025-03-07T09:05:03.042Z' }],
    ['setCurrentPage', 'currentPage', 'settings'],
  ];

  it.each(setters)('%s replaces only %s and notifies subscribers', (setter, field, value) => {
    const before = useAppStore.getState();
    let notified = 0;
    const unsubscribe = useAppStore.subscribe(() => notified++);
    (useAppStore.getState()[setter] as (v: unknown) => void)(value);
    unsubscribe();
    const after = useAppStore.getState();
    expect(notified).toBe(1);
    // Service answers enter checked, as copies.
    expect(after[field]).toEqual(value);
    for (const key of Object.keys(before) as Array<keyof AppState>) {
      if (key !== field && key !== 'serversFailed') expect(after[key]).toBe(before[key]);
    }
  });

  it('setStats replaces the whole record', () => {
    useAppStore.getState().setStats({ ...EMPTY_STATS, upload_total: 5, connected_since: 'x' });
    useAppStore.getState().setStats({ ...EMPTY_STATS, latency_ms: 9 });
    expect(useAppStore.getState().stats).toEqual({ ...EMPTY_STATS, latency_ms: 9 });
  });
});
