import { useState } from 'react';
import { ChevronDown, ChevronUp, Globe, Info, Shield, Zap } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { Flag } from '../Flag';
import { SERVERS, countOf, groupByCountry, loadColor, protocolBadge, serverLocation } from '../format';
import type { ProtocolIcon } from '../format';
import { useAppStore } from '../store';
import type { Server } from '../model';
import './ServersPage.css';
import { useT, type MessageKey } from '../i18n';

const PROTOCOL_ICONS: Record<ProtocolIcon, LucideIcon> = {
  shield: Shield,
  zap: Zap,
  globe: Globe,
};

interface ProtocolInfo {
  name: string;
  icon: LucideIcon;
  tagline: MessageKey;
  description: MessageKey;
  advice: MessageKey;
}

const PROTOCOLS: ProtocolInfo[] = [
  {
    name: 'VLESS Reality',
    icon: Shield,
    tagline: 'proto.reality.tagline',
    description: 'proto.reality.description',
    advice: 'proto.reality.advice',
  },
  {
    name: 'Shadowsocks',
    icon: Zap,
    tagline: 'proto.ss.tagline',
    description: 'proto.ss.description',
    advice: 'proto.ss.advice',
  },
  {
    name: 'VLESS WebSocket',
    icon: Globe,
    tagline: 'proto.ws.tagline',
    description: 'proto.ws.description',
    advice: 'proto.ws.advice',
  },
];

function ProtocolGuide() {
  const [open, setOpen] = useState(false);
  const tr = useT();
  return (
    <div className="protocol-guide">
      <button
        type="button"
        className="protocol-guide-header"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
      >
        <Info size={15} color="var(--accent)" aria-hidden="true" />
        <span className="protocol-guide-title">{tr('servers.guide')}</span>
        {open ? <ChevronUp size={15} aria-hidden="true" /> : <ChevronDown size={15} aria-hidden="true" />}
      </button>
      {open && (
        <div className="protocol-guide-body">
          {PROTOCOLS.map(({ name, icon: Icon, tagline, description, advice }) => (
            <div className="protocol-card" key={name}>
              <div className="protocol-card-title">
                <Icon size={16} color="var(--accent)" />
                <span className="protocol-card-name">{name}</span>
                <span className="protocol-card-tagline">{tr(tagline)}</span>
              </div>
              <div className="protocol-card-desc">{tr(description)}</div>
              <div className="protocol-card-advice">
                <span className="protocol-card-best">{tr('servers.best')}</span> {tr(advice)}
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

interface ServerItemProps {
  server: Server;
  selected: boolean;
  onPick: (server: Server) => void;
}

function ServerItem({ server, selected, onPick }: ServerItemProps) {
  const badge = protocolBadge(server.protocol);
  const BadgeIcon = PROTOCOL_ICONS[badge.icon];
  return (
    <button
      type="button"
      className={selected ? 'server-item selected' : 'server-item'}
      aria-pressed={selected}
      onClick={() => onPick(server)}
    >
      <span className="server-flag">
        <Flag country={server.country} />
      </span>
      <span className="server-info">
        <span className="server-name">
          {server.name}
          {server.is_premium === true && <span className="badge badge-orange server-pro">PRO</span>}
        </span>
        <span className="server-meta">
          {serverLocation(server)}
          <span className={`${badge.className} server-protocol`}>
            <BadgeIcon size={9} aria-hidden="true" />
            {badge.label}
          </span>
        </span>
      </span>
      <span className="server-load">
        <span className="server-load-text">
          {server.current_users}/{server.max_users}
        </span>
        <span className="server-load-bar">
          <span
            className="server-load-fill"
            style={{ width: `${server.load_percent}%`, background: loadColor(server.load_percent) }}
          />
        </span>
      </span>
    </button>
  );
}

/** An empty list or a failed load, with a button that asks the service again. */
function ListState() {
  const failed = useAppStore((s) => s.serversFailed);
  const reloadServers = useAppStore((s) => s.reloadServers);
  const [loading, setLoading] = useState(false);
  const tr = useT();
  const reload = () => {
    setLoading(true);
    void reloadServers().finally(() => setLoading(false));
  };
  if (loading) return <div className="server-list-empty">{tr('servers.loading')}</div>;
  return (
    <div className={failed ? 'state-message error' : 'state-message'} role={failed ? 'alert' : undefined}>
      {failed ? tr('servers.failed') : tr('servers.none')}
      <button type="button" className="btn btn-secondary" onClick={reload}>
        {tr('servers.reload')}
      </button>
    </div>
  );
}

export function ServersPage() {
  const servers = useAppStore((s) => s.servers);
  const selectedServer = useAppStore((s) => s.selectedServer);
  const chooseServer = useAppStore((s) => s.chooseServer);
  const arriveAt = useAppStore((s) => s.arriveAt);
  const tr = useT();

  const pick = (server: Server) => {
    chooseServer(server);
    arriveAt('home');
  };

  return (
    <div className="servers-page">
      <div className="section-header">
        <h1 className="section-title page-title" tabIndex={-1}>
          {tr('nav.servers')}
        </h1>
        <span className="badge badge-blue">{countOf(servers.length, SERVERS)}</span>
      </div>
      <ProtocolGuide />
      <div className="server-list">
        {servers.length === 0 ? (
          <ListState />
        ) : (
          groupByCountry(servers).map((group) => (
            <div className="server-group" key={group[0].country}>
              {group.map((server) => (
                <ServerItem
                  key={server.id}
                  server={server}
                  selected={selectedServer !== null && selectedServer.id === server.id}
                  onPick={pick}
                />
              ))}
            </div>
          ))
        )}
      </div>
    </div>
  );
}

export default ServersPage;
