import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Check, Copy, Download, Router } from 'lucide-react';
import { API_BASE_URL, APP_VERSION, ROUTER_SERVERS } from '../config';
import { routerConfigFileName } from '../format';
import { logText } from '../logLines';
import { useAppStore, type FullSystemServiceState } from '../store';
import { useLogFollow } from '../store/logFollow';
import { PREFERENCES, readPreference, writePreference, type Preference } from '../preferences';
import './SettingsPage.css';
import { LANGUAGES, t, translate, useLanguage, useT, type MessageKey } from '../i18n';

/** The names and flags shown for the two router servers, in the build's order. */
const ROUTER_LABELS: { name: MessageKey; flag: string }[] = [
  { name: 'settings.router.nl', flag: 'NL' },
  { name: 'settings.router.fr', flag: 'FR' },
];

/** Puts text on the clipboard; falls back to a selection copy where the clipboard API is absent. */
async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Fall through to the selection copy (e.g. a context without clipboard permission).
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    if (!document.execCommand('copy')) throw new Error('Copy command refused');
  } finally {
    area.remove();
  }
}

/** Copies text and says "Скопировано" on the button for 2 s; a failed copy is logged. */
function useCopy(): { copied: boolean; copy: (text: string) => Promise<void> } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async (text: string) => {
    try {
      await copyText(text);
    } catch (err) {
      console.error('Copy error:', err);
      return;
    }
    setCopied(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, 2000);
  };
  return { copied, copy };
}

function saveTextFile(text: string, fileName: string): void {
  const blob = new Blob([text], { type: 'text/plain' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

interface RowTextProps {
  label: string;
  desc: string;
  /** A standing remark under the description (not an error). */
  note?: string | null;
  /** What is going on now (announced politely). */
  status?: string | null;
  error?: string | null;
}

/** A settings row's texts: its label, description, remark, progress and error. */
function RowText({ label, desc, note = null, status = null, error = null }: RowTextProps) {
  return (
    <div>
      <div className="setting-label">{label}</div>
      <div className="setting-desc">{desc}</div>
      {note !== null && <div className="setting-desc setting-note">{note}</div>}
      {status !== null && (
        <div className="setting-desc setting-note" role="status">
          {status}
        </div>
      )}
      {error !== null && (
        <div className="setting-error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

interface SwitchRowProps {
  pref: Preference;
  on: boolean;
  busy?: boolean;
  /** The switch cannot be used (the note says why). */
  disabled?: boolean;
  error?: string | null;
  /** A standing remark under the description (not an error). */
  note?: string | null;
  onFlip: () => void;
}

function SwitchRow({
  pref,
  on,
  busy = false,
  disabled = false,
  error = null,
  note = null,
  onFlip,
}: SwitchRowProps) {
  const tr = useT();
  return (
    <div className="setting-row">
      <RowText label={tr(pref.label)} desc={tr(pref.desc)} note={note} error={error} />
      <button
        type="button"
        role="switch"
        aria-checked={on}
        aria-label={tr(pref.label)}
        aria-busy={busy || undefined}
        disabled={busy || disabled}
        className={on ? 'toggle active' : 'toggle'}
        onClick={onFlip}
      />
    </div>
  );
}

function Toggle({ pref }: { pref: Preference }) {
  const [on, setOn] = useState(() => readPreference(pref));
  const flip = () => {
    const next = !on;
    setOn(next);
    writePreference(pref, next);
  };
  return <SwitchRow pref={pref} on={on} onFlip={flip} />;
}

function errorText(err: unknown): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === 'string' && err) return err;
  return t('settings.failed');
}

/**
 * "Запуск при старте системы": the native side holds the truth (the login registration);
 * the switch shows it when the page opens and local storage follows. A change the native
 * side refuses turns the switch back and shows why.
 */
function LaunchAtStartupToggle() {
  const pref = PREFERENCES.launchAtStartup;
  const readAutostart = useAppStore((s) => s.readAutostart);
  const writeAutostart = useAppStore((s) => s.writeAutostart);
  const [on, setOn] = useState(() => readPreference(pref));
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    readAutostart()
      .then((registered) => {
        if (live) setOn(registered);
      })
      .catch((err) => {
        if (live) setError(errorText(err));
      })
      .finally(() => {
        if (live) setBusy(false);
      });
    return () => {
      live = false;
    };
  }, [readAutostart]);

  const flip = async () => {
    const next = !on;
    setOn(next);
    setBusy(true);
    setError(null);
    try {
      await writeAutostart(next);
    } catch (err) {
      console.error('Autostart error:', err);
      setOn(!next);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return <SwitchRow pref={pref} on={on} busy={busy} error={error} onFlip={() => void flip()} />;
}

/**
 * "Kill Switch": the value goes with each connect and, when changed, to the native side at
 * once (the rules follow while connected). The row says so when this process may not
 * change the firewall: only the proxy-mode part then holds.
 */
function KillSwitchToggle() {
  const pref = PREFERENCES.killSwitch;
  const readKillSwitch = useAppStore((s) => s.readKillSwitch);
  const writeKillSwitch = useAppStore((s) => s.writeKillSwitch);
  const [on, setOn] = useState(() => readPreference(pref));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    readKillSwitch()
      .then((state) => {
        if (live) setNote(state.rightsNote || null);
      })
      .catch(() => {
        // An older core without the command: the switch goes with each connect only.
      });
    return () => {
      live = false;
    };
  }, [readKillSwitch]);

  const flip = async () => {
    const next = !on;
    setOn(next);
    setBusy(true);
    setError(null);
    try {
      const state = await writeKillSwitch(next);
      setNote(state.rightsNote || null);
    } catch (err) {
      console.error('Kill switch error:', err);
      setOn(!next);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <SwitchRow pref={pref} on={on} busy={busy} error={error} note={note} onFlip={() => void flip()} />
  );
}

/** Why the switch is disabled (its Russian text; the row shows it in the language shown). */
export const RU_DIRECT_UNAVAILABLE = translate('ru', 'settings.ruDirectUnavailable');

/**
 * "Российские сайты напрямую": goes with each connect. The engine tells the Russian
 * addresses by the "ru" entry of its geoip.dat; without it the switch is disabled and says so.
 */
function RuDirectToggle() {
  const pref = PREFERENCES.ruDirect;
  const core = useAppStore((s) => s.core);
  const [on, setOn] = useState(() => readPreference(pref));
  const [busy, setBusy] = useState(() => typeof core.getEngineInfo === 'function');
  const [unavailable, setUnavailable] = useState(false);
  const tr = useT();

  useEffect(() => {
    if (typeof core.getEngineInfo !== 'function') return;
    let live = true;
    core
      .getEngineInfo()
      .then((info) => {
        if (live) setUnavailable(!info.ru_geoip);
      })
      .catch(() => {
        // A core without the command cannot add the rules either.
        if (live) setUnavailable(true);
      })
      .finally(() => {
        if (live) setBusy(false);
      });
    return () => {
      live = false;
    };
  }, [core]);

  const flip = () => {
    const next = !on;
    setOn(next);
    writePreference(pref, next);
  };
  return (
    <SwitchRow
      pref={pref}
      on={on && !unavailable}
      busy={busy}
      disabled={unavailable}
      note={unavailable ? tr('settings.ruDirectUnavailable') : null}
      onFlip={flip}
    />
  );
}

/**
 * "Включить полную защиту": offered only where full-system mode goes through a helper service
 * (Windows) and it does not answer. The install asks for administrator rights once; the row
 * is busy while the prompt is open, says why when it fails, and goes once the service answers.
 */
function FullProtectionRow() {
  const readService = useAppStore((s) => s.readFullSystemService);
  const installService = useAppStore((s) => s.installFullSystemService);
  const [service, setService] = useState<FullSystemServiceState | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const tr = useT();

  useEffect(() => {
    let live = true;
    readService()
      .then((state) => {
        if (live) setService(state);
      })
      .catch(() => {
        // An older core without the command: nothing to offer.
      });
    return () => {
      live = false;
    };
  }, [readService]);

  if (!service || !service.service || service.available) return null;

  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      setService(await installService());
    } catch (err) {
      console.error('Service install error:', err);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="setting-row">
      <RowText
        label={tr('settings.fullProtection')}
        desc={tr('settings.fullProtection.desc')}
        note={service.reason}
        status={busy ? tr('settings.fullProtection.installing') : null}
        error={error}
      />
      <button
        type="button"
        className="btn btn-primary"
        aria-busy={busy || undefined}
        disabled={busy}
        onClick={() => void run()}
      >
        {tr('settings.fullProtection.install')}
      </button>
    </div>
  );
}

function AccountSection() {
  const user = useAppStore((s) => s.user);
  const signOut = useAppStore((s) => s.signOut);
  // Connected, the sign-out stops the VPN first, which takes a moment.
  const tunnelUp = useAppStore((s) => s.status === 'connected' || s.status === 'connecting' || s.blocked);
  const [leaving, setLeaving] = useState(false);
  const tr = useT();
  if (!user) return null;

  const leave = () => {
    setLeaving(true);
    void signOut().finally(() => setLeaving(false));
  };

  const copySubscription = () => {
    copyText(`${API_BASE_URL}/config/sub/${user.sub_token}`).catch((err) =>
      console.error('Copy error:', err),
    );
  };

  return (
    <section className="settings-section">
      <h3>{tr('settings.account')}</h3>
      <div className="setting-row">
        <div>
          <div className="setting-label">{user.username}</div>
          <div className="setting-desc">{user.email}</div>
        </div>
        <button type="button" className="btn btn-secondary" disabled={leaving} onClick={leave}>
          {leaving && tunnelUp ? tr('settings.leavingVpn') : tr('common.signOut')}
        </button>
      </div>
      <div className="setting-row">
        <div className="setting-text-wide">
          <div className="setting-label">{tr('settings.subscriptionUrl')}</div>
          <div className="setting-desc subscription-url">/api/v1/config/sub/{user.sub_token}</div>
        </div>
        <button type="button" className="btn btn-secondary" onClick={copySubscription}>
          {tr('common.copy')}
        </button>
      </div>
    </section>
  );
}

function RouterSection() {
  const routerConfig = useAppStore((s) => s.routerConfig);
  const [chosen, setChosen] = useState('');
  const [fetching, setFetching] = useState(false);
  const [configText, setConfigText] = useState<string | null>(null);
  // A failed fetch is shown as an error, never as a configuration that could be saved.
  const [fetchError, setFetchError] = useState<string | null>(null);
  const { copied, copy } = useCopy();
  const tr = useT();
  // Only the latest click's answer is shown when clicks overlap.
  const requestSeq = useRef(0);

  const fetchConfig = async (address: string) => {
    const seq = ++requestSeq.current;
    setChosen(address);
    setFetching(true);
    setConfigText(null);
    setFetchError(null);
    let text: string | null = null;
    let error: string | null = null;
    try {
      text = await routerConfig(address);
    } catch (err) {
      const message = err instanceof Error && err.message ? err.message : t('settings.failed');
      error = t('settings.routerError', { message });
    }
    if (seq !== requestSeq.current) return;
    setConfigText(text);
    setFetchError(error);
    setFetching(false);
  };

  const copyConfig = async () => {
    if (configText !== null) await copy(configText);
  };

  const saveConfig = () => {
    if (configText === null) return;
    saveTextFile(configText, routerConfigFileName(chosen));
  };

  return (
    <section className="settings-section">
      <h3>
        <Router size={14} className="settings-heading-icon" />
        {tr('settings.router')}
      </h3>
      <div className="setting-row router-row">
        <div>
          <div className="setting-label">{tr('settings.routerConfig')}</div>
          <div className="setting-desc">{tr('settings.routerDesc')}</div>
        </div>
        <div className="router-servers">
          {ROUTER_SERVERS.map((address, i) => {
            const known = ROUTER_LABELS[i];
            const label = known ? { name: tr(known.name), flag: known.flag } : { name: address, flag: '' };
            return (
              <button
                key={address}
                type="button"
                className={chosen === address ? 'btn btn-primary' : 'btn btn-secondary'}
                onClick={() => void fetchConfig(address)}
              >
                {label.flag ? `${label.flag} ${label.name}` : label.name}
              </button>
            );
          })}
        </div>
        {fetching && <div className="router-generating">{tr('settings.generating')}</div>}
        {!fetching && fetchError !== null && (
          <div className="router-error" role="alert">
            {fetchError}
          </div>
        )}
        {!fetching && configText !== null && (
          <div className="router-result">
            <pre className="router-config">{configText}</pre>
            <div className="router-actions">
              <button type="button" className="btn btn-secondary" onClick={() => void copyConfig()}>
                {copied ? <Check size={14} /> : <Copy size={14} />}
                {copied ? tr('common.copied') : tr('common.copy')}
              </button>
              <button type="button" className="btn btn-primary" onClick={saveConfig}>
                <Download size={14} />
                {tr('settings.download')}
              </button>
            </div>
          </div>
        )}
      </div>
    </section>
  );
}

/** The open log: the core's lines, newest last, following new ones; kept at the bottom unless scrolled up. */
function LogPanel() {
  const { lines, failed } = useLogFollow();
  const { copied, copy } = useCopy();
  const tr = useT();
  const box = useRef<HTMLDivElement>(null);
  // Whether the view was at the newest line before the last change.
  const atEnd = useRef(true);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [lines]);
  const onScroll = () => {
    const el = box.current;
    if (el) atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 4;
  };

  return (
    <div className="log-panel">
      <div className="log-lines" ref={box} role="log" aria-label={tr('log.title')} tabIndex={0} onScroll={onScroll}>
        {lines.length === 0 ? (
          <div className="log-empty">{tr('log.empty')}</div>
        ) : (
          lines.map((line) => (
            <div key={line.seq} className="log-line">
              {line.text}
            </div>
          ))
        )}
      </div>
      {failed && (
        <div className="setting-error" role="alert">
          {tr('log.readFailed')}
        </div>
      )}
      <div className="router-actions log-actions">
        <button
          type="button"
          className="btn btn-secondary"
          disabled={lines.length === 0}
          onClick={() => void copy(logText(lines))}
        >
          {copied ? <Check size={14} /> : <Copy size={14} />}
          {copied ? tr('common.copied') : tr('common.copy')}
        </button>
      </div>
    </div>
  );
}

/** "Журнал": the core's progress lines, read only while the panel is open. */
function LogRow() {
  const [open, setOpen] = useState(false);
  const tr = useT();
  return (
    <div className="setting-row log-row">
      <div className="log-row-head">
        <div>
          <div className="setting-label">{tr('log.title')}</div>
          <div className="setting-desc">{tr('log.desc')}</div>
        </div>
        <button
          type="button"
          className="btn btn-secondary"
          aria-expanded={open}
          aria-controls="core-log"
          onClick={() => setOpen(!open)}
        >
          {open ? tr('log.hide') : tr('log.show')}
        </button>
      </div>
      <div id="core-log">{open && <LogPanel />}</div>
    </div>
  );
}

/** The interface's language: kept in local storage, Russian unless chosen or the system is English. */
function LanguageRow() {
  const tr = useT();
  const language = useLanguage((s) => s.language);
  const setLanguage = useLanguage((s) => s.setLanguage);
  return (
    <div className="setting-row">
      <div>
        <div className="setting-label" id="language-label">
          {tr('settings.language')}
        </div>
        <div className="setting-desc">{tr('settings.language.desc')}</div>
      </div>
      <div className="language-choice" role="group" aria-labelledby="language-label">
        {LANGUAGES.map((lang) => (
          <button
            key={lang}
            type="button"
            lang={lang}
            aria-pressed={language === lang}
            className={language === lang ? 'btn btn-primary' : 'btn btn-secondary'}
            onClick={() => setLanguage(lang)}
          >
            {tr(lang === 'ru' ? 'language.ru' : 'language.en')}
          </button>
        ))}
      </div>
    </div>
  );
}

export function SettingsPage() {
  const tr = useT();
  return (
    <div className="settings-page">
      <div className="section-header">
        <h1 className="section-title page-title" tabIndex={-1}>
          {tr('nav.settings')}
        </h1>
      </div>
      <AccountSection />
      <section className="settings-section">
        <h3>{tr('settings.connection')}</h3>
        <Toggle pref={PREFERENCES.autoConnect} />
        <Toggle pref={PREFERENCES.systemProxy} />
        <KillSwitchToggle />
        <RuDirectToggle />
        <FullProtectionRow />
      </section>
      <RouterSection />
      <section className="settings-section">
        <h3>{tr('settings.system')}</h3>
        <LaunchAtStartupToggle />
        <LanguageRow />
        <div className="setting-row">
          <div>
            <div className="setting-label">{tr('settings.version')}</div>
            <div className="setting-desc">Tavrisol v{APP_VERSION}</div>
          </div>
        </div>
        <LogRow />
      </section>
    </div>
  );
}

export default SettingsPage;
