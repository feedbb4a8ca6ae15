// Answers of the account service are checked here, as they enter the store: a
// record of the wrong shape is dropped or repaired rather than reaching a screen
// that would fail on it.
import type { Plan, Server, Subscription, User } from '../model';

type Fields = Record<string, unknown>;

function isRecord(value: unknown): value is Fields {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isId(value: unknown): value is string | number {
  return (typeof value === 'string' && value !== '') || (typeof value === 'number' && Number.isFinite(value));
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** A finite number, also from a numeric text ("15"); null otherwise. */
function numberOf(value: unknown): number | null {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof n === 'number' && Number.isFinite(n) ? n : null;
}

function count(value: unknown): number {
  return numberOf(value) ?? 0;
}

function limit(value: unknown): number | null {
  return numberOf(value);
}

/** A server record, or null when it lacks an id or a name. */
export function readServer(value: unknown): Server | null {
  if (!isRecord(value) || !isId(value.id) || typeof value.name !== 'string') return null;
  return {
    id: value.id,
    name: value.name,
    country: text(value.country),
    city: text(value.city),
    flag_emoji: text(value.flag_emoji),
    protocol: text(value.protocol),
    is_premium: value.is_premium === true,
    current_users: count(value.current_users),
    max_users: count(value.max_users),
    load_percent: Math.min(100, Math.max(0, count(value.load_percent))),
  };
}

/** The usable servers of a list answer; null when the answer is not a list at all. */
export function readServers(value: unknown): Server[] | null {
  if (!Array.isArray(value)) return null;
  return value.map(readServer).filter((s): s is Server => s !== null);
}

export function readUser(value: unknown): User | null {
  if (!isRecord(value) || typeof value.username !== 'string') return null;
  return { username: value.username, email: text(value.email), sub_token: text(value.sub_token) };
}

export function readPlan(value: unknown): Plan | null {
  if (!isRecord(value) || !isId(value.id) || typeof value.name !== 'string') return null;
  return {
    id: value.id,
    name: value.name,
    price_rub: count(value.price_rub),
    max_devices: count(value.max_devices),
    duration_days: count(value.duration_days),
    daily_traffic_limit_gb: limit(value.daily_traffic_limit_gb),
  };
}

export function readPlans(value: unknown): Plan[] | null {
  if (!Array.isArray(value)) return null;
  return value.map(readPlan).filter((p): p is Plan => p !== null);
}

/** The current subscription; null for none and for an answer without a plan or an end date. */
export function readSubscription(value: unknown): Subscription | null {
  if (!isRecord(value) || typeof value.expires_at !== 'string' || !isRecord(value.plan)) return null;
  const plan = value.plan;
  if (!isId(plan.id)) return null;
  const subscription: Subscription = {
    expires_at: value.expires_at,
    plan: {
      id: plan.id,
      name: text(plan.name),
      max_devices: count(plan.max_devices),
      daily_traffic_limit_gb: limit(plan.daily_traffic_limit_gb),
    },
  };
  if (typeof value.is_active === 'boolean') subscription.is_active = value.is_active;
  return subscription;
}
