import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { ChangeEvent, KeyboardEvent } from 'react';
import { Check, Clock, Crown, Monitor, Ticket } from 'lucide-react';
import { DAYS, DEVICES, countOf, daysLeft, formatExpiry, hasLimit, pricePeriod } from '../format';
import { useAppStore } from '../store';
import type { PaymentMethod, Plan, Subscription } from '../model';
import './SubscriptionPage.css';
import { t, useT } from '../i18n';

interface PromoResult {
  message: string;
  ok: boolean;
}

/** The message of a failure, or `fallback` when it carries none. */
function failureText(err: unknown, fallback: string): string {
  const message = err instanceof Error ? err.message : undefined;
  return message ? message : fallback;
}

/** True while the subscription runs: the service says so and its end lies ahead. */
export function isRunning(subscription: Subscription): boolean {
  return subscription.is_active !== false && daysLeft(subscription.expires_at) > 0;
}

function CurrentPlanCard({ subscription }: { subscription: Subscription }) {
  const plan = subscription.plan;
  const running = isRunning(subscription);
  const tr = useT();
  return (
    <div className={running ? 'plan-card current subscription-current' : 'plan-card subscription-current expired'}>
      <div className="subscription-current-head">
        <div className="subscription-current-name">
          <Crown size={18} color={running ? 'var(--green)' : 'var(--text-muted)'} aria-hidden="true" />
          <span className="plan-name">{plan?.name}</span>
        </div>
        {running ? (
          <span className="badge badge-green">{tr('sub.active')}</span>
        ) : (
          <span className="badge badge-red">{tr('sub.expired')}</span>
        )}
      </div>
      <div className="subscription-current-facts">
        <div className="subscription-fact">
          <Clock size={14} aria-hidden="true" />
          {running ? (
            <>
              <span>{tr('sub.until', { date: formatExpiry(subscription.expires_at) })}</span>
              <span className="subscription-days">{tr('sub.daysShort', { n: daysLeft(subscription.expires_at) })}</span>
            </>
          ) : (
            <span>{tr('sub.ended', { date: formatExpiry(subscription.expires_at) })}</span>
          )}
        </div>
        <div className="subscription-fact">
          <Monitor size={14} aria-hidden="true" />
          <span>{countOf(plan?.max_devices ?? 0, DEVICES)}</span>
        </div>
      </div>
      {hasLimit(plan?.daily_traffic_limit_gb) && (
        <div className="subscription-limit">{tr('sub.limit', { gb: plan.daily_traffic_limit_gb ?? '' })}</div>
      )}
    </div>
  );
}

function PromoCard() {
  const redeemPromo = useAppStore((s) => s.redeemPromo);
  const refreshSubscription = useAppStore((s) => s.refreshSubscription);
  const [code, setCode] = useState('');
  const [redeeming, setRedeeming] = useState(false);
  const [result, setResult] = useState<PromoResult | null>(null);
  const input = useRef<HTMLInputElement>(null);
  // Where the caret stood after the last keystroke: upper-casing replaces the field's value,
  // which would otherwise throw the caret to the end when typing mid-code.
  const caret = useRef<[number, number] | null>(null);
  const tr = useT();

  useLayoutEffect(() => {
    const el = input.current;
    if (el && caret.current && document.activeElement === el) el.setSelectionRange(...caret.current);
    caret.current = null;
  }, [code]);

  const trimmed = code.trim();

  const onChange = (e: ChangeEvent<HTMLInputElement>) => {
    const el = e.target;
    if (el.selectionStart !== null && el.selectionEnd !== null) caret.current = [el.selectionStart, el.selectionEnd];
    setCode(el.value.toUpperCase());
  };

  const redeem = async () => {
    if (!trimmed || redeeming) return;
    setRedeeming(true);
    setResult(null);
    try {
      const message = await redeemPromo(trimmed);
      setResult({ message, ok: true });
      setCode('');
      await refreshSubscription();
    } catch (err) {
      setResult({ message: failureText(err, t('sub.badPromo')), ok: false });
    } finally {
      setRedeeming(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') void redeem();
  };

  return (
    <div className="plan-card promo-card">
      <div className="plan-name promo-title">
        <Ticket size={18} color="var(--accent)" aria-hidden="true" />
        {tr('sub.promo')}
      </div>
      <div className="promo-row">
        <input
          className="promo-input"
          type="text"
          aria-label={tr('sub.promo')}
          value={code}
          placeholder={tr('sub.promoPlaceholder')}
          spellCheck={false}
          autoComplete="off"
          ref={input}
          onChange={onChange}
          onKeyDown={onKeyDown}
        />
        <button
          type="button"
          className="btn btn-primary promo-btn"
          disabled={redeeming || !trimmed}
          onClick={() => void redeem()}
        >
          {redeeming ? '...' : tr('sub.redeem')}
        </button>
      </div>
      {result &&
        (result.ok ? (
          <div className="promo-result success">
            <Check size={14} aria-hidden="true" />
            {result.message}
          </div>
        ) : (
          <div className="promo-result failure">{result.message}</div>
        ))}
    </div>
  );
}

/**
 * Asks before a plan change that would end a running subscription early: a new
 * plan replaces the current one, and its remaining days are lost.
 */
function confirmPlanChange(plan: Plan): boolean {
  const subscription = useAppStore.getState().subscription;
  if (!subscription || !isRunning(subscription) || subscription.plan.id === plan.id) return true;
  const left = countOf(daysLeft(subscription.expires_at), DAYS);
  return window.confirm(t('sub.confirmChange', { current: subscription.plan.name, left, next: plan.name }));
}

async function pay(plan: Plan, method: PaymentMethod): Promise<void> {
  if (!confirmPlanChange(plan)) return;
  try {
    await useAppStore.getState().payForPlan(plan.id, method);
  } catch (err) {
    window.alert(failureText(err, t('sub.payFailed')));
  }
}

function PlanCard({ plan, current }: { plan: Plan; current: boolean }) {
  // One payment at a time: a second click while the first is out sends nothing.
  const [paying, setPaying] = useState<PaymentMethod | null>(null);
  const tr = useT();
  const start = (method: PaymentMethod) => {
    if (paying) return;
    setPaying(method);
    void pay(plan, method).finally(() => setPaying(null));
  };
  return (
    <div className={current ? 'plan-card current' : 'plan-card'}>
      <div className="plan-name">{plan.name}</div>
      <div className="plan-price">
        {plan.price_rub}₽<span className="plan-price-unit">{pricePeriod(plan.duration_days)}</span>
      </div>
      <ul className="plan-features">
        <li>{countOf(plan.max_devices, DEVICES)}</li>
        <li>{tr('sub.allServers')}</li>
        <li>{countOf(plan.duration_days, DAYS)}</li>
        {!hasLimit(plan.daily_traffic_limit_gb) && <li>{tr('sub.unlimited')}</li>}
      </ul>
      <div className="plan-actions" aria-busy={paying !== null}>
        <button type="button" className="btn btn-primary" disabled={paying !== null} onClick={() => start('pally')}>
          {paying === 'pally' ? '...' : tr('sub.card')}
        </button>
        <button type="button" className="btn btn-secondary" disabled={paying !== null} onClick={() => start('cryptobot')}>
          {paying === 'cryptobot' ? '...' : tr('sub.crypto')}
        </button>
      </div>
    </div>
  );
}

export function SubscriptionPage() {
  const subscription = useAppStore((s) => s.subscription);
  const loadPlans = useAppStore((s) => s.loadPlans);
  const [plans, setPlans] = useState<Plan[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const alive = useRef(true);
  const tr = useT();

  const load = useCallback(() => {
    return loadPlans()
      .then((checked) => {
        if (!alive.current) return;
        setPlans(checked);
        setLoadError(null);
      })
      .catch((err) => {
        console.error('Subscription load error:', err);
        if (alive.current) setLoadError(failureText(err, t('common.failed')));
      })
      .finally(() => {
        if (alive.current) setLoading(false);
      });
  }, [loadPlans]);

  useEffect(() => {
    alive.current = true;
    void load();
    // Back from the payment page in the browser: the page shows what was bought.
    const onReturn = () => {
      if (document.visibilityState === 'visible') void load();
    };
    window.addEventListener('focus', onReturn);
    document.addEventListener('visibilitychange', onReturn);
    return () => {
      alive.current = false;
      window.removeEventListener('focus', onReturn);
      document.removeEventListener('visibilitychange', onReturn);
    };
  }, [load]);

  if (loading) {
    return <div className="subscription-loading">{tr('common.loading')}</div>;
  }

  const retry = () => {
    setLoading(true);
    void load();
  };

  const running = subscription !== null && isRunning(subscription);
  const currentPlanId = running ? subscription.plan.id : undefined;

  return (
    <div className="subscription-page">
      <div className="section-header">
        <h1 className="section-title page-title" tabIndex={-1}>
          {tr('nav.subscription')}
        </h1>
      </div>
      {subscription && <CurrentPlanCard subscription={subscription} />}
      <PromoCard />
      {loadError !== null && (
        <div className="state-message error" role="alert">
          {tr('sub.loadFailed', { error: loadError })}
          <button type="button" className="btn btn-secondary" onClick={retry}>
            {tr('common.retry')}
          </button>
        </div>
      )}
      {(loadError === null || plans.length > 0) && (
        <h3 className="plans-heading">{running ? tr('sub.changePlan') : tr('sub.choosePlan')}</h3>
      )}
      <div className="plans-grid">
        {plans.map((plan) => (
          <PlanCard
            key={plan.id}
            plan={plan}
            current={currentPlanId !== undefined && currentPlanId !== null && currentPlanId === plan.id}
          />
        ))}
      </div>
    </div>
  );
}

export default SubscriptionPage;
