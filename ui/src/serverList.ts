// The server list's rules, free of the screen: what a row's latency reads, the search, the
// orders, favourites first, which servers an account may use and the quick choice.
import type { Server, Subscription } from './model';

/** One server's latency as the list knows it: being measured, failed, or the milliseconds. */
export type Latency = { state: 'measuring' } | { state: 'failed' } | { state: 'ok'; ms: number };

export type SortKey = 'latency' | 'load' | 'name';

/** The service's country codes with their Russian names, for the search. */
export const COUNTRY_NAMES_RU: Readonly<Record<string, string>> = {
  at: 'Австрия',
  be: 'Бельгия',
  bg: 'Болгария',
  ca: 'Канада',
  ch: 'Швейцария',
  cz: 'Чехия',
  de: 'Германия',
  dk: 'Дания',
  ee: 'Эстония',
  es: 'Испания',
  fi: 'Финляндия',
  fr: 'Франция',
  gb: 'Великобритания',
  ge: 'Грузия',
  hk: 'Гонконг',
  it: 'Италия',
  jp: 'Япония',
  kz: 'Казахстан',
  lt: 'Литва',
  lv: 'Латвия',
  md: 'Молдова',
  nl: 'Нидерланды',
  no: 'Норвегия',
  pl: 'Польша',
  pt: 'Португалия',
  ro: 'Румыния',
  rs: 'Сербия',
  ru: 'Россия',
  se: 'Швеция',
  sg: 'Сингапур',
  tr: 'Турция',
  ua: 'Украина',
  us: 'США',
  am: 'Армения',
  ae: 'ОАЭ',
};

/** Other names people type for a country. */
const COUNTRY_ALIASES_RU: Readonly<Record<string, readonly string[]>> = {
  nl: ['Голландия'],
  gb: ['Англия', 'Британия'],
  us: ['Америка'],
};

/** Lower case, "ё" as "е", blanks folded: the form texts are compared in. */
function fold(text: string): string {
  return text.toLocaleLowerCase('ru-RU').replace(/ё/g, 'е').replace(/\s+/g, ' ').trim();
}

/** The texts a server is found by: name, city, country code and the country's Russian names. */
function searchTexts(server: Server): string[] {
  const code = server.country.toLowerCase();
  const names = [COUNTRY_NAMES_RU[code], ...(COUNTRY_ALIASES_RU[code] ?? [])].filter(Boolean) as string[];
  return [server.name, server.city, server.country, ...names].map(fold);
}

/**
 * True when every word of `query` is part of the server's name, city or country (its code
 * or Russian name), in any case; an empty query matches all.
 */
export function matchesSearch(server: Server, query: string): boolean {
  const words = fold(query).split(' ').filter(Boolean);
  if (words.length === 0) return true;
  const texts = searchTexts(server);
  return words.every((word) => texts.some((text) => text.includes(word)));
}

const byName = (a: Server, b: Server) => a.name.localeCompare(b.name, 'ru') || String(a.id).localeCompare(String(b.id));

function latencyRank(latency: Latency | undefined): number {
  return latency?.state === 'ok' ? latency.ms : Number.POSITIVE_INFINITY;
}

/**
 * The list in `key`'s order, favourites first: by latency (measured ones fastest first,
 * then the rest by name), by load (least loaded first), by name. Ties go by name.
 */
export function sortServers(
  servers: readonly Server[],
  key: SortKey,
  latencies: Readonly<Record<string, Latency>>,
  favourites: ReadonlySet<string>,
): Server[] {
  const order = (a: Server, b: Server): number => {
    if (key === 'latency') {
      const d = latencyRank(latencies[String(a.id)]) - latencyRank(latencies[String(b.id)]);
      if (d !== 0 && !Number.isNaN(d)) return d;
    } else if (key === 'load') {
      const d = a.load_percent - b.load_percent;
      if (d !== 0) return d;
    }
    return byName(a, b);
  };
  const starred = (s: Server) => (favourites.has(String(s.id)) ? 0 : 1);
  return [...servers].sort((a, b) => starred(a) - starred(b) || order(a, b));
}

/** True while the subscription runs: the service says so and its end lies ahead. */
export function subscriptionActive(subscription: Subscription | null, now: number = Date.now()): boolean {
  if (!subscription || subscription.is_active === false) return false;
  const end = Date.parse(subscription.expires_at);
  return Number.isFinite(end) && end > now;
}

/** A premium server and no running subscription: the account may not use it. */
export function isLocked(server: Server, subscribed: boolean): boolean {
  return server.is_premium && !subscribed;
}

/** Every place taken (by the users' count, or the service's load figure). */
export function isFull(server: Server): boolean {
  return (server.max_users > 0 && server.current_users >= server.max_users) || server.load_percent >= 100;
}

/**
 * "Быстрый выбор": of the servers the account may use and that are not full, the one that
 * answered fastest; ties go to the less loaded, then by name. Null when none answered.
 */
export function quickChoice(
  servers: readonly Server[],
  latencies: Readonly<Record<string, Latency>>,
  subscribed: boolean,
): Server | null {
  let best: { server: Server; ms: number } | null = null;
  for (const server of servers) {
    const latency = latencies[String(server.id)];
    if (latency?.state !== 'ok' || isLocked(server, subscribed) || isFull(server)) continue;
    const better =
      !best ||
      latency.ms < best.ms ||
      (latency.ms === best.ms &&
        (server.load_percent < best.server.load_percent ||
          (server.load_percent === best.server.load_percent && byName(server, best.server) < 0)));
    if (better) best = { server, ms: latency.ms };
  }
  return best?.server ?? null;
}

/** Where the engine's first outbound connects: the configuration's server address and port. */
export interface Endpoint {
  host: string;
  port: number;
}

function at(value: unknown, ...path: Array<string | number>): unknown {
  let here = value;
  for (const step of path) {
    if (here === null || typeof here !== 'object') return undefined;
    here = (here as Record<string | number, unknown>)[step];
  }
  return here;
}

/**
 * The server's address and port in an engine configuration, found as the core finds the
 * address: "outbounds[0].settings.vnext[0].address", else "outbounds[0].settings.servers[0]
 * .address"; the first of the two that is there decides and must be a text. The port is the
 * one beside it, a whole number from 1 to 65535. Null when either is missing or unusable.
 */
export function endpointOf(config: unknown): Endpoint | null {
  const settings = at(config, 'outbounds', 0, 'settings');
  const entry = at(settings, 'vnext', 0, 'address') !== undefined ? at(settings, 'vnext', 0) : at(settings, 'servers', 0);
  const host = at(entry, 'address');
  const port = at(entry, 'port');
  if (typeof host !== 'string' || host === '') return null;
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 1 || port > 65535) return null;
  return { host, port };
}
