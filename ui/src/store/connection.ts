import type { StateCreator } from 'zustand';
import { EMPTY_STATS, type ConnStatus, type Core, type TrafficStats } from '../bridge';
import type { Server } from '../model';
import { PREFERENCES, readLastServer, readPreference, writeLastServer } from '../preferences';
import { readServer } from './checks';
import type { AppState, ConnectionSlice } from './state';

/** What the connection needs besides the core: the server configuration from the account service. */
export interface ConfigSource {
  getVPNConfig(serverId: string | number): Promise<{ config_json: unknown }>;
}

const ERROR_SHOWN_MS = 3000;
export const POLL_MS = 1000;
/** How long a page that loads during a connect follows it before giving up. */
const SYNC_CONNECTING_TRIES = 60;
/** Where the server of a running tunnel is kept, so a reloaded page still names it. */
export const CONNECTED_SERVER_KEY = 'vpn_connected_server';
/** Set once the start's auto-connect has been considered; the web view's session storage ends with the program. */
export const AUTO_CONNECT_DONE_KEY = 'vpn_auto_connect_done';

function sessionStore(): Storage | null {
  try {
    return typeof sessionStorage !== 'undefined' ? sessionStorage : null;
  } catch {
    return null;
  }
}

export function createConnectionSlice(
  core: Core,
  config: ConfigSource,
): StateCreator<AppState, [], [], ConnectionSlice> {
  return (set, get) => {
    // Per store, not per module: a fresh store starts with none of these.
    let errorTimer: ReturnType<typeof setTimeout> | null = null;
    let disconnecting = false;
    let pollInFlight = false;
    // Counts the user's own moves; an answer that was asked for before one is stale.
    let epoch = 0;

    const clearErrorTimer = () => {
      if (errorTimer !== null) {
        clearTimeout(errorTimer);
        errorTimer = null;
      }
    };

    const rememberServer = (server: Server | null) => {
      const storage = sessionStore();
      try {
        if (server) storage?.setItem(CONNECTED_SERVER_KEY, JSON.stringify(server));
        else storage?.removeItem(CONNECTED_SERVER_KEY);
      } catch {
        // Storage full or refused: a reload then only misses the server's name.
      }
    };

    const rememberedServer = (): Server | null => {
      try {
        const text = sessionStore()?.getItem(CONNECTED_SERVER_KEY);
        return text ? readServer(JSON.parse(text)) : null;
      } catch {
        return null;
      }
    };

    /**
     * Stops the tunnel and the system proxy (unless the tunnel was made leaving it alone); a
     * failure is logged and ends the sequence.
     */
    const stopTunnel = async (proxyLeftAlone: boolean) => {
      try {
        await core.disconnect();
        if (!proxyLeftAlone) await core.disableSystemProxy();
      } catch (err) {
        console.error('Disconnect error:', err);
      }
    };

    const showFailure = () => {
      set({ status: 'error', errorCause: 'connect' });
      errorTimer = setTimeout(() => {
        errorTimer = null;
        if (get().status === 'error') set({ status: 'disconnected', errorCause: null });
      }, ERROR_SHOWN_MS);
    };

    const connect = async () => {
      const { selectedServer, stats, status } = get();
      if (!selectedServer || status === 'connecting' || status === 'connected') return;
      // A new attempt during the error period replaces the pending return to
      // "disconnected", so it cannot cut the new attempt short.
      clearErrorTimer();
      epoch++;
      const systemProxy = readPreference(PREFERENCES.systemProxy);
      const killSwitch = readPreference(PREFERENCES.killSwitch);
      set({ status: 'connecting', errorCause: null, proxyLeftAlone: !systemProxy });
      let tunnelUp = false;
      try {
        const answer = await config.getVPNConfig(selectedServer.id);
        await core.connect(JSON.stringify(answer.config_json), { systemProxy, killSwitch });
        tunnelUp = true;
        if (systemProxy) await core.enableSystemProxy();
        rememberServer(selectedServer);
        set({ status: 'connected', stats: { ...stats, connected_since: new Date().toISOString() } });
      } catch (err) {
        console.error('Connect error:', err);
        // The tunnel came up but a later step failed: stop it, so the core does not
        // carry traffic (or hold the system proxy) while the screen says it failed.
        if (tunnelUp) await stopTunnel(!systemProxy);
        showFailure();
      }
    };

    const disconnect = async () => {
      // A second click while the commands are still running sends nothing more.
      if (disconnecting) return;
      disconnecting = true;
      epoch++;
      try {
        await stopTunnel(get().proxyLeftAlone);
      } finally {
        disconnecting = false;
      }
      rememberServer(null);
      set({ status: 'disconnected', stats: EMPTY_STATS, errorCause: null });
    };

    /** The core says the tunnel is not up while the screen says it is. */
    const followCore = (coreStatus: ConnStatus) => {
      epoch++;
      rememberServer(null);
      if (coreStatus === 'error') set({ status: 'error', errorCause: 'dropped', stats: EMPTY_STATS });
      else set({ status: 'disconnected', errorCause: null, stats: EMPTY_STATS });
    };

    const poll = async () => {
      if (pollInFlight) return;
      pollInFlight = true;
      const asked = epoch;
      const current = () => asked === epoch && !disconnecting && get().status === 'connected';
      try {
        const coreStatus = await core.getStatus();
        if (!current()) return;
        if (coreStatus === 'error' || coreStatus === 'disconnected') {
          followCore(coreStatus);
          return;
        }
        const stats = await core.getStats();
        if (current()) set({ stats });
      } catch {
        // A failed poll is dropped; the next tick tries again.
      } finally {
        pollInFlight = false;
      }
    };

    const startPolling = (now = false) => {
      if (now) void poll();
      const timer = setInterval(() => void poll(), POLL_MS);
      return () => clearInterval(timer);
    };

    const syncWithCore = async () => {
      const asked = epoch;
      for (let tries = 0; tries < SYNC_CONNECTING_TRIES; tries++) {
        let coreStatus: ConnStatus;
        try {
          coreStatus = await core.getStatus();
        } catch (err) {
          console.error('Status check failed:', err);
          return;
        }
        if (asked !== epoch) return;
        if (coreStatus === 'connected') {
          let stats: TrafficStats = EMPTY_STATS;
          try {
            stats = await core.getStats();
          } catch {
            // The first poll fills them in.
          }
          if (asked !== epoch) return;
          const server = get().selectedServer ?? rememberedServer();
          // A tunnel made before the reload: the switch as it stands says how it was made.
          const proxyLeftAlone = !readPreference(PREFERENCES.systemProxy);
          set({ status: 'connected', errorCause: null, stats, selectedServer: server, proxyLeftAlone });
          return;
        }
        if (coreStatus === 'error') {
          rememberServer(null);
          set({ status: 'error', errorCause: 'dropped' });
          return;
        }
        if (coreStatus !== 'connecting') {
          rememberServer(null);
          if (get().status === 'connecting') set({ status: 'disconnected' });
          return;
        }
        // Another page's connect is still running in the core: follow it to its end.
        set({ status: 'connecting' });
        await new Promise((resolve) => setTimeout(resolve, POLL_MS));
        if (asked !== epoch) return;
      }
      set({ status: 'disconnected' });
    };

    const chooseServer = (server: Server) => {
      set({ selectedServer: server });
      const user = get().user;
      if (user) writeLastServer(user.email, server);
    };

    const lastServer = (): Server | null => {
      const user = get().user;
      return user ? readServer(readLastServer(user.email)) : null;
    };

    const autoConnectOnStart = async () => {
      const storage = sessionStore();
      try {
        if (storage?.getItem(AUTO_CONNECT_DONE_KEY)) return;
        storage?.setItem(AUTO_CONNECT_DONE_KEY, '1');
      } catch {
        // Without session storage a reload may connect again; the connect refuses a
        // second tunnel while one is up or starting.
      }
      if (!readPreference(PREFERENCES.autoConnect)) return;
      const server = lastServer();
      if (!server || get().status !== 'disconnected') return;
      set({ selectedServer: server });
      await connect();
    };

    return {
      core,
      status: 'disconnected',
      stats: EMPTY_STATS,
      errorCause: null,
      proxyLeftAlone: false,
      setStatus: (status) => set({ status }),
      setStats: (stats) => set({ stats }),
      toggleConnection: async () => {
        const { status, selectedServer } = get();
        if (status === 'connected') return disconnect();
        if (!selectedServer || status === 'connecting') return;
        return connect();
      },
      connect,
      disconnect,
      poll,
      startPolling,
      syncWithCore,
      chooseServer,
      lastServer,
      autoConnectOnStart,
    };
  };
}
