import { Fragment, useEffect, useMemo, useState } from 'react';
import { ChevronDown, ChevronUp, Gauge, Globe, Info, Lock, RefreshCw, Search, Shield, Star, Zap } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { Flag } from '../Flag';
import { SERVERS, countOf, loadColor, protocolBadge, serverLocation } from '../format';
import type { ProtocolIcon } from '../format';
import { useAppStore } from '../store';
import type { Server } from '../model';
import { isFull, isLocked, matchesSearch, quickChoice, sortServers, subscriptionActive } from '../serverList';
import type { Latency, SortKey } from '../serverList';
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

/** The orders the list offers, with their names in the catalogue. */
const SORT_OPTIONS: Record<SortKey, MessageKey> = {
  latency: 'servers.sort.latency',
  load: 'servers.sort.load',
  name: 'servers.sort.name',
};

/** The latency cell: a dash while measuring, "—" when the server did not answer, else the ms. */
function LatencyCell({ latency, locked }: { latency: Latency | undefined; locked: boolean }) {
  const tr = useT();
  if (locked) {
    return (
      <span className="server-latency locked" title={tr('servers.locked')}>
        <Lock size={13} aria-hidden="true" />
        <span className="sr-only">{tr('servers.locked')}</span>
      </span>
    );
  }
  if (!latency) return <span className="server-latency" />;
  if (latency.state === 'measuring') {
    return (
      <span className="server-latency measuring" title={tr('servers.measuring')}>
        <span aria-hidden="true">-</span>
        <span className="sr-only">{tr('servers.measuring')}</span>
      </span>
    );
  }
  if (latency.state === 'failed') {
    return (
      <span className="server-latency failed" title={tr('servers.noAnswer')}>
        <span aria-hidden="true">—</span>
        <span className="sr-only">{tr('servers.noAnswer')}</span>
      </span>
    );
  }
  return (
    <span className="server-latency" style={{ color: latencyColor(latency.ms) }}>
      {tr('stats.ms', { n: latency.ms })}
    </span>
  );
}

function latencyColor(ms: number): string {
  if (ms < 100) return 'var(--green)';
  if (ms < 250) return 'var(--orange)';
  return 'var(--red)';
}

interface ServerItemProps {
  server: Server;
  selected: boolean;
  latency: Latency | undefined;
  locked: boolean;
  favourite: boolean;
  onPick: (server: Server) => void;
  onStar: (server: Server) => void;
}

function ServerItem({ server, selected, latency, locked, favourite, onPick, onStar }: ServerItemProps) {
  const badge = protocolBadge(server.protocol);
  const BadgeIcon = PROTOCOL_ICONS[badge.icon];
  const full = isFull(server);
  const tr = useT();
  const classes = ['server-item', selected && 'selected', locked && 'locked', full && 'full'].filter(Boolean).join(' ');
  return (
    <div className="server-row">
      <button type="button" className={classes} aria-pressed={selected} onClick={() => onPick(server)}>
        <span className="server-flag">
          <Flag country={server.country} />
        </span>
        <span className="server-info">
          <span className="server-name">
            {server.name}
            {server.is_premium === true && <span className="badge badge-orange server-pro">PRO</span>}
            {full && <span className="badge badge-red server-full">{tr('servers.full')}</span>}
          </span>
          <span className="server-meta">
            {serverLocation(server)}
            <span className={`${badge.className} server-protocol`}>
              <BadgeIcon size={9} aria-hidden="true" />
              {badge.label}
            </span>
          </span>
        </span>
        <LatencyCell latency={latency} locked={locked} />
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
      <button
        type="button"
        className={favourite ? 'server-star starred' : 'server-star'}
        aria-pressed={favourite}
        aria-label={`${tr(favourite ? 'servers.unstar' : 'servers.star')}: ${server.name}`}
        title={tr(favourite ? 'servers.unstar' : 'servers.star')}
        onClick={() => onStar(server)}
      >
        <Star size={16} aria-hidden="true" fill={favourite ? 'currentColor' : 'none'} />
      </button>
    </div>
  );
}

/** "Быстрый выбор": the fastest server the account may use and that has room. */
function QuickChoice({ onPick }: { onPick: (server: Server) => void }) {
  const servers = useAppStore((s) => s.servers);
  const latencies = useAppStore((s) => s.latencies);
  const subscription = useAppStore((s) => s.subscription);
  const tr = useT();
  const best = quickChoice(servers, latencies, subscriptionActive(subscription));
  const measuring = Object.values(latencies).some((l) => l.state === 'measuring');
  const latency = best ? latencies[String(best.id)] : undefined;
  const note =
    best && latency?.state === 'ok'
      ? tr('servers.quickPick', { name: best.name, ms: latency.ms })
      : tr(measuring ? 'servers.quickWaiting' : 'servers.quickNone');
  return (
    <button
      type="button"
      className="quick-choice"
      disabled={!best}
      aria-describedby="quick-choice-note"
      onClick={() => best && onPick(best)}
    >
      <Gauge size={18} aria-hidden="true" />
      <span className="quick-choice-title">{tr('servers.quick')}</span>
      <span className="quick-choice-note" id="quick-choice-note">
        {note}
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
  const latencies = useAppStore((s) => s.latencies);
  const favourites = useAppStore((s) => s.favourites);
  const subscription = useAppStore((s) => s.subscription);
  const subscriptionKnown = useAppStore((s) => s.user !== null && s.subscriptionKnownFor === s.user.email);
  const sort = useAppStore((s) => s.serverSort);
  const setSort = useAppStore((s) => s.setServerSort);
  const openServerList = useAppStore((s) => s.openServerList);
  const measureLatencies = useAppStore((s) => s.measureLatencies);
  const toggleFavourite = useAppStore((s) => s.toggleFavourite);
  const [query, setQuery] = useState('');
  const [lockedPick, setLockedPick] = useState<Server | null>(null);
  const tr = useT();

  useEffect(() => {
    void openServerList();
  }, [openServerList, servers]);

  const subscribed = subscriptionActive(subscription);
  const lockedNow = (server: Server) => subscriptionKnown && isLocked(server, subscribed);
  const starred = useMemo(() => new Set(favourites), [favourites]);
  const shown = useMemo(
    () => sortServers(servers.filter((s) => matchesSearch(s, query)), sort, latencies, starred),
    [servers, query, sort, latencies, starred],
  );
  const measuring = Object.values(latencies).some((l) => l.state === 'measuring');

  const pick = (server: Server) => {
    // A premium server without a subscription: say so here rather than fail at connect.
    if (lockedNow(server)) {
      setLockedPick(server);
      return;
    }
    setLockedPick(null);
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
      {servers.length > 0 && (
        <>
          <QuickChoice onPick={pick} />
          <div className="server-tools">
            <label className="server-search">
              <Search size={15} aria-hidden="true" />
              <input
                type="search"
                value={query}
                aria-label={tr('servers.search')}
                placeholder={tr('servers.searchPlaceholder')}
                onChange={(e) => setQuery(e.target.value)}
              />
            </label>
            <select
              className="server-sort"
              aria-label={tr('servers.sort')}
              value={sort}
              onChange={(e) => setSort(e.target.value as SortKey)}
            >
              {(Object.keys(SORT_OPTIONS) as SortKey[]).map((key) => (
                <option key={key} value={key}>
                  {tr(SORT_OPTIONS[key])}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="btn btn-secondary server-refresh"
              aria-label={tr('servers.refresh')}
              title={tr('servers.refresh')}
              disabled={measuring}
              onClick={() => void measureLatencies(true)}
            >
              <RefreshCw size={15} aria-hidden="true" className={measuring ? 'spinning' : undefined} />
            </button>
          </div>
        </>
      )}
      <div className="server-list">
        {servers.length === 0 ? (
          <ListState />
        ) : shown.length === 0 ? (
          <div className="server-list-empty">{tr('servers.noMatch')}</div>
        ) : (
          shown.map((server) => (
            <Fragment key={server.id}>
              <ServerItem
                server={server}
                selected={selectedServer !== null && selectedServer.id === server.id}
                latency={latencies[String(server.id)]}
                locked={lockedNow(server)}
                favourite={starred.has(String(server.id))}
                onPick={pick}
                onStar={(s) => toggleFavourite(s.id)}
              />
              {/* Under the row that was picked, where the eye is. */}
              {lockedPick?.id === server.id && (
                <div className="server-locked-hint" role="alert">
                  <Lock size={15} aria-hidden="true" />
                  <span>{tr('servers.lockedHint', { name: server.name })}</span>
                  <button type="button" className="btn btn-secondary" onClick={() => arriveAt('subscription')}>
                    {tr('servers.toSubscription')}
                  </button>
                </div>
              )}
            </Fragment>
          ))
        )}
      </div>
    </div>
  );
}

export default ServersPage;
