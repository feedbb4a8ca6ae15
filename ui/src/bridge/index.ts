import { NativeCore } from './native';
import { SimulatedCore } from './simulated';
import type { Core } from './core';

export {
  COMMAND_NAMES,
  EMPTY_STATS,
  type CommandName,
  type ConnectOptions,
  type ConnStatus,
  type Core,
  type CoreState,
  type FullSystemServiceState,
  type KillSwitchState,
  type LogLine,
  type LogPage,
  type NativeBridge,
  type TrafficStats,
  type TunnelMode,
} from './core';
export { NativeCore } from './native';
export { SimulatedCore } from './simulated';

/** The shell's bridge when the page runs inside the application, else a simulated tunnel. */
export function detectCore(win: Window | undefined = typeof window !== 'undefined' ? window : undefined): Core {
  const bridge = win?.__TAVRISOL__;
  return bridge && typeof bridge.invoke === 'function' ? new NativeCore(bridge) : new SimulatedCore();
}

/** Opens an http(s) address in the user's browser (a payment link); anything else is refused. */
export async function openExternal(core: Core, url: string): Promise<void> {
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
  await core.openUrl(parsed.href);
}
