import { useEffect, useState, type ReactNode } from 'react';
import { ArrowDown, ArrowUp, ChevronRight, Clock, Power, Wifi } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { Flag } from '../Flag';
import { LOCAL_PROXY } from '../preferences';
import { formatBytes, formatElapsed, formatSpeed, protocolLabel, serverLocation } from '../format';
import { useAppStore } from '../store';
import type { ConnStatus, TrafficStats } from '../store';
import { useStatsPolling } from '../store/polling';
import './HomePage.css';

const BUTTON_LABELS: Record<ConnStatus, string> = {
  disconnected: 'Подключиться',
  connecting: 'Подключение...',
  connected: 'Отключиться',
  error: 'Ошибка',
};

function SelectedServerCard() {
  const server = useAppStore((s) => s.selectedServer);
  const setCurrentPage = useAppStore((s) => s.setCurrentPage);
  return (
    <button type="button" className="selected-server" onClick={() => setCurrentPage('servers')}>
      <span className="server-flag" style={{ fontSize: 24 }}>
        <Flag country={server?.country} />
      </span>
      <span className="server-info">
        <span className="server-name">{server ? server.name : 'Выберите сервер'}</span>
        {server && (
          <span className="server-meta">
            {serverLocation(server)} · {protocolLabel(server.protocol)}
          </span>
        )}
      </span>
      <ChevronRight size={18} color="var(--text-muted)" aria-hidden="true" />
    </button>
  );
}

/**
 * Whether the kill switch is dropping traffic now: asked of the native side when the
 * tunnel has dropped, so the error line can say that the machine is closed.
 */
function useTrafficBlocked(dropped: boolean): boolean {
  const readKillSwitch = useAppStore((s) => s.readKillSwitch);
  const [blocked, setBlocked] = useState(false);
  useEffect(() => {
    if (!dropped) {
      setBlocked(false);
      return;
    }
    let live = true;
    readKillSwitch()
      .then((state) => {
        if (live) setBlocked(state.blocking);
      })
      .catch(() => {
        if (live) setBlocked(false);
      });
    return () => {
      live = false;
    };
  }, [readKillSwitch, dropped]);
  return blocked;
}

function ConnectSection() {
  const status = useAppStore((s) => s.status);
  const errorCause = useAppStore((s) => s.errorCause);
  const server = useAppStore((s) => s.selectedServer);
  // The whole record, not just its start time: each statistics update redraws the
  // elapsed time, which is how it advances once a second.
  const stats = useAppStore((s) => s.stats);
  const toggleConnection = useAppStore((s) => s.toggleConnection);
  // The poll belongs to the button: it runs while the button is on screen and connected.
  useStatsPolling(true);
  const blocked = useTrafficBlocked(status === 'error' && errorCause === 'dropped');

  let line: ReactNode = null;
  if (status === 'connected') {
    line = <div className="connection-status connected">{formatElapsed(stats.connected_since)}</div>;
  } else if (status === 'error') {
    line = (
      <div className="connection-status" role="alert" style={{ color: 'var(--red)' }}>
        {errorCause === 'dropped' ? 'Соединение прервано' : 'Не удалось подключиться'}
        {blocked && <div>Kill Switch: трафик заблокирован до отключения</div>}
      </div>
    );
  } else if (status === 'disconnected' && !server) {
    line = <div className="connection-status">Выберите сервер для подключения</div>;
  }

  return (
    <div className="connect-section">
      <button
        type="button"
        className={`connect-btn ${status}`}
        // Without a chosen server the button can still end a running tunnel (one a
        // reloaded page found in the core).
        disabled={status === 'connecting' || (!server && status !== 'connected')}
        onClick={() => void toggleConnection()}
      >
        <Power size={40} className="icon" aria-hidden="true" />
        <span className="connect-label">{BUTTON_LABELS[status] ?? BUTTON_LABELS.disconnected}</span>
      </button>
      {line}
    </div>
  );
}

interface StatCardProps {
  icon: LucideIcon;
  label: string;
  value: string;
}

function StatCard({ icon: Icon, label, value }: StatCardProps) {
  return (
    <div className="stat-card">
      <div className="label">
        <Icon size={12} aria-hidden="true" />
        {label}
      </div>
      <div className="value">{value}</div>
    </div>
  );
}

function StatsGrid({ stats }: { stats: TrafficStats }) {
  return (
    <div className="stats-grid">
      <StatCard icon={ArrowDown} label="Скачивание" value={formatSpeed(stats.download_speed)} />
      <StatCard icon={ArrowUp} label="Загрузка" value={formatSpeed(stats.upload_speed)} />
      <StatCard icon={Wifi} label="Пинг" value={`${stats.latency_ms} мс`} />
      <StatCard
        icon={Clock}
        label="Трафик"
        value={formatBytes(stats.download_total + stats.upload_total)}
      />
    </div>
  );
}

/** Where programs can be pointed when the system proxy setting is left alone. */
function LocalProxyAddresses() {
  return (
    <div className="local-proxy" aria-label="Локальный прокси">
      <div>
        <span className="local-proxy-kind">HTTP</span> <span className="local-proxy-address">{LOCAL_PROXY.http}</span>
      </div>
      <div>
        <span className="local-proxy-kind">SOCKS5</span> <span className="local-proxy-address">{LOCAL_PROXY.socks}</span>
      </div>
    </div>
  );
}

export function HomePage() {
  const status = useAppStore((s) => s.status);
  const stats = useAppStore((s) => s.stats);
  const proxyLeftAlone = useAppStore((s) => s.proxyLeftAlone);
  return (
    <div className="home-page">
      <SelectedServerCard />
      <ConnectSection />
      {status === 'connected' && proxyLeftAlone && <LocalProxyAddresses />}
      {status === 'connected' && <StatsGrid stats={stats} />}
    </div>
  );
}

export default HomePage;
