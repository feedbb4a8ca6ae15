// What the connection says about protection and what the user can do next: a kill switch
// that blocks, a connect cancelled, the reason of a failure, a server changed while
// connected, a sign-out while connected, and the saved account and configurations that
// carry a session through a service that cannot be reached.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AccountClient, ApiError, SERVICE_UNREACHABLE } from '../../src/api';
import type { CommandName } from '../../src/bridge';
import { createAppStore } from '../../src/store';
import { SIGNED_OUT_DISCONNECTED } from '../../src/store/account';
import { PREFERENCES, lastServerKey } from '../../src/preferences';
import { CONFIG_JSON, SERVER, fakeShell } from './fakeCore';

const ME = { username: 'ann', email: 'a@b.c', sub_token: 's' };
const OTHER = { ...SERVER, id: 5, name: 'Amsterdam', country: 'nl', city: 'Amsterdam' };
const BLOCKING = { enabled: true, blocking: true, rightsNote: '' };
const OPEN = { enabled: true, blocking: false, rightsNote: '' };

type Commands = Partial<Record<CommandName, (args: Record<string, unknown>) => unknown>>;

/** A signed-in store on a fake shell; `config` answers the configuration request. */
function setup(commands: Commands = {}, config: (id: string | number) => Promise<unknown> = async () => ({ config_json: CONFIG_JSON })) {
  const shell = fakeShell(commands);
  const account = new AccountClient('http://127.0.0.1:9/api/v1', null);
  account.getVPNConfig = vi.fn(async (id: string | number) => {
    shell.log.push(`GET /config/server/${id}`);
    return (await config(id)) as { config_json: unknown };
  });
  const store = createAppStore({ core: shell.core, account });
  store.setState({ user: ME, selectedServer: SERVER });
  return { ...shell, store, account };
}

/** A promise and the functions that settle it. */
function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe('the kill switch blocking after a drop', () => {
  it('shows the block until a disconnect lifts it; a failed reconnect never falls back to "disconnected"', async () => {
    localStorage.setItem(PREFERENCES.killSwitch.key, 'true');
    let coreStatus = 'connected';
    let blocking = false;
    let connectError = '';
    const { store, log } = setup({
      vpn_connect: () => {
        if (connectError) throw new Error(connectError);
        return null;
      },
      vpn_get_status: () => coreStatus,
      kill_switch_get: () => (blocking ? BLOCKING : OPEN),
      vpn_disconnect: () => {
        blocking = false;
        return null;
      },
    });
    await store.getState().connect();
    expect(store.getState().status).toBe('connected');

    coreStatus = 'error';
    blocking = true;
    await store.getState().poll();
    await vi.waitFor(() => expect(store.getState()).toMatchObject({ status: 'error', errorCause: 'dropped', blocked: true }));

    // The reconnect fails: the error stays past its 3 s, the block with it.
    connectError = 'Failed to start XRay: exit 23';
    log.length = 0;
    await store.getState().toggleConnection();
    expect(log).toEqual(['GET /config/server/3', 'vpn_connect', 'kill_switch_get']);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.getState()).toMatchObject({ status: 'error', blocked: true });
    expect(store.getState().reason).toEqual({ kind: 'engine', text: 'Ошибка движка: Failed to start XRay: exit 23' });

    // The disconnect lifts the block, asked again afterwards.
    log.length = 0;
    await store.getState().disconnect();
    expect(log).toEqual(['vpn_disconnect', 'proxy_disable', 'kill_switch_get']);
    expect(store.getState()).toMatchObject({ status: 'disconnected', blocked: false, reason: null });
  });

  it('switching the kill switch off over a block ends the blocked state', async () => {
    const { store } = setup({ kill_switch_set: () => ({ enabled: false, blocking: false, rightsNote: '' }) });
    store.setState({ status: 'error', errorCause: 'dropped', blocked: true });
    await store.getState().writeKillSwitch(false);
    expect(store.getState().blocked).toBe(false);
  });

  it('a disconnect that leaves the core blocking keeps the blocked state', async () => {
    const { store } = setup({ kill_switch_get: () => BLOCKING });
    store.setState({ status: 'error', errorCause: 'dropped', blocked: true });
    await store.getState().disconnect();
    expect(store.getState()).toMatchObject({ status: 'error', blocked: true });
  });
});

describe('"Отмена" during a connect', () => {
  it('while the configuration is fetched: the disconnect goes out, no vpn_connect follows', async () => {
    const pending = deferred();
    const { store, log } = setup({}, () => pending.promise);
    const connecting = store.getState().connect();
    expect(store.getState().status).toBe('connecting');
    await store.getState().cancelConnect();
    expect(store.getState().status).toBe('disconnected');
    pending.resolve({ config_json: CONFIG_JSON });
    await connecting;
    expect(log).toEqual(['GET /config/server/3', 'vpn_disconnect', 'proxy_disable']);
    expect(store.getState()).toMatchObject({ status: 'disconnected', reason: null });
  });

  it.each([
    ['vpn_connect', ['GET /config/server/3', 'vpn_connect', 'vpn_disconnect', 'proxy_disable', 'vpn_disconnect', 'proxy_disable']],
    ['proxy_enable', ['GET /config/server/3', 'vpn_connect', 'proxy_enable', 'vpn_disconnect', 'proxy_disable', 'vpn_disconnect', 'proxy_disable']],
  ] as const)('while %s runs: what it makes after the cancel is undone again', async (slow, expected) => {
    const pending = deferred();
    const { store, log } = setup({ [slow]: () => pending.promise });
    const connecting = store.getState().connect();
    await vi.waitFor(() => expect(log).toContain(slow));
    await store.getState().cancelConnect();
    pending.resolve(null);
    await connecting;
    expect(log).toEqual(expected);
    expect(store.getState()).toMatchObject({ status: 'disconnected', reason: null });
  });
});

describe('the reason of a failed connect', () => {
  it.each([
    ['a server that needs a subscription', new ApiError('Сервер доступен только с активной подпиской', 403), null,
      { kind: 'subscription', text: 'Сервер доступен только с активной подпиской' }],
    ['the service unreachable', new ApiError(SERVICE_UNREACHABLE, 0), null, { kind: 'service', text: SERVICE_UNREACHABLE }],
    ['the service failing', new ApiError('Internal Server Error', 502), null, { kind: 'service', text: SERVICE_UNREACHABLE }],
    ['a refusal of the service', new ApiError('Сервер не найден', 404), null, { kind: 'other', text: 'Сервер не найден' }],
    ['the engine missing', null, 'XRay not found at "/usr/local/bin/xray"',
      { kind: 'engine-missing', detail: 'XRay not found at "/usr/local/bin/xray"' }],
    ['the engine failing', null, 'XRay exited with code 23', { kind: 'engine', text: 'Ошибка движка: XRay exited with code 23' }],
    ['the system proxy refused', null, 'proxy:gsettings failed', { kind: 'other', text: 'Не удалось включить системный прокси: gsettings failed' }],
  ])('%s', async (_name, configError, coreError, reason) => {
    const [failing, text] = coreError?.startsWith('proxy:') ? ['proxy_enable', coreError.slice(6)] : ['vpn_connect', coreError];
    const { store } = setup(
      { [failing]: () => { if (text) throw new Error(text); return null; } },
      async () => { if (configError) throw configError; return { config_json: CONFIG_JSON }; },
    );
    await store.getState().connect();
    expect(store.getState()).toMatchObject({ status: 'error', errorCause: 'connect', reason });
    // The Part's sequence stands: back to "disconnected" after 3 s; the reason stays.
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.getState()).toMatchObject({ status: 'disconnected', reason });
    // Until the next move.
    store.getState().chooseServer(OTHER);
    expect(store.getState().reason).toBeNull();
  });

  it('a drop takes the core\'s last error when the core tells it', async () => {
    const { store } = setup({
      vpn_get_status: () => 'error',
      vpn_get_state: () => ({ status: 'error', mode: null, kill_switch_blocking: false, last_error: 'XRay exited with code 1' }),
      kill_switch_get: () => OPEN,
    });
    store.setState({ status: 'connected' });
    await store.getState().poll();
    await vi.waitFor(() => expect(store.getState().reason).toEqual({ kind: 'engine', text: 'Ошибка движка: XRay exited with code 1' }));
  });
});

describe('the tunnel mode', () => {
  it.each([
    ['full-system', { mode: 'full_system', last_error: null }, { mode: 'full_system', modeNote: null }],
    ['proxy mode with the reason full-system was not reached', { mode: 'proxy', last_error: 'helper not reachable' },
      { mode: 'proxy', modeNote: 'helper not reachable' }],
    ['a record of a shape nobody knows', { mode: 'tun' }, { mode: null, modeNote: null }],
  ])('%s', async (_name, state, expected) => {
    const { store } = setup({ vpn_get_state: () => ({ status: 'connected', kill_switch_blocking: false, ...state }) });
    await store.getState().connect();
    await vi.waitFor(() => expect(store.getState()).toMatchObject({ status: 'connected', ...expected }));
  });

  it('a core that does not know vpn_get_state leaves the mode unknown', async () => {
    const { store, invoke } = setup();
    await store.getState().connect();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith('vpn_get_state', {}));
    expect(store.getState()).toMatchObject({ status: 'connected', mode: null });
  });
});

describe('picking another server while connected', () => {
  it('makes the tunnel again to the new server, "switching" meanwhile', async () => {
    const { store, log } = setup();
    await store.getState().connect();
    log.length = 0;
    store.getState().chooseServer(OTHER);
    expect(store.getState().switching).toBe(true);
    await vi.waitFor(() => expect(store.getState()).toMatchObject({ status: 'connected', switching: false }));
    expect(log).toEqual(['vpn_disconnect', 'proxy_disable', 'GET /config/server/5', 'vpn_connect', 'proxy_enable']);
    expect(JSON.parse(localStorage.getItem(lastServerKey(ME.email))!)).toMatchObject({ id: 5 });
    // The same server again changes nothing.
    log.length = 0;
    store.getState().chooseServer(OTHER);
    expect(store.getState().switching).toBe(false);
    expect(log).toEqual([]);
  });
});

describe('sign-out', () => {
  it.each([
    ['connected', 'connected', ['vpn_disconnect', 'proxy_disable'], SIGNED_OUT_DISCONNECTED],
    ['disconnected', 'disconnected', [], null],
  ])('while %s', async (_name, status, commands, note) => {
    const { store, log, account } = setup();
    account.setToken('t-1');
    store.setState({ status: status as 'connected' | 'disconnected' });
    await store.getState().signOut();
    expect(log).toEqual(commands);
    expect(store.getState()).toMatchObject({ user: null, status: 'disconnected', signOutNote: note });
    expect(account.isAuthenticated()).toBe(false);
  });
});

describe('a service that cannot be reached', () => {
  it('connects with the configuration kept from the last answer and says so; a refusal is not bridged', async () => {
    let answer: () => unknown = () => ({ config_json: CONFIG_JSON });
    const { store, invoke } = setup({}, async () => answer());
    await store.getState().connect();
    await store.getState().disconnect();

    answer = () => { throw new ApiError(SERVICE_UNREACHABLE, 0); };
    invoke.mockClear();
    await store.getState().connect();
    expect(store.getState()).toMatchObject({ status: 'connected', savedConfigInUse: true });
    expect(invoke).toHaveBeenCalledWith('vpn_connect', expect.objectContaining({ configJson: JSON.stringify(CONFIG_JSON) }));
    await store.getState().disconnect();

    answer = () => { throw new ApiError('Сервер доступен только с активной подпиской', 403); };
    await store.getState().connect();
    expect(store.getState()).toMatchObject({ status: 'error', reason: { kind: 'subscription' } });
    // Another server with nothing kept: the reason says the service is down.
    await vi.advanceTimersByTimeAsync(3000);
    answer = () => { throw new ApiError(SERVICE_UNREACHABLE, 0); };
    store.setState({ selectedServer: OTHER });
    await store.getState().connect();
    expect(store.getState()).toMatchObject({ status: 'error', reason: { kind: 'service' } });
  });

  it('at start-up keeps the session, opens the saved account and auto-connects with the saved configuration', async () => {
    // A first run that reached the service.
    const first = setup();
    first.account.getMe = vi.fn(async () => ME);
    first.account.getServers = vi.fn(async () => [SERVER, OTHER]);
    first.account.setToken('t-1');
    await first.store.getState().resumeSession();
    first.store.getState().chooseServer(SERVER);
    await first.store.getState().connect();
    await first.store.getState().disconnect();
    sessionStorage.clear(); // a new start of the program

    // The next start: the service is down.
    localStorage.setItem(PREFERENCES.autoConnect.key, 'true');
    const { store, account, log } = setup({}, async () => { throw new ApiError(SERVICE_UNREACHABLE, 0); });
    store.setState({ user: null, selectedServer: null });
    account.setToken('t-1');
    account.getMe = vi.fn(async () => { throw new ApiError(SERVICE_UNREACHABLE, 0); });
    account.getServers = vi.fn(async () => { throw new ApiError(SERVICE_UNREACHABLE, 0); });
    await store.getState().resumeSession();
    expect(account.isAuthenticated()).toBe(true);
    expect(store.getState()).toMatchObject({ user: ME, servers: [SERVER, OTHER], serviceDown: true });
    await vi.waitFor(() => expect(store.getState()).toMatchObject({ status: 'connected', savedConfigInUse: true }));
    expect(log).toEqual(['GET /config/server/3', 'vpn_connect', 'proxy_enable']);

    // A 401 ends the session and removes what was kept.
    await store.getState().disconnect();
    sessionStorage.clear();
    const later = setup();
    later.store.setState({ user: null, selectedServer: null });
    later.account.setToken('t-1');
    later.account.getMe = vi.fn(async () => { throw new ApiError('Недействительный или просроченный токен', 401); });
    later.account.getServers = vi.fn(async () => [SERVER]);
    await later.store.getState().resumeSession();
    expect(later.account.isAuthenticated()).toBe(false);
    expect(later.store.getState()).toMatchObject({ user: null, serviceDown: false });
    expect(localStorage.getItem('vpn_saved_account')).toBeNull();
  });
});
