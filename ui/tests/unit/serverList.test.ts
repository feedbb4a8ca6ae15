import { describe, expect, it } from 'vitest';
import type { Server } from '../../src/model';
import {
  endpointOf,
  isFull,
  matchesSearch,
  quickChoice,
  sortServers,
  subscriptionActive,
  type Latency,
  type SortKey,
} from '../../src/serverList';

const row = (id: number, name: string, more: Partial<Server> = {}): Server => ({
  id, name, country: 'nl', city: '', flag_emoji: '', protocol: 'vless_reality', is_premium: false,
  current_users: 10, max_users: 100, load_percent: 10, ...more,
});

const AMS = row(1, 'Amsterdam #1', { city: 'Amsterdam', load_percent: 40 });
const FRA = row(2, 'Frankfurt', { country: 'de', city: 'Frankfurt am Main', load_percent: 57 });
const HEL = row(4, 'Helsinki', { country: 'fi', load_percent: 0 });
const PAR = row(5, 'Paris', { country: 'FR', city: 'Paris', is_premium: true, current_users: 300, max_users: 300, load_percent: 100 });
const ALM = row(8, 'Almaty', { country: 'kz', city: 'Алматы', is_premium: true, load_percent: 49 });
const LIST = [AMS, FRA, HEL, PAR, ALM];

const ok = (ms: number): Latency => ({ state: 'ok', ms });
const FAILED: Latency = { state: 'failed' };
const MEASURING: Latency = { state: 'measuring' };

describe('search over name, city and country', () => {
  it.each([
    ['', [1, 2, 4, 5, 8]],
    ['   ', [1, 2, 4, 5, 8]],
    ['frank', [2]],
    ['AMSTERDAM', [1]],
    ['main', [2]], // the city
    ['de', [2]], // the code (and "Amsterdam" has no "de")
    ['германия', [2]], // Russian country names, any case
    ['Нидерланды', [1]],
    ['голландия', [1]], // a second name
    ['фин', [4]],
    ['франция', [5]], // an upper-cased code
    ['алматы', [8]],
    ['казахстан алм', [8]], // every word must match somewhere
    ['казахстан paris', []],
    ['tokyo', []],
  ])('"%s" finds %j', (query, ids) => {
    expect(LIST.filter((s) => matchesSearch(s, query)).map((s) => s.id)).toEqual(ids);
  });

  it('"ё" and "е" are the same letter', () => {
    expect(matchesSearch(row(9, 'Сервер', { city: 'Королёв', country: 'ru' }), 'королев')).toBe(true);
  });
});

describe('orders, favourites first', () => {
  const latencies: Record<string, Latency> = { 1: ok(80), 2: ok(35), 4: FAILED, 5: ok(35), 8: MEASURING };
  it.each<[SortKey, string[], number[]]>([
    ['name', [], [8, 1, 2, 4, 5]],
    ['load', [], [4, 1, 8, 2, 5]],
    // Measured first, fastest first (a tie by name), then the rest by name.
    ['latency', [], [2, 5, 1, 8, 4]],
    ['latency', ['4', '1'], [1, 4, 2, 5, 8]],
    ['name', ['5'], [5, 8, 1, 2, 4]],
    ['load', ['5', '8'], [8, 5, 4, 1, 2]],
    ['name', ['unknown'], [8, 1, 2, 4, 5]],
  ])('%s with favourites %j', (key, favourites, ids) => {
    expect(sortServers(LIST, key, latencies, new Set(favourites)).map((s) => s.id)).toEqual(ids);
  });

  it('leaves the given list as it was', () => {
    const list = [FRA, AMS];
    sortServers(list, 'name', {}, new Set());
    expect(list).toEqual([FRA, AMS]);
  });
});

describe('"Быстрый выбор"', () => {
  it.each<[string, Record<string, Latency>, boolean, number | null]>([
    ['nothing measured yet', { 1: MEASURING, 2: MEASURING }, true, null],
    ['every server failed', { 1: FAILED, 2: FAILED, 4: FAILED }, true, null],
    ['the fastest answer', { 1: ok(80), 2: ok(35), 4: ok(120) }, false, 2],
    ['a failed one is never picked', { 1: ok(80), 2: FAILED }, false, 1],
    ['premium without a subscription is left out', { 1: ok(80), 8: ok(10) }, false, 1],
    ['premium with a subscription is picked', { 1: ok(80), 8: ok(10) }, true, 8],
    ['a full server is left out, with a subscription too', { 1: ok(80), 5: ok(5) }, true, 1],
    ['a tie goes to the less loaded', { 1: ok(35), 2: ok(35), 4: ok(35) }, false, 4],
    ['only premium answered, without a subscription', { 8: ok(10), 5: ok(5) }, false, null],
  ])('%s', (_case, latencies, subscribed, id) => {
    expect(quickChoice(LIST, latencies, subscribed)?.id ?? null).toBe(id);
  });

  it.each([
    [{ current_users: 300, max_users: 300, load_percent: 99 }, true],
    [{ current_users: 301, max_users: 300, load_percent: 99 }, true],
    [{ current_users: 5, max_users: 300, load_percent: 100 }, true],
    [{ current_users: 299, max_users: 300, load_percent: 99 }, false],
    [{ current_users: 0, max_users: 0, load_percent: 0 }, false], // no figure: not known to be full
  ])('full: %j is %s', (figures, full) => {
    expect(isFull(row(1, 'x', figures))).toBe(full);
  });

  const NOW = Date.parse('2026-06-01T00:00:00Z');
  const plan = { id: 1, name: 'Месяц', max_devices: 3, daily_traffic_limit_gb: null };
  it.each([
    [null, false],
    [{ expires_at: '2026-07-01T00:00:00Z', plan }, true],
    [{ expires_at: '2026-07-01T00:00:00Z', is_active: true, plan }, true],
    [{ expires_at: '2026-07-01T00:00:00Z', is_active: false, plan }, false],
    [{ expires_at: '2026-05-31T23:59:59Z', plan }, false],
    [{ expires_at: 'soon', plan }, false],
  ])('subscription %j runs: %s', (subscription, active) => {
    expect(subscriptionActive(subscription, NOW)).toBe(active);
  });
});

describe('the server address and port of a configuration, as the core finds the address', () => {
  const vnext = (entry: unknown) => ({ outbounds: [{ settings: { vnext: [entry] } }] });
  const servers = (entry: unknown) => ({ outbounds: [{ settings: { servers: [entry] } }] });
  it.each<[string, unknown, { host: string; port: number } | null]>([
    ['VLESS', vnext({ address: '127.0.0.10', port: 18443 }), { host: '127.0.0.10', port: 18443 }],
    ['Shadowsocks', servers({ address: 'ss.example.test', port: 8388 }), { host: 'ss.example.test', port: 8388 }],
    ['vnext decides over servers',
      { outbounds: [{ settings: { vnext: [{ address: 'a', port: 1 }], servers: [{ address: 'b', port: 2 }] } }] },
      { host: 'a', port: 1 }],
    ['vnext without an address: servers', { outbounds: [{ settings: { vnext: [{ port: 1 }], servers: [{ address: 'b', port: 2 }] } }] },
      { host: 'b', port: 2 }],
    ['an address that is not a text', vnext({ address: 7, port: 1 }), null],
    ['a null address decides and is unusable', { outbounds: [{ settings: { vnext: [{ address: null }], servers: [{ address: 'b', port: 2 }] } }] }, null],
    ['only the first outbound counts', { outbounds: [{ protocol: 'freedom' }, { settings: { vnext: [{ address: 'a', port: 1 }] } }] }, null],
    ['port as a text', vnext({ address: 'a', port: '443' }), null],
    ['port 0', vnext({ address: 'a', port: 0 }), null],
    ['port 65536', vnext({ address: 'a', port: 65536 }), null],
    ['port 443.5', vnext({ address: 'a', port: 443.5 }), null],
    ['no port', vnext({ address: 'a' }), null],
    ['an empty address', vnext({ address: '', port: 1 }), null],
    ['no outbounds', { inbounds: [] }, null],
    ['not a configuration', 'text', null],
    ['nothing', null, null],
  ])('%s', (_case, config, endpoint) => {
    expect(endpointOf(config)).toEqual(endpoint);
  });
});
