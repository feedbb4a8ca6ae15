import type { ReactNode } from 'react';
import { ArrowDown, ArrowUp, ChevronRight, Clock, Power, Wifi } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { Flag } from '../Flag';
import { LOCAL_PROXY } from '../preferences';
import { formatBytes, formatElapsed, formatSpeed, protocolLabel, serverLocation } from '../format';
import { useAppStore } from '../store';
import type { ConnStatus, TrafficStats, TunnelMode } from '../store';
import { useStatsPolling } from '../store/polling';
import { SpeedGraph } from './SpeedGraph';
import './HomePage.css';
import { useT, type MessageKey } from '../i18n';

const BUTTON_LABELS: Record<ConnStatus, MessageKey> = {
  disconnected: 'home.connect',
  connecting: 'home.connecting',
  connected: 'home.disconnect',
  error: 'home.error',
};

function SelectedServerCard() {
  const server = useAppStore((s) => s.selectedServer);
  const setCurrentPage = useAppStore((s) => s.setCurrentPage);
  const tr = useT();
  return (
    <button type="button" className="selected-server" onClick={() => setCurrentPage('servers')}>
      <span className="server-flag" style={{ fontSize: 24 }}>
        <Flag country={server?.country} />
      </span>
      <span className="server-info">
        <span className="server-name">{server ? server.name : tr('home.chooseServer')}</span>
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

/** The one line above the button that says what is protected now. */
function protectionLine(s: {
  status: ConnStatus;
  blocked: boolean;
  switching: boolean;
  mode: TunnelMode | null;
  proxyLeftAlone: boolean;
}): MessageKey {
  if (s.switching) return 'home.switching';
  if (s.blocked) return 'home.blocked';
  if (s.status !== 'connected') return 'home.unprotected';
  if (s.mode === 'full_system') return 'home.fullSystem';
  if (s.mode === 'proxy') return s.proxyLeftAlone ? 'home.proxyLeftAlone' : 'home.systemProxy';
  return 'home.modeUnknown';
}

function ProtectionStatus() {
  const status = useAppStore((s) => s.status);
  const blocked = useAppStore((s) => s.blocked);
  const switching = useAppStore((s) => s.switching);
  const mode = useAppStore((s) => s.mode);
  const modeNote = useAppStore((s) => s.modeNote);
  const proxyLeftAlone = useAppStore((s) => s.proxyLeftAlone);
  const savedConfigInUse = useAppStore((s) => s.savedConfigInUse);
  const tr = useT();
  const line = protectionLine({ status, blocked, switching, mode, proxyLeftAlone });
  const safe = status === 'connected' && !switching;
  return (
    <div className={safe ? 'protection-status safe' : 'protection-status'} role="status">
      <div className="protection-line">{tr(line)}</div>
      {safe && mode === 'proxy' && modeNote && (
        <div className="protection-note">{tr('home.modeNote', { note: modeNote })}</div>
      )}
      {safe && savedConfigInUse && (
        <div className="protection-note">{tr('home.savedConfig')}</div>
      )}
    </div>
  );
}

/** Why the last move failed, with the next step where there is one; stays until the next move. */
function FailureReasonLine() {
  const reason = useAppStore((s) => s.reason);
  const setCurrentPage = useAppStore((s) => s.setCurrentPage);
  const tr = useT();
  if (!reason) return null;
  return (
    <div className="failure-reason">
      <div>{reason.text}</div>
      {reason.detail && <div className="failure-detail">{reason.detail}</div>}
      {reason.kind === 'subscription' && (
        <button type="button" className="btn-link" onClick={() => setCurrentPage('subscription')}>
          {tr('home.toSubscription')}
        </button>
      )}
    </div>
  );
}

function ConnectSection() {
  const status = useAppStore((s) => s.status);
  const errorCause = useAppStore((s) => s.errorCause);
  const blocked = useAppStore((s) => s.blocked);
  const server = useAppStore((s) => s.selectedServer);
  // The whole record, not just its start time: each statistics update redraws the
  // elapsed time, which is how it advances once a second.
  const stats = useAppStore((s) => s.stats);
  const toggleConnection = useAppStore((s) => s.toggleConnection);
  const connect = useAppStore((s) => s.connect);
  const disconnect = useAppStore((s) => s.disconnect);
  const cancelConnect = useAppStore((s) => s.cancelConnect);
  const tr = useT();
  // The poll belongs to the button: it runs while the button is on screen and connected.
  useStatsPolling(true);

  let line: ReactNode = null;
  if (status === 'connected') {
    line = <div className="connection-status connected">{formatElapsed(stats.connected_since)}</div>;
  } else if (status === 'error') {
    line = (
      <div className="connection-status" role="alert" style={{ color: 'var(--red)' }}>
        {errorCause === 'dropped' ? tr('home.dropped') : tr('home.connectFailed')}
        {blocked && <div>{tr('home.blockedUntilDisconnect')}</div>}
      </div>
    );
  } else if (status === 'disconnected' && !server) {
    line = <div className="connection-status">{tr('home.chooseServerToConnect')}</div>;
  }

  return (
    <div className="connect-section">
      <ProtectionStatus />
      <button
        type="button"
        className={`connect-btn ${status}`}
        // Without a chosen server the button can still end a running tunnel (one a
        // reloaded page found in the core).
        disabled={status === 'connecting' || (!server && status !== 'connected')}
        onClick={() => void toggleConnection()}
      >
        <Power size={40} className="icon" aria-hidden="true" />
        <span className="connect-label">{tr(BUTTON_LABELS[status] ?? BUTTON_LABELS.disconnected)}</span>
      </button>
      {line}
      <FailureReasonLine />
      {status === 'connecting' && (
        <div className="connect-actions">
          <button type="button" className="btn btn-secondary" onClick={() => void cancelConnect()}>
            {tr('common.cancel')}
          </button>
        </div>
      )}
      {status === 'error' && blocked && (
        <div className="connect-actions">
          <button type="button" className="btn btn-primary" disabled={!server} onClick={() => void connect()}>
            {tr('home.reconnect')}
          </button>
          <button type="button" className="btn btn-secondary" onClick={() => void disconnect()}>
            {tr('home.disconnectUnblock')}
          </button>
        </div>
      )}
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
  const tr = useT();
  return (
    <div className="stats-grid">
      <StatCard icon={ArrowDown} label={tr('stats.download')} value={formatSpeed(stats.download_speed)} />
      <StatCard icon={ArrowUp} label={tr('stats.upload')} value={formatSpeed(stats.upload_speed)} />
      <StatCard icon={Wifi} label={tr('stats.ping')} value={tr('stats.ms', { n: stats.latency_ms })} />
      <StatCard
        icon={Clock}
        label={tr('stats.traffic')}
        value={formatBytes(stats.download_total + stats.upload_total)}
      />
    </div>
  );
}

/** Where programs can be pointed when the system proxy setting is left alone. */
function LocalProxyAddresses() {
  const tr = useT();
  return (
    <div className="local-proxy" aria-label={tr('home.localProxy')}>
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
  const tr = useT();
  return (
    <div className="home-page">
      <h1 className="sr-only page-title" tabIndex={-1}>
        {tr('nav.home')}
      </h1>
      <SelectedServerCard />
      <ConnectSection />
      {status === 'connected' && proxyLeftAlone && <LocalProxyAddresses />}
      {status === 'connected' && <StatsGrid stats={stats} />}
      {status === 'connected' && <SpeedGraph />}
    </div>
  );
}

export default HomePage;
