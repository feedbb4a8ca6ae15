// Text forms and small pure helpers shared by the screens.
import { countOf as countIn, LOCALES, t, useLanguage } from './i18n';

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

/** A byte count (possibly fractional) as "1.5 KB": one decimal, units up to GB. */
export function formatBytes(n: number): string {
  if (n === 0) return '0 B';
  let index = Math.floor(Math.log(n) / Math.log(1024));
  // Negative or non-numeric input gives NaN here; show it in bytes rather than "NaN".
  if (!Number.isFinite(index)) index = 0;
  index = Math.min(Math.max(index, 0), BYTE_UNITS.length - 1);
  return `${(n / Math.pow(1024, index)).toFixed(1)} ${BYTE_UNITS[index]}`;
}

/** A byte rate as "1.5 KB/s". */
export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

function twoDigits(value: number): string {
  return value < 10 ? `0${value}` : String(value);
}

/**
 * The time since `connectedSince` (an ISO 8601 date-time text) as "HH:MM:SS";
 * hours may run past 99. Empty or unreadable input gives an empty text.
 */
export function formatElapsed(connectedSince: string | null | undefined, now: number = Date.now()): string {
  if (!connectedSince) return '';
  const start = Date.parse(connectedSince);
  if (Number.isNaN(start)) return '';
  // A start slightly in the future (clock adjustments) reads as zero rather than negative.
  const ms = Math.max(0, now - start);
  const hours = Math.floor(ms / 3_600_000);
  const minutes = Math.floor((ms % 3_600_000) / 60_000);
  const seconds = Math.floor((ms % 60_000) / 1000);
  return [hours, minutes, seconds].map(twoDigits).join(':');
}

/** The expiry's local calendar date as a long date of the language shown, e.g. "15 декабря 2026 г.". */
export function formatExpiry(expiresAt: string): string {
  const date = new Date(expiresAt);
  if (Number.isNaN(date.getTime())) return '';
  const locale = LOCALES[useLanguage.getState().language];
  return date.toLocaleDateString(locale, { day: 'numeric', month: 'long', year: 'numeric' });
}

const DAY_MS = 86_400_000;

/** Whole days from now until `expiresAt`, rounded up; never below 0. */
export function daysLeft(expiresAt: string, now: number = Date.now()): number {
  const end = Date.parse(expiresAt);
  if (Number.isNaN(end)) return 0;
  const days = Math.ceil((end - now) / DAY_MS);
  return days > 0 ? days : 0;
}

/** The colour of a server's load bar. */
export function loadColor(loadPercent: number): string {
  if (loadPercent < 50) return 'var(--green)';
  if (loadPercent < 80) return 'var(--orange)';
  return 'var(--red)';
}

/**
 * Servers grouped by country: groups in the order each country first occurs,
 * servers inside a group in list order.
 */
export function groupByCountry<T extends { country: string }>(servers: readonly T[]): T[][] {
  const groups = new Map<string, T[]>();
  for (const server of servers) {
    const group = groups.get(server.country);
    if (group) group.push(server);
    else groups.set(server.country, [server]);
  }
  return [...groups.values()];
}

/** "City, COUNTRY" or just "COUNTRY" when the city is empty. */
export function serverLocation(server: { city?: string | null; country: string }): string {
  const city = server.city ? `${server.city}, ` : '';
  return `${city}${String(server.country).toUpperCase()}`;
}

/** The protocol word for reading: the first underscore becomes a blank. */
export function protocolLabel(protocol: string): string {
  return String(protocol).replace('_', ' ');
}

export type ProtocolIcon = 'shield' | 'zap' | 'globe';

export interface ProtocolBadgeInfo {
  label: string;
  className: string;
  icon: ProtocolIcon;
}

/** The badge shown for a server's protocol. */
export function protocolBadge(protocol: string): ProtocolBadgeInfo {
  switch (protocol) {
    case 'vless_reality':
      return { label: 'VLESS', className: 'protocol-badge protocol-vless', icon: 'shield' };
    case 'shadowsocks':
      return { label: 'SS', className: 'protocol-badge protocol-ss', icon: 'zap' };
    case 'vless_ws':
      return { label: 'WS', className: 'protocol-badge protocol-vless', icon: 'globe' };
    default:
      return { label: String(protocol), className: 'protocol-badge', icon: 'shield' };
  }
}

/** The file name a router configuration is saved under: "tavrisol-a-b-c-d.conf". */
export function routerConfigFileName(address: string): string {
  return `tavrisol-${address.split('.').join('-')}.conf`;
}

/** True when a number-like value is present and not zero (an empty limit means unlimited). */
export function hasLimit(value: number | string | null | undefined): boolean {
  return value !== null && value !== undefined && value !== '' && Number(value) !== 0;
}

/** The catalogue's word forms of a counted thing (see `countOf`). */
export type WordForms = 'plural.devices' | 'plural.days' | 'plural.servers';

export const DEVICES: WordForms = 'plural.devices';
export const DAYS: WordForms = 'plural.days';
export const SERVERS: WordForms = 'plural.servers';

/** "1 устройство", "2 устройства", "5 устройств": the count with the word in its form. */
export function countOf(n: number, forms: WordForms): string {
  return countIn(n, forms);
}

/** What a plan's price pays for: "/мес" for a month, "/год" for a year, else "/3 дня". */
export function pricePeriod(durationDays: number): string {
  if (durationDays >= 28 && durationDays <= 31) return t('period.month');
  if (durationDays === 365 || durationDays === 366) return t('period.year');
  return `/${countOf(durationDays, DAYS)}`;
}
