import { useEffect } from 'react';
import { accountClient, type VPNConfigAnswer } from './api';
import { EMPTY_STATS, useAppStore, type ConnStatus, type TrafficStats } from './store';

/** The bridge object the application shell injects before any page script runs. */
export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  openUrl(url: string): Promise<void>;
}

declare global {
  interface Window {
    __TAVRISOL__?: NativeBridge;
  }
}

function bridge(): NativeBridge | undefined {
  return typeof window !== 'undefined' ? window.__TAVRISOL__ : undefined;
}

/** Decided once at load: true inside the application shell. */
export const hasNativeBridge: boolean = typeof bridge()?.invoke === 'function';

/** Sends one command to the native core; only called when `hasNativeBridge` holds. */
export function invokeCommand<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') {
    return Promise.reject(new Error('Native bridge is not available'));
  }
  return b.invoke(cmd, args) as Promise<T>;
}

const SIM_CONNECT_DELAY_MS = 1500;
const SIM_TICK_MS = 1000;

/**
 * The interface's one road to the core: the seven commands. Without the
 * shell's bridge (a plain browser) it simulates a tunnel.
 */
export class TunnelController {
  _status: ConnStatus = 'disconnected';
  _stats: TrafficStats = { ...EMPTY_STATS };
  _statsInterval: ReturnType<typeof setInterval> | null = null;
  private readonly native: boolean;

  constructor(native: boolean = hasNativeBridge) {
    this.native = native;
  }

  async connect(config: VPNConfigAnswer): Promise<void> {
    if (this.native) {
      await invokeCommand('vpn_connect', { configJson: JSON.stringify(config.config_json) });
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, SIM_CONNECT_DELAY_MS));
    this._status = 'connected';
    this._stats.connected_since = new Date().toISOString();
    this._startSimStats();
  }

  async disconnect(): Promise<void> {
    if (this.native) {
      await invokeCommand('vpn_disconnect');
      return;
    }
    this._status = 'disconnected';
    this._stats = { ...EMPTY_STATS };
    this._stopSimStats();
  }

  async getStatus(): Promise<ConnStatus> {
    if (this.native) return invokeCommand<ConnStatus>('vpn_get_status');
    return this._status;
  }

  async getStats(): Promise<TrafficStats> {
    if (this.native) return invokeCommand<TrafficStats>('vpn_get_stats');
    return { ...this._stats };
  }

  async enableSystemProxy(): Promise<void> {
    if (this.native) await invokeCommand('proxy_enable');
  }

  async disableSystemProxy(): Promise<void> {
    if (this.native) await invokeCommand('proxy_disable');
  }

  async pingServer(host: string, port: number): Promise<number> {
    if (this.native) return invokeCommand<number>('vpn_ping', { host, port });
    return 30 + Math.floor(Math.random() * 120);
  }

  _startSimStats(): void {
    this._stopSimStats();
    this._statsInterval = setInterval(() => {
      const s = this._stats;
      s.download_speed = 1_000_000 + Math.random() * 5_000_000;
      s.upload_speed = 200_000 + Math.random() * 1_000_000;
      s.download_total += s.download_speed;
      s.upload_total += s.upload_speed;
      s.latency_ms = 25 + Math.floor(Math.random() * 40);
    }, SIM_TICK_MS);
  }

  _stopSimStats(): void {
    if (this._statsInterval !== null) {
      clearInterval(this._statsInterval);
      this._statsInterval = null;
    }
  }
}

export const tunnelController = new TunnelController();

const ERROR_SHOWN_MS = 3000;
let errorResetTimer: ReturnType<typeof setTimeout> | null = null;
let disconnecting = false;

/** One click on the connect button. */
export async function toggleConnection(): Promise<void> {
  const store = useAppStore.getState();
  const { status, selectedServer, stats } = store;
  if (!selectedServer) return;

  if (status === 'connected') {
    // A second click while the commands are still running sends nothing more.
    if (disconnecting) return;
    disconnecting = true;
    try {
      await tunnelController.disconnect();
      await tunnelController.disableSystemProxy();
    } catch (err) {
      console.error('Disconnect error:', err);
    } finally {
      disconnecting = false;
    }
    useAppStore.getState().setStatus('disconnected');
    useAppStore.getState().setStats(EMPTY_STATS);
    return;
  }

  if (status === 'connecting') return;

  // A new attempt during the error period replaces the pending return to
  // "disconnected", so it cannot cut the new attempt short.
  if (errorResetTimer !== null) {
    clearTimeout(errorResetTimer);
    errorResetTimer = null;
  }
  store.setStatus('connecting');
  try {
    const config = await accountClient.getVPNConfig(selectedServer.id);
    await tunnelController.connect(config);
    await tunnelController.enableSystemProxy();
    const s = useAppStore.getState();
    s.setStatus('connected');
    s.setStats({ ...stats, connected_since: new Date().toISOString() });
  } catch (err) {
    console.error('Connect error:', err);
    useAppStore.getState().setStatus('error');
    errorResetTimer = setTimeout(() => {
      errorResetTimer = null;
      if (useAppStore.getState().status === 'error') useAppStore.getState().setStatus('disconnected');
    }, ERROR_SHOWN_MS);
  }
}

const POLL_MS = 1000;

/**
 * Polls the statistics every second while `active` is true and the state is
 * "connected". A tick is skipped while the previous call is still out, and a
 * result that arrives after the state left "connected" is dropped.
 */
export function useStatsPolling(active: boolean): void {
  const connected = useAppStore((s) => s.status === 'connected');
  useEffect(() => {
    if (!active || !connected) return;
    let inFlight = false;
    const timer = setInterval(() => {
      if (inFlight) return;
      inFlight = true;
      tunnelController
        .getStats()
        .then((stats) => {
          const s = useAppStore.getState();
          if (s.status === 'connected') s.setStats(stats);
        })
        .catch(() => {
          // A failed poll is dropped; the next tick tries again.
        })
        .finally(() => {
          inFlight = false;
        });
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [active, connected]);
}

/** Opens an http(s) address in the user's browser (a payment link). */
export async function openExternal(url: string): Promise<void> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    console.error('Refusing to open an invalid address:', url);
    return;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') {
    console.error('Refusing to open a non-web address:', url);
    return;
  }
  const b = bridge();
  if (b && typeof b.openUrl === 'function') {
    try {
      await b.openUrl(parsed.href);
      return;
    } catch (err) {
      console.error('Open URL error:', err);
    }
  }
  window.open(parsed.href, '_blank');
}
