// The server list's part of the store: each server's latency (measured with the core's
// `vpn_ping` to the address and port of the server's configuration), the account's
// starred servers, and whether its subscription is known, for the premium servers' locks.
import type { StateCreator } from 'zustand';
import type { Core } from '../bridge';
import type { Server, Subscription } from '../model';
import { PingQueue } from '../pingQueue';
import { endpointOf, isLocked, subscriptionActive, type Endpoint, type SortKey } from '../serverList';
import { readSavedConfig, saveConfig } from './saved';
import type { AppState, ServerListSlice } from './state';

/** Measurements running at once: the core answers them one after another anyway. */
export const PING_LIMIT = 4;
/** How long a measured latency (or a failure) stands before the list asks again. */
export const LATENCY_KEPT_MS = 60_000;

const FAVOURITES_PREFIX = 'vpn_favourites:';
export const SORT_KEY = 'vpn_server_sort';
const SORT_KEYS: readonly SortKey[] = ['latency', 'load', 'name'];

/** The service requests the list needs. */
export interface ServerListSource {
  getVPNConfig(serverId: string | number): Promise<{ config_json: unknown }>;
  getCurrentSubscription(): Promise<Subscription | null>;
}

function localStore(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

export const favouritesKey = (email: string) => `${FAVOURITES_PREFIX}${email}`;

function readFavourites(email: string): string[] {
  try {
    const kept: unknown = JSON.parse(localStore()?.getItem(favouritesKey(email)) ?? '[]');
    return Array.isArray(kept) ? kept.filter((id): id is string => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

function writeFavourites(email: string, ids: readonly string[]): void {
  try {
    localStore()?.setItem(favouritesKey(email), JSON.stringify(ids));
  } catch (err) {
    console.error('Saving the favourites failed:', err);
  }
}

function readSort(): SortKey {
  try {
    const kept = localStore()?.getItem(SORT_KEY);
    return SORT_KEYS.includes(kept as SortKey) ? (kept as SortKey) : 'name';
  } catch {
    return 'name';
  }
}

export function createServerListSlice(
  core: Core,
  source: ServerListSource,
): StateCreator<AppState, [], [], ServerListSlice> {
  return (set, get) => {
    const queue = new PingQueue({ limit: PING_LIMIT, ttlMs: LATENCY_KEPT_MS });
    // Per account and server: the address the configuration names, learnt once.
    const endpoints = new Map<string, Endpoint>();

    const accountOf = () => get().user?.email ?? '';
    /** The subscription in the store was asked for by this account since its list opened. */
    const subscriptionKnown = () => get().subscriptionKnownFor === accountOf();

    /** The server's endpoint: learnt before, else from its kept configuration, else asked of the service once. */
    const endpointFor = async (email: string, server: Server): Promise<Endpoint> => {
      const key = `${email}:${server.id}`;
      const known = endpoints.get(key);
      if (known) return known;
      let found = email ? endpointOf(readSavedConfig(email, server.id)) : null;
      if (!found) {
        const answer = await source.getVPNConfig(server.id);
        found = endpointOf(answer?.config_json);
        if (found && email) saveConfig(email, server.id, answer.config_json);
      }
      if (!found) throw new Error('The configuration names no server address');
      endpoints.set(key, found);
      return found;
    };

    const setLatency = (id: string, latency: AppState['latencies'][string]) =>
      set({ latencies: { ...get().latencies, [id]: latency } });

    const measureLatencies = async (fresh = false) => {
      const email = accountOf();
      const subscribed = subscriptionActive(get().subscription);
      const jobs: Array<Promise<void>> = [];
      const measuring: AppState['latencies'] = {};
      for (const server of get().servers) {
        const id = String(server.id);
        // Its configuration is refused without a subscription: nothing to measure.
        if (subscriptionKnown() && isLocked(server, subscribed)) continue;
        const key = `${email}:${id}`;
        const kept = fresh ? null : queue.cached(key);
        if (kept) {
          measuring[id] = kept;
          continue;
        }
        measuring[id] = { state: 'measuring' };
        const job = queue.request(
          key,
          async () => {
            const { host, port } = await endpointFor(email, server);
            return core.ping(host, port);
          },
          fresh,
        );
        jobs.push(
          job.then((result) => {
            // Another account came meanwhile: its list is not this one's.
            if (accountOf() === email) setLatency(id, result);
          }),
        );
      }
      // A fresh table: servers gone from the list, or locked now, keep no value.
      set({ latencies: measuring });
      await Promise.all(jobs);
    };

    return {
      latencies: {},
      favourites: [],
      subscriptionKnownFor: null,
      serverSort: readSort(),
      openServerList: async () => {
        set({ favourites: readFavourites(accountOf()) });
        const email = accountOf();
        const access = get()
          .refreshSubscription()
          .then(() => set({ subscriptionKnownFor: email }))
          .catch((err: unknown) => console.error('Subscription check failed:', err));
        await Promise.all([access, measureLatencies(false)]);
      },
      measureLatencies,
      toggleFavourite: (serverId) => {
        const email = accountOf();
        const id = String(serverId);
        const now = get().favourites;
        const favourites = now.includes(id) ? now.filter((x) => x !== id) : [...now, id];
        set({ favourites });
        if (email) writeFavourites(email, favourites);
      },
      setServerSort: (serverSort) => {
        set({ serverSort });
        try {
          localStore()?.setItem(SORT_KEY, serverSort);
        } catch {
          // Only the choice is not kept for the next start.
        }
      },
    };
  };
}
