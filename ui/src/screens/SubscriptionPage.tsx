import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { ChangeEvent, KeyboardEvent } from 'react';
import { Check, Clock, Crown, Monitor, Ticket } from 'lucide-react';
import { accountClient } from '../api';
import { daysLeft, formatExpiry, hasLimit } from '../format';
import { useAppStore } from '../store';
import type { Plan, Subscription } from '../store';
import { openExternal } from '../bridge';
import './SubscriptionPage.css';

type PaymentMethod = 'pally' | 'cryptobot';

interface PromoResult {
  message: string;
  ok: boolean;
}

/** The message of a failure, or `fallback` when it carries none. */
function failureText(err: unknown, fallback: string): string {
  const message = err instanceof Error ? err.message : undefined;
  return message ? message : fallback;
}

function CurrentPlanCard({ subscription }: { subscription: Subscription }) {
  const plan = subscription.plan;
  return (
    <div className="plan-card current subscription-current">
      <div className="subscription-current-head">
        <div className="subscription-current-name">
          <Crown size={18} color="var(--green)" />
          <span className="plan-name">{plan?.name}</span>
        </div>
        <span className="badge badge-green">Активна</span>
      </div>
      <div className="subscription-current-facts">
        <div className="subscription-fact">
          <Clock size={14} />
          <span>До {formatExpiry(subscription.expires_at)}</span>
          <span className="subscription-days">({daysLeft(subscription.expires_at)} дн.)</span>
        </div>
        <div className="subscription-fact">
          <Monitor size={14} />
          <span>{plan?.max_devices} устройств</span>
        </div>
      </div>
      {hasLimit(plan?.daily_traffic_limit_gb) && (
        <div className="subscription-limit">Лимит: {plan.daily_traffic_limit_gb} ГБ/день</div>
      )}
    </div>
  );
}

function PromoCard() {
  const setSubscription = useAppStore((s) => s.setSubscription);
  const [code, setCode] = useState('');
  const [redeeming, setRedeeming] = useState(false);
  const [result, setResult] = useState<PromoResult | null>(null);
  const input = useRef<HTMLInputElement>(null);
  // Where the caret stood after the last keystroke: upper-casing replaces the field's value,
  // which would otherwise throw the caret to the end when typing mid-code.
  const caret = useRef<[number, number] | null>(null);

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
      const answer = await accountClient.activatePromo(trimmed);
      setResult({ message: answer?.message ?? '', ok: true });
      setCode('');
      setSubscription(await accountClient.getCurrentSubscription());
    } catch (err) {
      setResult({ message: failureText(err, 'Неверный промокод'), ok: false });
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
        <Ticket size={18} color="var(--accent)" />
        Промокод
      </div>
      <div className="promo-row">
        <input
          className="promo-input"
          type="text"
          value={code}
          placeholder="Введите промокод"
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
          {redeeming ? '...' : 'Активировать'}
        </button>
      </div>
      {result &&
        (result.ok ? (
          <div className="promo-result success">
            <Check size={14} />
            {result.message}
          </div>
        ) : (
          <div className="promo-result failure">{result.message}</div>
        ))}
    </div>
  );
}

async function pay(plan: Plan, method: PaymentMethod): Promise<void> {
  try {
    const answer = await accountClient.createPayment(plan.id, method);
    const url = answer?.payment_url;
    if (typeof url === 'string' && url !== '') await openExternal(useAppStore.getState().core, url);
  } catch (err) {
    window.alert(failureText(err, 'Ошибка оплаты'));
  }
}

function PlanCard({ plan, current }: { plan: Plan; current: boolean }) {
  return (
    <div className={current ? 'plan-card current' : 'plan-card'}>
      <div className="plan-name">{plan.name}</div>
      <div className="plan-price">
        {plan.price_rub}₽<span className="plan-price-unit">/мес</span>
      </div>
      <ul className="plan-features">
        <li>{plan.max_devices} устройств</li>
        <li>Все серверы</li>
        <li>{plan.duration_days} дней</li>
        {!hasLimit(plan.daily_traffic_limit_gb) && <li>Безлимитный трафик</li>}
      </ul>
      <div className="plan-actions">
        <button type="button" className="btn btn-primary" onClick={() => void pay(plan, 'pally')}>
          Картой
        </button>
        <button type="button" className="btn btn-secondary" onClick={() => void pay(plan, 'cryptobot')}>
          Крипто
        </button>
      </div>
    </div>
  );
}

export function SubscriptionPage() {
  const subscription = useAppStore((s) => s.subscription);
  const [plans, setPlans] = useState<Plan[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    // Both answers are applied together or not at all.
    Promise.all([accountClient.getPlans(), accountClient.getCurrentSubscription()])
      .then(([planList, current]) => {
        setPlans(Array.isArray(planList) ? planList : []);
        useAppStore.getState().setSubscription(current ?? null);
      })
      .catch((err) => {
        console.error('Subscription load error:', err);
      })
      .finally(() => setLoading(false));
  }, []);

  if (loading) {
    return <div className="subscription-loading">Загрузка...</div>;
  }

  const currentPlanId = subscription?.plan?.id;

  return (
    <div className="subscription-page">
      <div className="section-header">
        <h2 className="section-title">Подписка</h2>
      </div>
      {subscription && <CurrentPlanCard subscription={subscription} />}
      <PromoCard />
      <h3 className="plans-heading">{subscription ? 'Сменить тариф' : 'Выберите тариф'}</h3>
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
