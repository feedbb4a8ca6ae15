/** The settings screen's switches, kept in the page's local storage. */
import type { MessageKey } from './i18n';
export interface Preference {
  key: string;
  /** Keys of the message catalogue. */
  label: MessageKey;
  desc: MessageKey;
  /** The state shown when nothing is stored under the key. */
  defaultOn: boolean;
}

export const PREFERENCES = {
  autoConnect: {
    key: 'vpn_auto_connect',
    label: 'pref.autoConnect',
    desc: 'pref.autoConnect.desc',
    defaultOn: false,
  },
  systemProxy: {
    key: 'vpn_system_proxy',
    label: 'pref.systemProxy',
    desc: 'pref.systemProxy.desc',
    defaultOn: true,
  },
  killSwitch: {
    key: 'vpn_kill_switch',
    label: 'pref.killSwitch',
    desc: 'pref.killSwitch.desc',
    defaultOn: false,
  },
  ruDirect: {
    key: 'vpn_ru_direct',
    label: 'pref.ruDirect',
    desc: 'pref.ruDirect.desc',
    defaultOn: false,
  },
  launchAtStartup: {
    key: 'vpn_launch_startup',
    label: 'pref.launchAtStartup',
    desc: 'pref.launchAtStartup.desc',
    defaultOn: false,
  },
} satisfies Record<string, Preference>;

function localStore(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

export function readPreference(pref: Preference): boolean {
  let stored: string | null = null;
  try {
    stored = localStore()?.getItem(pref.key) ?? null;
  } catch {
    // Storage unavailable: show the default.
  }
  return pref.defaultOn ? stored !== 'false' : stored === 'true';
}

export function writePreference(pref: Preference, on: boolean): void {
  try {
    localStore()?.setItem(pref.key, on ? 'true' : 'false');
  } catch (err) {
    console.error('Settings save error:', err);
  }
}

/** Where the server last chosen by one account is kept. */
export function lastServerKey(email: string): string {
  return `vpn_last_server:${email}`;
}

export function readLastServer(email: string): unknown {
  try {
    const text = localStore()?.getItem(lastServerKey(email));
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

export function writeLastServer(email: string, server: unknown): void {
  try {
    localStore()?.setItem(lastServerKey(email), JSON.stringify(server));
  } catch (err) {
    console.error('Settings save error:', err);
  }
}

/** The engine's local inbounds, which programs can be pointed at when the system proxy is left alone. */
export const LOCAL_PROXY = { http: '127.0.0.1:10809', socks: '127.0.0.1:10808' } as const;
