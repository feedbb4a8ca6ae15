export function SubscriptionPage() {
  return (
    <div className="section-header">
      <h2 className="section-title">Подписка</h2>
    </div>
  );
}
