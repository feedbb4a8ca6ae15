import type {
  CommandName,
  ConnectOptions,
  ConnStatus,
  Core,
  KillSwitchState,
  LogPage,
  NativeBridge,
  TrafficStats,
} from './core';

/** The commands sent through the shell's bridge object. */
export class NativeCore implements Core {
  readonly native = true;
  private readonly bridge: NativeBridge;

  constructor(bridge: NativeBridge) {
    this.bridge = bridge;
  }

  private invoke<T>(cmd: CommandName, args: Record<string, unknown> = {}): Promise<T> {
    return this.bridge.invoke(cmd, args) as Promise<T>;
  }

  async connect(configJson: string, options?: ConnectOptions): Promise<void> {
    await this.invoke('vpn_connect', options ? { configJson, ...options } : { configJson });
  }

  async disconnect(): Promise<void> {
    await this.invoke('vpn_disconnect');
  }

  getStatus(): Promise<ConnStatus> {
    return this.invoke<ConnStatus>('vpn_get_status');
  }

  getStats(): Promise<TrafficStats> {
    return this.invoke<TrafficStats>('vpn_get_stats');
  }

  async enableSystemProxy(): Promise<void> {
    await this.invoke('proxy_enable');
  }

  async disableSystemProxy(): Promise<void> {
    await this.invoke('proxy_disable');
  }

  ping(host: string, port: number): Promise<number> {
    return this.invoke<number>('vpn_ping', { host, port });
  }

  async getAutostart(): Promise<boolean> {
    return (await this.invoke<unknown>('autostart_get')) === true;
  }

  async setAutostart(enabled: boolean): Promise<void> {
    await this.invoke('autostart_set', { enabled });
  }

  async getKillSwitch(): Promise<KillSwitchState> {
    return this.invoke<KillSwitchState>('kill_switch_get');
  }

  async setKillSwitch(enabled: boolean): Promise<KillSwitchState> {
    return this.invoke<KillSwitchState>('kill_switch_set', { enabled });
  }

  readLog(since?: number): Promise<LogPage> {
    return this.invoke<LogPage>('log_read', since === undefined ? {} : { since });
  }

  async openUrl(url: string): Promise<void> {
    if (typeof this.bridge.openUrl === 'function') {
      try {
        await this.bridge.openUrl(url);
        return;
      } catch (err) {
        console.error('Open URL error:', err);
      }
    }
    window.open(url, '_blank');
  }
}
