// Plans and promo codes of the local account service.

export const PLANS = Object.freeze([
  { id: 1, name: 'Пробный', price_rub: 0, max_devices: 1, duration_days: 3,
    daily_traffic_limit_gb: 1 },
  { id: 2, name: 'Базовый', price_rub: 149, max_devices: 2, duration_days: 30,
    daily_traffic_limit_gb: 15 },
  { id: 3, name: 'Стандарт', price_rub: 299, max_devices: 5, duration_days: 30,
    daily_traffic_limit_gb: 0 },
  { id: 4, name: 'Семейный', price_rub: 499, max_devices: 10, duration_days: 30,
    daily_traffic_limit_gb: null },
  { id: 5, name: 'Годовой', price_rub: 2490, max_devices: 5, duration_days: 365,
    daily_traffic_limit_gb: 0 },
].map(Object.freeze));

export const DEMO_PLAN_ID = 2;
export const DEMO_DAYS_LEFT = 23;

export function findPlan(id) {
  return PLANS.find((p) => p.id === id) ?? null;
}

// The plan record inside a subscription.
export function planSummary(plan) {
  const { id, name, max_devices, daily_traffic_limit_gb, price_rub, duration_days } = plan;
  return { id, name, max_devices, daily_traffic_limit_gb, price_rub, duration_days };
}

// Promo codes. `days` extend the running subscription (or start one on `plan_id` when there is
// none); each code works once per account. `expired` codes are known but no longer valid.
// The code "CRASH" stands for a fault inside the promo back end: the service answers with an
// HTML error page instead of JSON.
export const PROMO_CODES = Object.freeze({
  TAVRISOL7: { days: 7, plan_id: 2 },
  WELCOME30: { days: 30, plan_id: 3 },
  SUMMER2025: { expired: true },
});
export const PROMO_CRASH_CODE = 'CRASH';
