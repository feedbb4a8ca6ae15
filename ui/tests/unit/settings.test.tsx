import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { SettingsPage } from '../../src/screens/SettingsPage';
import { HomePage } from '../../src/screens/HomePage';
import { useAppStore } from '../../src/store';
import { AUTO_CONNECT_DONE_KEY } from '../../src/store/connection';
import { PREFERENCES, lastServerKey } from '../../src/preferences';
import { CONFIG_JSON, LIVE_STATS, SERVER, fakeShell, storeWith } from './fakeCore';

const USER = { username: 'demo', email: 'demo@tavrisol.app', sub_token: 's' };
const OTHER_USER = { username: 'other', email: 'other@tavrisol.app', sub_token: 'o' };
const OTHER_SERVER = { ...SERVER, id: 7, name: 'Paris', country: 'fr', city: 'Paris' };

const initial = useAppStore.getState();

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  useAppStore.setState(initial, true);
});
afterEach(cleanup);

describe('"Системный прокси" and "Kill Switch" go with each connect', () => {
  it.each([
    // [system proxy stored, kill switch stored, commands of connect + disconnect, connect arguments]
    [null, null, ['vpn_connect', 'proxy_enable', 'vpn_disconnect', 'proxy_disable'], { systemProxy: true, killSwitch: false }],
    ['false', 'true', ['vpn_connect', 'vpn_disconnect'], { systemProxy: false, killSwitch: true }],
    ['true', 'false', ['vpn_connect', 'proxy_enable', 'vpn_disconnect', 'proxy_disable'], { systemProxy: true, killSwitch: false }],
  ])('system proxy %s, kill switch %s', async (proxy, kill, commands, options) => {
    if (proxy !== null) localStorage.setItem(PREFERENCES.systemProxy.key, proxy);
    if (kill !== null) localStorage.setItem(PREFERENCES.killSwitch.key, kill);
    const { core, log, invoke } = fakeShell();
    const store = storeWith(core, log);
    store.setState({ selectedServer: SERVER });
    await store.getState().connect();
    expect(store.getState()).toMatchObject({ status: 'connected', proxyLeftAlone: !options.systemProxy });
    await store.getState().disconnect();
    expect(log.filter((line) => !line.startsWith('GET'))).toEqual(commands);
    expect(invoke.mock.calls[0][1]).toEqual({ configJson: JSON.stringify(CONFIG_JSON), ...options });
  });

  it('a failed step after the tunnel came up does not touch a system proxy that is left alone', async () => {
    localStorage.setItem(PREFERENCES.systemProxy.key, 'false');
    const { core, log } = fakeShell({ vpn_get_status: () => 'connected' });
    const store = storeWith(core, log);
    store.setState({ selectedServer: SERVER, status: 'connected', stats: LIVE_STATS });
    await store.getState().syncWithCore();
    expect(store.getState().proxyLeftAlone).toBe(true);
    await store.getState().disconnect();
    expect(log).not.toContain('proxy_disable');
  });

  it('the home screen shows the local proxy addresses only for a tunnel that left the system proxy alone', () => {
    useAppStore.setState({ status: 'connected', selectedServer: SERVER, stats: LIVE_STATS, proxyLeftAlone: true });
    const { container, rerender } = render(<HomePage />);
    expect(container.querySelector('.local-proxy')?.textContent).toBe('HTTP 127.0.0.1:10809SOCKS5 127.0.0.1:10808');
    act(() => useAppStore.setState({ proxyLeftAlone: false }));
    rerender(<HomePage />);
    expect(container.querySelector('.local-proxy')).toBeNull();
  });
});

describe('"Автоподключение"', () => {
  function signedInStore(autoConnect: string | null, remembered: unknown) {
    if (autoConnect !== null) localStorage.setItem(PREFERENCES.autoConnect.key, autoConnect);
    if (remembered !== undefined) localStorage.setItem(lastServerKey(USER.email), JSON.stringify(remembered));
    const shell = fakeShell();
    const store = storeWith(shell.core, shell.log);
    store.getState().setUser(USER);
    return { ...shell, store };
  }

  it.each([
    ['on, server remembered', 'true', SERVER, ['GET /config/server/3', 'vpn_connect', 'proxy_enable']],
    ['off', 'false', SERVER, []],
    ['never set', null, SERVER, []],
    ['on, nothing remembered', 'true', undefined, []],
    ['on, a remembered record of the wrong shape', 'true', { id: 3 }, []],
  ])('%s', async (_case, autoConnect, remembered, expected) => {
    const { store, log } = signedInStore(autoConnect, remembered);
    await store.getState().autoConnectOnStart();
    expect(log).toEqual(expected);
  });

  it('connects once per start: a reloaded page (same session storage) does not connect again', async () => {
    const first = signedInStore('true', SERVER);
    await first.store.getState().autoConnectOnStart();
    await first.store.getState().autoConnectOnStart();
    expect(first.log.filter((l) => l === 'vpn_connect')).toHaveLength(1);
    expect(sessionStorage.getItem(AUTO_CONNECT_DONE_KEY)).not.toBeNull();

    const reloaded = fakeShell();
    const store = storeWith(reloaded.core, reloaded.log);
    store.getState().setUser(USER);
    await store.getState().autoConnectOnStart();
    expect(reloaded.log).toEqual([]);
  });

  it('a failing auto-connect shows as any failed connect', async () => {
    localStorage.setItem(PREFERENCES.autoConnect.key, 'true');
    localStorage.setItem(lastServerKey(USER.email), JSON.stringify(SERVER));
    const { core, log } = fakeShell({ vpn_connect: () => { throw new Error('XRay not found'); } });
    const store = storeWith(core, log);
    store.getState().setUser(USER);
    await store.getState().autoConnectOnStart();
    expect(store.getState()).toMatchObject({ status: 'error', errorCause: 'connect' });
  });

  it('the server chosen is remembered per account and selected again at sign-in', () => {
    const { core, log } = fakeShell();
    const store = storeWith(core, log);
    store.getState().setUser(USER);
    store.getState().chooseServer(SERVER);
    store.getState().setUser(OTHER_USER);
    store.getState().chooseServer(OTHER_SERVER);

    const later = storeWith(core, log);
    later.getState().setUser(USER);
    expect(later.getState().selectedServer).toEqual(SERVER);
    const other = storeWith(core, log);
    other.getState().setUser(OTHER_USER);
    expect(other.getState().selectedServer).toEqual(OTHER_SERVER);
  });
});

describe('"Запуск при старте системы"', () => {
  function settingsWith(commands: Parameters<typeof fakeShell>[0]) {
    const shell = fakeShell(commands);
    useAppStore.setState({ core: shell.core });
    render(<SettingsPage />);
    return shell;
  }
  const toggle = () => screen.getByRole('switch', { name: 'Запуск при старте системы' });

  it('shows the real registration on open, and local storage follows it', async () => {
    localStorage.setItem(PREFERENCES.launchAtStartup.key, 'false');
    settingsWith({ autostart_get: () => true });
    await vi.waitFor(() => expect(toggle().getAttribute('aria-checked')).toBe('true'));
    expect(localStorage.getItem(PREFERENCES.launchAtStartup.key)).toBe('true');
  });

  it.each([
    [false, true],
    [true, false],
  ])('registered %s: a flip sends autostart_set with %s', async (registered, wanted) => {
    const { invoke } = settingsWith({ autostart_get: () => registered });
    await vi.waitFor(() => expect(toggle().hasAttribute('disabled')).toBe(false));
    fireEvent.click(toggle());
    await vi.waitFor(() => expect(toggle().hasAttribute('disabled')).toBe(false));
    expect(invoke).toHaveBeenCalledWith('autostart_set', { enabled: wanted });
    expect(toggle().getAttribute('aria-checked')).toBe(String(wanted));
    expect(localStorage.getItem(PREFERENCES.launchAtStartup.key)).toBe(String(wanted));
  });

  it('a refused change turns the switch back and shows the native error', async () => {
    const text = 'Failed to register the start at login: Permission denied';
    settingsWith({
      autostart_get: () => false,
      autostart_set: () => { throw new Error(text); },
    });
    await vi.waitFor(() => expect(toggle().hasAttribute('disabled')).toBe(false));
    fireEvent.click(toggle());
    await vi.waitFor(() => expect(screen.getByRole('alert').textContent).toBe(text));
    expect(toggle().getAttribute('aria-checked')).toBe('false');
    expect(localStorage.getItem(PREFERENCES.launchAtStartup.key)).toBeNull();
  });
});

describe('"Kill Switch"', () => {
  const RIGHTS = 'Full-system blocking needs administrator rights';
  function settingsWith(commands: Parameters<typeof fakeShell>[0]) {
    const shell = fakeShell(commands);
    useAppStore.setState({ core: shell.core });
    render(<SettingsPage />);
    return shell;
  }
  const toggle = () => screen.getByRole('switch', { name: 'Kill Switch' });

  it('a flip reaches the native side at once and the row shows the rights note it answers', async () => {
    const state = (enabled: boolean) => ({ enabled, blocking: false, rightsNote: RIGHTS });
    const { invoke } = settingsWith({
      kill_switch_get: () => state(false),
      kill_switch_set: (args) => state(Boolean(args?.enabled)),
    });
    await vi.waitFor(() => expect(screen.getByText(RIGHTS)).toBeTruthy());
    fireEvent.click(toggle());
    await vi.waitFor(() => expect(toggle().hasAttribute('disabled')).toBe(false));
    expect(invoke).toHaveBeenCalledWith('kill_switch_set', { enabled: true });
    expect(toggle().getAttribute('aria-checked')).toBe('true');
    expect(localStorage.getItem(PREFERENCES.killSwitch.key)).toBe('true');
  });

  it('a refused change turns the switch back and shows why', async () => {
    settingsWith({
      kill_switch_get: () => ({ enabled: false, blocking: false, rightsNote: '' }),
      kill_switch_set: () => { throw new Error('nft: table busy'); },
    });
    fireEvent.click(toggle());
    await vi.waitFor(() => expect(screen.getByRole('alert').textContent).toBe('nft: table busy'));
    expect(toggle().getAttribute('aria-checked')).toBe('false');
    expect(localStorage.getItem(PREFERENCES.killSwitch.key)).toBe('false');
  });

  it('a dropped tunnel with the switch holding says that traffic is blocked and offers both ways out', async () => {
    useAppStore.setState({ status: 'error', errorCause: 'dropped', blocked: true, selectedServer: SERVER });
    render(<HomePage />);
    await vi.waitFor(() => expect(screen.getByRole('alert').textContent).toContain('трафик заблокирован'));
    expect(screen.getByRole('status').textContent).toBe('Не защищено: Kill Switch блокирует весь трафик');
    screen.getByRole('button', { name: 'Переподключиться' });
    screen.getByRole('button', { name: 'Отключиться и снять блокировку' });
    expect(screen.queryByText('Подключиться')).toBeNull();
  });
});

describe('"Включить полную защиту"', () => {
  const MISSING = 'The helper service is not installed';
  const state = (service: boolean, available: boolean) => ({
    service,
    available,
    reason: service && !available ? MISSING : null,
  });
  const button = () => screen.queryByRole('button', { name: 'Включить полную защиту' });

  it.each([
    ['Windows without the service', state(true, false), true],
    ['Windows with the service', state(true, true), false],
    ['Linux', state(false, false), false],
    ['an older core', null, false],
  ])('%s: shown %s', async (_where, answer, shown) => {
    const shell = fakeShell({ full_system_service_get: () => answer });
    useAppStore.setState({ core: shell.core });
    render(<SettingsPage />);
    await vi.waitFor(() => expect(shell.log).toContain('full_system_service_get'));
    await act(async () => {});
    expect(button() !== null).toBe(shown);
    if (shown) screen.getByText(MISSING);
  });

  it('is busy while the prompt is open, shows a failure, and goes once the service answers', async () => {
    let answer: { resolve: (value: unknown) => void; reject: (err: Error) => void } | null = null;
    const shell = fakeShell({
      full_system_service_get: () => state(true, false),
      full_system_service_install: () =>
        new Promise((resolve, reject) => {
          answer = { resolve, reject };
        }),
    });
    useAppStore.setState({ core: shell.core });
    render(<SettingsPage />);
    await vi.waitFor(() => expect(button()).not.toBeNull());

    fireEvent.click(button()!);
    await vi.waitFor(() => expect(answer).not.toBeNull());
    expect(button()!.hasAttribute('disabled')).toBe(true);
    expect(button()!.getAttribute('aria-busy')).toBe('true');
    expect(screen.getByRole('status').textContent).toBe('Подтвердите запрос администратора…');
    const declined = 'Administrator rights were not given: full-system protection was not installed';
    await act(async () => answer!.reject(new Error(declined)));
    expect(screen.getByRole('alert').textContent).toBe(declined);
    expect(button()!.hasAttribute('disabled')).toBe(false);
    expect(screen.queryByRole('status')).toBeNull();

    answer = null;
    fireEvent.click(button()!);
    await vi.waitFor(() => expect(answer).not.toBeNull());
    expect(screen.queryByRole('alert')).toBeNull();
    await act(async () => answer!.resolve(state(true, true)));
    expect(button()).toBeNull();
    expect(shell.log.filter((cmd) => cmd === 'full_system_service_install')).toHaveLength(2);
  });
});
