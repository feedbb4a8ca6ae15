// The interface's commands against the core's table (`src/bridge/commands.json`, the output
// of `tavrisol-cmd --list-commands --json`; the core's tests hold that file to the program's
// output). Every method of NativeCore is called and what it sends is checked against the
// table: a known name, declared argument names, each of its declared type, none missing.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { COMMAND_NAMES, NativeCore, type Core } from '../../src/bridge';

interface TableArgument {
  name: string;
  type: 'text' | 'bool' | 'port' | 'number';
  optional: boolean;
}
interface TableCommand {
  name: string;
  managerLock: boolean;
  arguments: TableArgument[];
}

const table: TableCommand[] = JSON.parse(
  fs.readFileSync(path.resolve(__dirname, '../../src/bridge/commands.json'), 'utf8'),
);

/** Each method of the interface's core with arguments to call it with; a new method needs a row here. */
const CALLS: Record<Exclude<keyof Core, 'native' | 'openUrl'>, ((core: Core) => Promise<unknown>)[]> = {
  connect: [
    (core) => core.connect('{}'),
    (core) => core.connect('{}', { systemProxy: false, killSwitch: true }),
    (core) => core.connect('{}', { systemProxy: true, killSwitch: false, ruDirect: true }),
  ],
  disconnect: [(core) => core.disconnect()],
  getStatus: [(core) => core.getStatus()],
  getState: [(core) => core.getState!()],
  getStats: [(core) => core.getStats()],
  enableSystemProxy: [(core) => core.enableSystemProxy()],
  disableSystemProxy: [(core) => core.disableSystemProxy()],
  ping: [(core) => core.ping('127.0.0.10', 443)],
  getAutostart: [(core) => core.getAutostart()],
  setAutostart: [(core) => core.setAutostart(true)],
  getKillSwitch: [(core) => core.getKillSwitch()],
  setKillSwitch: [(core) => core.setKillSwitch(false)],
  getFullSystemService: [(core) => core.getFullSystemService!()],
  installFullSystemService: [(core) => core.installFullSystemService!()],
  readLog: [(core) => core.readLog(), (core) => core.readLog(12)],
  getEngineInfo: [(core) => core.getEngineInfo!()],
};

function fitsType(value: unknown, type: TableArgument['type']): boolean {
  switch (type) {
    case 'text':
      return typeof value === 'string';
    case 'bool':
      return typeof value === 'boolean';
    case 'port':
      return Number.isInteger(value) && (value as number) >= 0 && (value as number) <= 65535;
    case 'number':
      return typeof value === 'number' && Number.isFinite(value);
  }
}

describe('the command list', () => {
  it('names the commands of the core table', () => {
    expect(table.length).toBeGreaterThan(0);
    expect([...COMMAND_NAMES].sort()).toEqual(table.map((command) => command.name).sort());
  });

  it('NativeCore sends only commands of the table, with their declared arguments', async () => {
    const invoke = vi.fn(async (_cmd: string, _args?: Record<string, unknown>) => null as unknown);
    const core = new NativeCore({ invoke, openUrl: vi.fn(async () => {}) });
    const methods = Object.getOwnPropertyNames(NativeCore.prototype).filter(
      (name) => !['constructor', 'invoke', 'openUrl'].includes(name),
    );
    expect(methods.sort()).toEqual(Object.keys(CALLS).sort());
    for (const calls of Object.values(CALLS)) {
      for (const call of calls) await call(core);
    }

    const sent = new Set<string>();
    for (const [cmd, args = {}] of invoke.mock.calls) {
      sent.add(cmd);
      const command = table.find((entry) => entry.name === cmd);
      expect(command, `${cmd} is not in the core table`).toBeDefined();
      const declared = new Map(command!.arguments.map((argument) => [argument.name, argument]));
      for (const [key, value] of Object.entries(args)) {
        const argument = declared.get(key);
        expect(argument, `${cmd} sends the undeclared argument ${key}`).toBeDefined();
        expect(fitsType(value, argument!.type), `${cmd}: ${key} is no ${argument!.type}`).toBe(true);
      }
      for (const argument of command!.arguments) {
        if (!argument.optional) expect(args, `${cmd} misses ${argument.name}`).toHaveProperty(argument.name);
      }
    }
    expect([...sent].sort()).toEqual(table.map((command) => command.name).sort());
  });
});
