export function SettingsPage() {
  return (
    <div className="section-header">
      <h2 className="section-title">Настройки</h2>
    </div>
  );
}
