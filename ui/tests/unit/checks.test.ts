import { describe, expect, it } from 'vitest';
import { readPlans, readSubscription, readUser } from '../../src/store/checks';

describe('service answers checked as they enter the store', () => {
  const PLAN = { id: 3, name: 'Стандарт', max_devices: 5, daily_traffic_limit_gb: 0 };

  it.each([
    ['none', null, null],
    ['a record without a plan', { expires_at: '2030-01-01T00:00:00Z' }, null],
    ['a plan without an id', { expires_at: '2030-01-01T00:00:00Z', plan: { name: 'x' } }, null],
    ['an end date that is not a text', { expires_at: 5, plan: PLAN }, null],
    ['a running one', { expires_at: '2030-01-01T00:00:00Z', is_active: true, plan: PLAN },
      { expires_at: '2030-01-01T00:00:00Z', is_active: true, plan: PLAN }],
    ['a limit given as text, a name as an object', { expires_at: 'x', plan: { id: 1, name: {}, max_devices: '2', daily_traffic_limit_gb: '15' } },
      { expires_at: 'x', plan: { id: 1, name: '', max_devices: 2, daily_traffic_limit_gb: 15 } }],
  ])('subscription: %s', (_name, answer, expected) => {
    expect(readSubscription(answer)).toEqual(expected);
  });

  it('plans: not a list is null; records without id or name are dropped', () => {
    expect(readPlans({ detail: 'x' })).toBeNull();
    expect(readPlans([{ id: 1, name: 'A', price_rub: 149, max_devices: 2, duration_days: 30 }, { id: 2 }, 7])).toEqual([
      { id: 1, name: 'A', price_rub: 149, max_devices: 2, duration_days: 30, daily_traffic_limit_gb: null },
    ]);
  });

  it('user: a record needs a user name', () => {
    expect(readUser({ email: 'a@b' })).toBeNull();
    expect(readUser({ username: 'demo', email: 'a@b', sub_token: 5 })).toEqual({ username: 'demo', email: 'a@b', sub_token: '' });
  });
});
