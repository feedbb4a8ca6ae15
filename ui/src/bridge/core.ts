/** The statistics record of `vpn_get_stats`. */
export interface TrafficStats {
  upload_speed: number;
  download_speed: number;
  upload_total: number;
  download_total: number;
  connected_since: string | null;
  latency_ms: number;
}

/** The tunnel's state words, as the core's `vpn_get_status` answers them. */
export type ConnStatus = 'disconnected' | 'connecting' | 'connected' | 'error';

export const EMPTY_STATS: Readonly<TrafficStats> = Object.freeze({
  upload_speed: 0,
  download_speed: 0,
  upload_total: 0,
  download_total: 0,
  connected_since: null,
  latency_ms: 0,
});

/**
 * The commands of the native core, by the names the shell's bridge knows them. The core's
 * own table, with each command's arguments, is `commands.json` beside this file (printed by
 * `tavrisol-cmd --list-commands --json`); the tests hold this list and `NativeCore` to it.
 */
export const COMMAND_NAMES = [
  'vpn_connect',
  'vpn_disconnect',
  'vpn_get_status',
  'vpn_get_state',
  'vpn_get_stats',
  'proxy_enable',
  'proxy_disable',
  'vpn_ping',
  'autostart_get',
  'autostart_set',
  'kill_switch_get',
  'kill_switch_set',
  'full_system_service_get',
  'full_system_service_install',
  'log_read',
  'engine_info',
] as const;

/** One line of the core's log: its sequence number and its text. */
export interface LogLine {
  seq: number;
  text: string;
}

/** The answer of `log_read`: the kept lines after the asked number, and the number to ask after next. */
export interface LogPage {
  lines: LogLine[];
  next: number;
}

/** The kill switch as the native side holds it. */
export interface KillSwitchState {
  enabled: boolean;
  /** Traffic outside the tunnel is being dropped now (the tunnel fell with the switch on). */
  blocking: boolean;
  /** Not empty when this process may not change the firewall (only the proxy part holds). */
  rightsNote: string;
}

/**
 * The answer of `full_system_service_get`: whether full-system mode here goes through a helper
 * service the user may install (Windows), whether it answers, and why not.
 */
export interface FullSystemServiceState {
  service: boolean;
  available: boolean;
  reason: string | null;
}

/** How one connect is made, from the settings screen's switches. */
export interface ConnectOptions {
  /** False: proxy mode leaves the user's system proxy setting alone. */
  systemProxy: boolean;
  /** True: traffic is blocked when the tunnel drops. */
  killSwitch: boolean;
  /** True: the local network and the Russian sites go directly, not through the tunnel. */
  ruDirect?: boolean;
}

/** The answer of `engine_info`: whether the engine's data files hold the Russian entries. */
export interface EngineInfo {
  ru_geoip: boolean;
  ru_geosite: boolean;
}

/** How the running tunnel carries traffic: the whole machine's, or programs using the proxy. */
export type TunnelMode = 'full_system' | 'proxy';

/** The record of `vpn_get_state`. */
export interface CoreState {
  status: ConnStatus;
  /** Null: the core does not say (no tunnel, or it cannot tell). */
  mode: TunnelMode | null;
  kill_switch_blocking: boolean;
  /** The last failure's text, or null. */
  last_error: string | null;
}

export type CommandName = (typeof COMMAND_NAMES)[number];

/**
 * The core as the interface sees it: one method per command, plus opening an
 * address in the user's browser. Two implementations: the shell's bridge
 * (`NativeCore`) and a simulated tunnel for a plain browser (`SimulatedCore`).
 */
export interface Core {
  /** True when the commands reach a real tunnel. */
  readonly native: boolean;
  /**
   * `vpn_connect`: `configJson` is the engine configuration as compact JSON text; the
   * options go along as the optional arguments `systemProxy` and `killSwitch`.
   */
  connect(configJson: string, options?: ConnectOptions): Promise<void>;
  /** `vpn_disconnect`. */
  disconnect(): Promise<void>;
  /** `vpn_get_status`. */
  getStatus(): Promise<ConnStatus>;
  /** `vpn_get_stats`. */
  getStats(): Promise<TrafficStats>;
  /** `proxy_enable`. */
  enableSystemProxy(): Promise<void>;
  /** `proxy_disable`. */
  disableSystemProxy(): Promise<void>;
  /** `vpn_ping`: round trip to the server in milliseconds. */
  ping(host: string, port: number): Promise<number>;
  /** `autostart_get`: whether the program is registered to start at login. */
  getAutostart(): Promise<boolean>;
  /** `autostart_set`: registers (true) or removes (false) the start at login. */
  setAutostart(enabled: boolean): Promise<void>;
  /** `kill_switch_get`. */
  getKillSwitch(): Promise<KillSwitchState>;
  /** `kill_switch_set`: takes effect at once, also while connected. */
  setKillSwitch(enabled: boolean): Promise<KillSwitchState>;
  /**
   * `full_system_service_get`; absent in a stand-in without it (no service to offer).
   */
  getFullSystemService?(): Promise<FullSystemServiceState>;
  /**
   * `full_system_service_install`: installs the helper service (one administrator prompt,
   * answered when the user has answered it and the setup has ended); the service's new state.
   */
  installFullSystemService?(): Promise<FullSystemServiceState>;
  /** `log_read`: the core's log lines after `since` (every kept line without it). */
  readLog(since?: number): Promise<LogPage>;
  /** `engine_info`; absent in a stand-in that has no engine. */
  getEngineInfo?(): Promise<EngineInfo>;
  /**
   * `vpn_get_state`; null when the core does not know the command (an older core, or a
   * stand-in without it), which the interface reads as an unknown mode.
   */
  getState?(): Promise<CoreState | null>;
  /** Opens an http(s) address (already checked) in the user's browser. */
  openUrl(url: string): Promise<void>;
}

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
