import { useState } from 'react';
import { ChevronDown, ChevronUp, Globe, Info, Shield, Zap } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { groupByCountry, loadColor, protocolBadge, serverLocation } from '../format';
import type { ProtocolIcon } from '../format';
import { useAppStore } from '../store';
import type { Server } from '../store';
import './ServersPage.css';

const PROTOCOL_ICONS: Record<ProtocolIcon, LucideIcon> = {
  shield: Shield,
  zap: Zap,
  globe: Globe,
};

interface ProtocolInfo {
  name: string;
  icon: LucideIcon;
  tagline: string;
  description: string;
  advice: string;
}

const PROTOCOLS: ProtocolInfo[] = [
  {
    name: 'VLESS Reality',
    icon: Shield,
    tagline: 'Максимальная невидимость',
    description:
      'Маскирует VPN-трафик под обычное HTTPS-соединение с реальным сайтом (например, ' +
      'www.microsoft.com' +
      '). Система блокировок (DPI) не может отличить его от обычного трафика.',
    advice: 'Для повседневного использования. Лучший баланс скорости и защиты от блокировок.',
  },
  {
    name: 'Shadowsocks',
    icon: Zap,
    tagline: 'Скорость и лёгкость',
    description:
      'Лёгкий прокси-протокол с шифрованием. Потребляет меньше ресурсов и даёт минимальную ' +
      'задержку. Хорошо работает через CDN-сети.',
    advice: 'Для роутеров, мобильных устройств и ситуаций, где важна минимальная задержка.',
  },
  {
    name: 'VLESS WebSocket',
    icon: Globe,
    tagline: 'Обход белых списков',
    description:
      'Трафик идёт через CDN Яндекса или другого провайдера из белого списка. Даже при ' +
      'жёстких ограничениях этот протокол продолжит работать.',
    advice: 'Для ситуаций, когда доступ к интернету ограничен белым списком.',
  },
];

function ProtocolGuide() {
  const [open, setOpen] = useState(false);
  return (
    <div className="protocol-guide">
      <button
        type="button"
        className="protocol-guide-header"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
      >
        <Info size={15} color="var(--accent)" />
        <span className="protocol-guide-title">Чем отличаются протоколы?</span>
        {open ? <ChevronUp size={15} /> : <ChevronDown size={15} />}
      </button>
      {open && (
        <div className="protocol-guide-body">
          {PROTOCOLS.map(({ name, icon: Icon, tagline, description, advice }) => (
            <div className="protocol-card" key={name}>
              <div className="protocol-card-title">
                <Icon size={16} color="var(--accent)" />
                <span className="protocol-card-name">{name}</span>
                <span className="protocol-card-tagline">{tagline}</span>
              </div>
              <div className="protocol-card-desc">{description}</div>
              <div className="protocol-card-advice">
                <span className="protocol-card-best">Лучше всего:</span> {advice}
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
    <div className={selected ? 'server-item selected' : 'server-item'} onClick={() => onPick(server)}>
      <div className="server-flag">{server.flag_emoji || '🌐'}</div>
      <div className="server-info">
        <div className="server-name">
          {server.name}
          {server.is_premium === true && <span className="badge badge-orange server-pro">PRO</span>}
        </div>
        <div className="server-meta">
          {serverLocation(server)}
          <span className={`${badge.className} server-protocol`}>
            <BadgeIcon size={9} />
            {badge.label}
          </span>
        </div>
      </div>
      <div className="server-load">
        <div className="server-load-text">
          {server.current_users}/{server.max_users}
        </div>
        <div className="server-load-bar">
          <div
            className="server-load-fill"
            style={{ width: `${server.load_percent}%`, background: loadColor(server.load_percent) }}
          />
        </div>
      </div>
    </div>
  );
}

export function ServersPage() {
  const stored = useAppStore((s) => s.servers);
  // The list is the service's answer as it came; anything but a list of
  // records reads as no servers rather than taking the whole window down.
  const servers = Array.isArray(stored)
    ? stored.filter((server): server is Server => typeof server === 'object' && server !== null)
    : [];
  const selectedServer = useAppStore((s) => s.selectedServer);
  const setSelectedServer = useAppStore((s) => s.setSelectedServer);
  const setCurrentPage = useAppStore((s) => s.setCurrentPage);

  const pick = (server: Server) => {
    setSelectedServer(server);
    setCurrentPage('home');
  };

  return (
    <div className="servers-page">
      <div className="section-header">
        <h2 className="section-title">Серверы</h2>
        <span className="badge badge-blue">{servers.length} серверов</span>
      </div>
      <ProtocolGuide />
      <div className="server-list">
        {servers.length === 0 ? (
          <div className="server-list-empty">Загрузка серверов...</div>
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
