import type {
  CommandName,
  ConnectOptions,
  ConnStatus,
  Core,
  CoreState,
  EngineInfo,
  FullSystemServiceState,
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

  getFullSystemService(): Promise<FullSystemServiceState> {
    return this.invoke<FullSystemServiceState>('full_system_service_get');
  }

  installFullSystemService(): Promise<FullSystemServiceState> {
    return this.invoke<FullSystemServiceState>('full_system_service_install');
  }

  readLog(since?: number): Promise<LogPage> {
    return this.invoke<LogPage>('log_read', since === undefined ? {} : { since });
  }

  async getEngineInfo(): Promise<EngineInfo> {
    const answer = await this.invoke<unknown>('engine_info');
    const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
    return { ru_geoip: a.ru_geoip === true, ru_geosite: a.ru_geosite === true };
  }

  async getState(): Promise<CoreState | null> {
    let answer: unknown;
    try {
      answer = await this.invoke<unknown>('vpn_get_state');
    } catch (err) {
      if (/unknown command/i.test(err instanceof Error ? err.message : String(err))) return null;
      throw err;
    }
    return readCoreState(answer);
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

const MODES = ['full_system', 'proxy'];
const STATUSES = ['disconnected', 'connecting', 'connected', 'error'];

/** The record of `vpn_get_state` as it came; anything not of its shape counts as none. */
export function readCoreState(answer: unknown): CoreState | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  if (!STATUSES.includes(a.status as string)) return null;
  return {
    status: a.status as ConnStatus,
    mode: MODES.includes(a.mode as string) ? (a.mode as CoreState['mode']) : null,
    kill_switch_blocking: a.kill_switch_blocking === true,
    last_error: typeof a.last_error === 'string' && a.last_error !== '' ? a.last_error : null,
  };
}
