export function ServersPage() {
  return (
    <div className="section-header">
      <h2 className="section-title">Серверы</h2>
    </div>
  );
}
