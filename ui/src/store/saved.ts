// What the program keeps of the account service's answers in the user's own storage (the
// web view's local storage), so that a service that cannot be reached does not end the
// session or the VPN: the signed-in account with its last server list, and each server's
// last engine configuration. Sign-out removes them.
import type { Server, User } from '../model';
import { readServers, readUser } from './checks';

const ACCOUNT_KEY = 'vpn_saved_account';
const CONFIG_PREFIX = 'vpn_saved_config:';

function localStore(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

function write(key: string, value: unknown): void {
  try {
    localStore()?.setItem(key, JSON.stringify(value));
  } catch (err) {
    // Storage full or refused: only the fallback is missing later.
    console.error('Saving for offline use failed:', err);
  }
}

function read(key: string): unknown {
  try {
    const text = localStore()?.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

const configKey = (email: string, serverId: Server['id']) => `${CONFIG_PREFIX}${email}:${serverId}`;

export interface SavedAccount {
  user: User;
  servers: Server[];
}

export function saveAccount(user: User, servers: Server[]): void {
  write(ACCOUNT_KEY, { user, servers });
}

/** The account last opened with the kept token, checked as a service answer; null when none. */
export function readSavedAccount(): SavedAccount | null {
  const kept = read(ACCOUNT_KEY) as Record<string, unknown> | null;
  const user = kept && typeof kept === 'object' ? readUser(kept.user) : null;
  if (!user) return null;
  return { user, servers: readServers(kept!.servers) ?? [] };
}

export function saveConfig(email: string, serverId: Server['id'], configJson: unknown): void {
  write(configKey(email, serverId), configJson);
}

/** The server's last configuration for this account, or null. */
export function readSavedConfig(email: string, serverId: Server['id']): unknown {
  const kept = read(configKey(email, serverId));
  return kept !== null && typeof kept === 'object' ? kept : null;
}

/** Removes the kept account and every kept configuration (sign-out, a rejected token). */
export function forgetSaved(): void {
  const storage = localStore();
  if (!storage) return;
  try {
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key === ACCOUNT_KEY || key?.startsWith(CONFIG_PREFIX)) keys.push(key);
    }
    for (const key of keys) storage.removeItem(key);
  } catch (err) {
    console.error('Removing saved data failed:', err);
  }
}
