import type { StateCreator } from 'zustand';
import { EMPTY_STATS, type ConnStatus, type Core, type TrafficStats } from '../bridge';
import type { Server } from '../model';
import { PREFERENCES, readLastServer, readPreference, writeLastServer } from '../preferences';
import { readServer } from './checks';
import { engineReason, errorText, proxyReason, serviceReason, serviceUnreachable } from './reasons';
import { readSavedConfig, saveConfig } from './saved';
import { addSample, EMPTY_WINDOW } from '../speedWindow';
import type { AppState, ConnectionSlice, FailureReason } from './state';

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

    /**
     * Asks the native side whether the kill switch drops traffic now; a failed question
     * counts as not blocking.
     */
    const readBlocked = async (): Promise<boolean> => {
      try {
        return (await core.getKillSwitch())?.blocking === true;
      } catch {
        return false;
      }
    };

    /** The core's own state, when it knows the command; null otherwise or on failure. */
    const readCoreState = async () => {
      try {
        return (await core.getState?.()) ?? null;
      } catch {
        return null;
      }
    };

    /** Takes the tunnel's mode from the core once it is up. */
    const learnMode = async (asked: number) => {
      const state = await readCoreState();
      if (asked !== epoch || get().status !== 'connected') return;
      const mode = state?.mode ?? null;
      set({ mode, modeNote: mode === 'proxy' ? state?.last_error ?? null : null });
    };

    /** After a drop: the reason the core gives, and whether the kill switch now blocks. */
    const learnDrop = async (asked: number) => {
      const [state, blocked] = await Promise.all([readCoreState(), readBlocked()]);
      if (asked !== epoch || get().status !== 'error') return;
      set({ blocked, reason: state?.last_error ? engineReason(state.last_error) : get().reason });
    };

    const showFailure = (reason: FailureReason, askBlock: boolean) => {
      const asked = epoch;
      set({ status: 'error', errorCause: 'connect', reason });
      const blockedNow = askBlock ? readBlocked() : Promise.resolve(false);
      void blockedNow.then((blocked) => {
        if (asked === epoch && blocked) set({ blocked: true, status: 'error', errorCause: 'connect' });
      });
      errorTimer = setTimeout(() => {
        errorTimer = null;
        // Over a block the error stays: "Подключиться" would hide that nothing gets through.
        if (get().status === 'error' && !get().blocked) set({ status: 'disconnected', errorCause: null });
      }, ERROR_SHOWN_MS);
    };

    /** The server's configuration: from the service, else the one kept from its last answer. */
    const fetchConfig = async (server: Server): Promise<{ config: unknown; saved: boolean }> => {
      const email = get().user?.email;
      try {
        const answer = await config.getVPNConfig(server.id);
        if (email) saveConfig(email, server.id, answer.config_json);
        return { config: answer.config_json, saved: false };
      } catch (err) {
        const kept = email && serviceUnreachable(err) ? readSavedConfig(email, server.id) : null;
        if (kept === null) throw err;
        console.error('Configuration request failed, using the saved one:', err);
        return { config: kept, saved: true };
      }
    };

    const connect = async () => {
      const { selectedServer, stats, status } = get();
      if (!selectedServer || status === 'connecting' || status === 'connected') return;
      // A new attempt during the error period replaces the pending return to
      // "disconnected", so it cannot cut the new attempt short.
      clearErrorTimer();
      const mine = ++epoch;
      const wasBlocked = get().blocked;
      const systemProxy = readPreference(PREFERENCES.systemProxy);
      const killSwitch = readPreference(PREFERENCES.killSwitch);
      const ruDirect = readPreference(PREFERENCES.ruDirect);
      set({
        status: 'connecting',
        errorCause: null,
        proxyLeftAlone: !systemProxy,
        reason: null,
        mode: null,
        modeNote: null,
        savedConfigInUse: false,
        speed: EMPTY_WINDOW,
      });
      // "Отмена" (or any other move) came in meanwhile: the attempt ends without a word.
      const cancelled = () => mine !== epoch;
      let tunnelUp = false;
      let stage: 'service' | 'core' | 'proxy' = 'service';
      try {
        const { config: configJson, saved } = await fetchConfig(selectedServer);
        if (cancelled()) return;
        stage = 'core';
        await core.connect(JSON.stringify(configJson), {
          systemProxy,
          killSwitch,
          // Sent only when on: off is the core's default.
          ...(ruDirect ? { ruDirect } : {}),
        });
        tunnelUp = true;
        if (cancelled()) {
          // The cancel's disconnect may have reached the core before this connect did.
          await stopTunnel(!systemProxy);
          return;
        }
        stage = 'proxy';
        if (systemProxy) await core.enableSystemProxy();
        if (cancelled()) {
          // The cancel's proxy_disable may have come before this proxy_enable.
          await stopTunnel(!systemProxy);
          return;
        }
        rememberServer(selectedServer);
        set({
          status: 'connected',
          blocked: false,
          savedConfigInUse: saved,
          stats: { ...stats, connected_since: new Date().toISOString() },
        });
        void learnMode(mine);
      } catch (err) {
        console.error('Connect error:', err);
        // The tunnel came up but a later step failed: stop it, so the core does not
        // carry traffic (or hold the system proxy) while the screen says it failed.
        if (tunnelUp) await stopTunnel(!systemProxy);
        if (cancelled()) return;
        const reason =
          stage === 'service' ? serviceReason(err) : stage === 'core' ? engineReason(errorText(err)) : proxyReason(errorText(err));
        showFailure(reason, killSwitch || wasBlocked);
      }
    };

    const disconnect = async () => {
      // A second click while the commands are still running sends nothing more.
      if (disconnecting) return;
      disconnecting = true;
      clearErrorTimer();
      epoch++;
      const wasBlocked = get().blocked;
      try {
        await stopTunnel(get().proxyLeftAlone);
      } finally {
        disconnecting = false;
      }
      rememberServer(null);
      const reset = {
        stats: EMPTY_STATS,
        speed: EMPTY_WINDOW,
        reason: null,
        mode: null,
        modeNote: null,
        savedConfigInUse: false,
      };
      // The disconnect lifts the block; should the core still block, the screen keeps saying so.
      if (wasBlocked && (await readBlocked())) {
        set({ ...reset, status: 'error', errorCause: 'dropped', blocked: true });
        return;
      }
      set({ ...reset, status: 'disconnected', errorCause: null, blocked: false });
    };

    /** The core says the tunnel is not up while the screen says it is. */
    const followCore = (coreStatus: ConnStatus) => {
      const asked = ++epoch;
      rememberServer(null);
      const reset = { stats: EMPTY_STATS, speed: EMPTY_WINDOW, mode: null, modeNote: null, savedConfigInUse: false };
      if (coreStatus === 'error') {
        set({ ...reset, status: 'error', errorCause: 'dropped' });
        void learnDrop(asked);
      } else set({ ...reset, status: 'disconnected', errorCause: null });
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
        if (current()) set({ stats, speed: addSample(get().speed, stats, performance.now()) });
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
          set({
            status: 'connected',
            errorCause: null,
            stats,
            speed: addSample(EMPTY_WINDOW, stats, performance.now()),
            selectedServer: server,
            proxyLeftAlone,
          });
          void learnMode(asked);
          return;
        }
        if (coreStatus === 'error') {
          rememberServer(null);
          set({ status: 'error', errorCause: 'dropped' });
          void learnDrop(asked);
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
      const { selectedServer: before, status, switching } = get();
      set({ selectedServer: server, reason: null });
      const user = get().user;
      if (user) writeLastServer(user.email, server);
      if (status !== 'connected' || switching || before?.id === server.id) return;
      // The card and the tunnel must agree: the tunnel is made again to the new server.
      set({ switching: true });
      void (async () => {
        try {
          await disconnect();
          await connect();
        } finally {
          set({ switching: false });
        }
      })();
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
      speed: EMPTY_WINDOW,
      errorCause: null,
      proxyLeftAlone: false,
      reason: null,
      blocked: false,
      mode: null,
      modeNote: null,
      savedConfigInUse: false,
      switching: false,
      setStatus: (status) => set({ status }),
      setStats: (stats) => set({ stats }),
      toggleConnection: async () => {
        const { status, selectedServer } = get();
        if (status === 'connected') return disconnect();
        if (!selectedServer || status === 'connecting') return;
        return connect();
      },
      cancelConnect: async () => {
        if (get().status === 'connecting') await disconnect();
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
