import { PREFERENCES, readPreference } from '../preferences';
import {
  EMPTY_STATS,
  type ConnectOptions,
  type ConnStatus,
  type Core,
  type EngineInfo,
  type KillSwitchState,
  type LogPage,
  type TrafficStats,
} from './core';

export const SIM_CONNECT_DELAY_MS = 1500;
const SIM_TICK_MS = 1000;

/**
 * A tunnel that exists only in the page, so that every screen can be shown and
 * tried in a plain browser: connecting takes 1.5 s, the statistics change each second.
 */
export class SimulatedCore implements Core {
  readonly native = false;
  private status: ConnStatus = 'disconnected';
  private stats: TrafficStats = { ...EMPTY_STATS };
  private timer: ReturnType<typeof setInterval> | null = null;
  /** The page's own record stands in for the login registration a plain browser lacks. */
  private autostart: boolean | null = null;
  private killSwitch: boolean | null = null;

  async connect(_configJson: string, _options?: ConnectOptions): Promise<void> {
    await new Promise((resolve) => setTimeout(resolve, SIM_CONNECT_DELAY_MS));
    this.status = 'connected';
    this.stats = { ...EMPTY_STATS, connected_since: new Date().toISOString() };
    this.startTicks();
  }

  async disconnect(): Promise<void> {
    this.status = 'disconnected';
    this.stats = { ...EMPTY_STATS };
    this.stopTicks();
  }

  async getStatus(): Promise<ConnStatus> {
    return this.status;
  }

  async getStats(): Promise<TrafficStats> {
    return { ...this.stats };
  }

  async enableSystemProxy(): Promise<void> {}

  async disableSystemProxy(): Promise<void> {}

  async ping(_host: string, _port: number): Promise<number> {
    return 30 + Math.floor(Math.random() * 120);
  }

  async getAutostart(): Promise<boolean> {
    return this.autostart ?? readPreference(PREFERENCES.launchAtStartup);
  }

  async getKillSwitch(): Promise<KillSwitchState> {
    const enabled = this.killSwitch ?? readPreference(PREFERENCES.killSwitch);
    return { enabled, blocking: false, rightsNote: '' };
  }

  async setKillSwitch(enabled: boolean): Promise<KillSwitchState> {
    this.killSwitch = enabled;
    return { enabled, blocking: false, rightsNote: '' };
  }

  async setAutostart(enabled: boolean): Promise<void> {
    this.autostart = enabled;
  }

  /** The simulated engine has every data file entry. */
  async getEngineInfo(): Promise<EngineInfo> {
    return { ru_geoip: true, ru_geosite: true };
  }

  /** The simulated tunnel keeps no log. */
  async readLog(since?: number): Promise<LogPage> {
    return { lines: [], next: since ?? 0 };
  }

  async openUrl(url: string): Promise<void> {
    window.open(url, '_blank');
  }

  private startTicks(): void {
    this.stopTicks();
    this.timer = setInterval(() => {
      const s = this.stats;
      s.download_speed = 1_000_000 + Math.random() * 5_000_000;
      s.upload_speed = 200_000 + Math.random() * 1_000_000;
      s.download_total += s.download_speed;
      s.upload_total += s.upload_speed;
      s.latency_ms = 25 + Math.floor(Math.random() * 40);
    }, SIM_TICK_MS);
  }

  private stopTicks(): void {
    if (this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }
}
