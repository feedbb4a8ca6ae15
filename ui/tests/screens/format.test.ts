import { describe, expect, it } from 'vitest';
import {
  DAYS,
  DEVICES,
  countOf,
  daysLeft,
  pricePeriod,
  formatBytes,
  formatElapsed,
  formatExpiry,
  formatSpeed,
  groupByCountry,
  hasLimit,
  loadColor,
  protocolBadge,
  protocolLabel,
  routerConfigFileName,
  serverLocation,
} from '../../src/format';

describe('formatBytes / formatSpeed', () => {
  it.each([
    [0, '0 B'],
    [0.5, '0.5 B'], // a rate between 0 and 1 stays in bytes
    [1, '1.0 B'],
    [512, '512.0 B'],
    [1023, '1023.0 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1_000_000 + 0.37 * 5_000_000, '2.7 MB'], // fractional simulated rate
    [1024 ** 3, '1.0 GB'],
    [1024 ** 4, '1024.0 GB'], // nothing above GB
    [5 * 1024 ** 5, '5242880.0 GB'],
  ])('formatBytes(%s) = %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    [0, '0 B/s'],
    [0.25, '0.3 B/s'],
    [1536, '1.5 KB/s'],
    [3 * 1024 * 1024, '3.0 MB/s'],
  ])('formatSpeed(%s) = %s', (n, text) => {
    expect(formatSpeed(n)).toBe(text);
  });

  it('keeps a negative count in bytes', () => {
    expect(formatBytes(-5)).toBe('-5.0 B');
  });
});

describe('formatElapsed', () => {
  const now = Date.parse('2025-03-07T12:00:00.000Z');
  it.each([
    [null, ''],
    ['', ''],
    ['not a date', ''],
    ['2025-03-07T12:00:00.000Z', '00:00:00'],
    ['2025-03-07T11:59:59.001Z', '00:00:00'], // under a second
    ['2025-03-07T11:59:59.000Z', '00:00:01'],
    ['2025-03-07T11:58:55.500Z', '00:01:04'],
    ['2025-03-07T09:05:03.042Z', '02:54:56'], // the core's 24-character form
    ['2025-03-07T02:00:00.000Z', '10:00:00'],
    ['2025-03-03T07:59:55.000Z', '100:00:05'], // 100 hours and 5 seconds
    ['2025-03-07T12:00:05.000Z', '00:00:00'], // a start in the future never reads negative
  ])('since %s reads %s', (since, text) => {
    expect(formatElapsed(since, now)).toBe(text);
  });
});

describe('formatExpiry', () => {
  it.each([
    [new Date(2026, 11, 15, 12, 0).toISOString(), '15 декабря 2026 г.'],
    [new Date(2026, 0, 1, 0, 30).toISOString(), '1 января 2026 г.'], // the local calendar day
    [new Date(2025, 4, 31, 23, 59).toISOString(), '31 мая 2025 г.'],
  ])('%s reads %s', (iso, text) => {
    expect(formatExpiry(iso)).toBe(text);
  });
});

describe('daysLeft', () => {
  const now = Date.parse('2025-03-07T12:00:00.000Z');
  const hours = (h: number) => new Date(now + h * 3_600_000).toISOString();
  it.each([
    [hours(36), 2],
    [hours(24), 1],
    [hours(24.001), 2],
    [hours(0.01), 1],
    [hours(30 * 24), 30],
    [hours(0), 0],
    [hours(-0.5), 0], // ended half an hour ago
    [hours(-72), 0],
    ['garbage', 0],
  ])('until %s: %s days', (iso, days) => {
    expect(daysLeft(iso, now)).toBe(days);
  });
});

describe('loadColor', () => {
  it.each([
    [0, 'var(--green)'],
    [49, 'var(--green)'],
    [49.9, 'var(--green)'],
    [50, 'var(--orange)'],
    [79, 'var(--orange)'],
    [80, 'var(--red)'],
    [100, 'var(--red)'],
  ])('%s%% is %s', (load, colour) => {
    expect(loadColor(load)).toBe(colour);
  });
});

describe('groupByCountry', () => {
  const s = (id: number, country: string) => ({ id, country });
  it.each([
    ['empty', [], []],
    ['one country', [s(1, 'nl'), s(2, 'nl')], [[1, 2]]],
    ['NL, FR, NL', [s(1, 'nl'), s(2, 'fr'), s(3, 'nl')], [[1, 3], [2]]],
    [
      'first-seen order, list order inside',
      [s(5, 'de'), s(4, 'us'), s(3, 'de'), s(2, 'fi'), s(1, 'us')],
      [[5, 3], [4, 1], [2]],
    ],
    ['case-sensitive codes stay apart', [s(1, 'nl'), s(2, 'NL')], [[1], [2]]],
  ])('%s', (_name, list, ids) => {
    expect(groupByCountry(list).map((g) => g.map((x) => x.id))).toEqual(ids);
  });
});

describe('server text', () => {
  it.each([
    [{ city: 'Amsterdam', country: 'nl' }, 'Amsterdam, NL'],
    [{ city: '', country: 'fr' }, 'FR'],
    [{ city: null, country: 'de' }, 'DE'],
  ])('location of %j is %s', (server, text) => {
    expect(serverLocation(server)).toBe(text);
  });

  it.each([
    ['vless_reality', 'vless reality'],
    ['vless_ws_tls', 'vless ws_tls'], // only the first underscore
    ['shadowsocks', 'shadowsocks'],
  ])('protocol %s reads %s', (protocol, text) => {
    expect(protocolLabel(protocol)).toBe(text);
  });

  it.each([
    ['vless_reality', 'VLESS', 'protocol-badge protocol-vless', 'shield'],
    ['shadowsocks', 'SS', 'protocol-badge protocol-ss', 'zap'],
    ['vless_ws', 'WS', 'protocol-badge protocol-vless', 'globe'],
    ['trojan', 'trojan', 'protocol-badge', 'shield'],
  ])('badge for %s', (protocol, label, className, icon) => {
    expect(protocolBadge(protocol)).toEqual({ label, className, icon });
  });
});

describe('small helpers', () => {
  it.each([
    ['10.0.0.1', 'tavrisol-10-0-0-1.conf'],
    ['127.0.0.2', 'tavrisol-127-0-0-2.conf'],
  ])('router file name for %s', (address, name) => {
    expect(routerConfigFileName(address)).toBe(name);
  });

  it.each([
    [null, false],
    [undefined, false],
    ['', false],
    [0, false],
    ['0', false],
    [5, true],
    [0.5, true],
  ])('hasLimit(%j) = %s', (value, expected) => {
    expect(hasLimit(value as number | null)).toBe(expected);
  });
});

describe('Russian plural forms and price periods', () => {
  it.each([
    [1, '1 устройство', '1 день'], [2, '2 устройства', '2 дня'], [4, '4 устройства', '4 дня'],
    [5, '5 устройств', '5 дней'], [11, '11 устройств', '11 дней'], [21, '21 устройство', '21 день'],
    [22, '22 устройства', '22 дня'], [0, '0 устройств', '0 дней'], [365, '365 дней', '365 дней'],
  ])('%i: %s, %s', (n, devices, days) => {
    if (n !== 365) expect(countOf(n, DEVICES)).toBe(devices);
    expect(countOf(n, DAYS)).toBe(days);
  });

  it.each([
    [30, '/мес'], [31, '/мес'], [28, '/мес'], [365, '/год'], [366, '/год'], [3, '/3 дня'], [7, '/7 дней'], [90, '/90 дней'],
  ])('a %i-day plan is priced %s', (days, period) => {
    expect(pricePeriod(days)).toBe(period);
  });
});
