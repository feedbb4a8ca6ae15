import { vi } from 'vitest';
import { AccountClient } from '../../src/api';
import type { CommandName, Core, NativeBridge } from '../../src/bridge';
import { NativeCore } from '../../src/bridge';
import type { Server } from '../../src/model';
import { createAppStore } from '../../src/store';

export const SERVER: Server = {
  id: 3, name: 'Frankfurt', country: 'de', city: 'Frankfurt', flag_emoji: '🇩🇪',
  protocol: 'vless_reality', is_premium: false, current_users: 1, max_users: 10, load_percent: 10,
};
export const CONFIG_JSON = { outbounds: [{ protocol: 'vless', settings: { vnext: [{ address: '127.0.0.10', port: 443 }] } }] };
export const LIVE_STATS = {
  upload_speed: 10, download_speed: 20, upload_total: 300, download_total: 400,
  connected_since: '2025-03-07T09:05:03.042Z', latency_ms: 33,
};

type Handler = (args: Record<string, unknown>) => unknown;

/**
 * A shell bridge whose commands answer from `commands` (a function that throws
 * fails the command; the default answers null, and "disconnected" for the status).
 * `vpn_get_state` is unknown, as to a core of today, unless `commands` answers it.
 * `log` lists the commands sent and, with the configuration source, the requests;
 * `vpn_get_state` only when `commands` answers it.
 */
export function fakeShell(commands: Partial<Record<CommandName, Handler>> = {}) {
  const log: string[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    const handler = commands[cmd as CommandName];
    if (cmd === 'vpn_get_state' && !handler) throw new Error('Unknown command: no command named "vpn_get_state" exists');
    log.push(cmd);
    if (handler) return handler(args);
    return cmd === 'vpn_get_status' ? 'disconnected' : null;
  });
  const bridge: NativeBridge = { invoke, openUrl: vi.fn(async () => {}) };
  const core: Core = new NativeCore(bridge);
  return { bridge, core, invoke, log };
}

/**
 * A fresh store on `core`, with a service client of its own (no token, nothing stored).
 * The configuration request is logged and fails when `configError` is given.
 */
export function storeWith(core: Core, log: string[], configError?: string) {
  const account = new AccountClient('http://127.0.0.1:9/api/v1', null);
  account.getVPNConfig = vi.fn(async (id: string | number) => {
    log.push(`GET /config/server/${id}`);
    if (configError) throw new Error(configError);
    return { config_json: CONFIG_JSON };
  });
  return createAppStore({ core, account });
}
