import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AccountClient } from '../../src/api';
import { createAppStore } from '../../src/store';
import { PREFERENCES, lastServerKey } from '../../src/preferences';
import { CONFIG_JSON, SERVER, fakeShell } from './fakeCore';

const BASE = 'http://127.0.0.1:9/api/v1';
const ME = { username: 'ann', email: 'a@b.c', sub_token: 's' };

/**
 * A store whose service answers from `answers` by path (a number answers that status
 * with a detail). `log` lists the requests and the core's commands in order.
 */
function storeOn(answers: Record<string, unknown>) {
  const { core, log } = fakeShell();
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      const path = url.slice(BASE.length);
      log.push(`${init?.method ?? 'GET'} ${path}`);
      const answer = answers[path];
      if (typeof answer === 'number') return new Response(JSON.stringify({ detail: `failed ${answer}` }), { status: answer });
      return new Response(JSON.stringify(answer ?? null), { status: 200 });
    }),
  );
  const account = new AccountClient(BASE, localStorage);
  return { store: createAppStore({ core, account }), account, log };
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

describe('opening the account', () => {
  type Store = ReturnType<typeof storeOn>['store'];
  it.each([
    ['login', (s: Store) => s.getState().signIn('a@b.c', 'secret1'), 'POST /auth/login'],
    ['registration', (s: Store) => s.getState().register('a@b.c', 'ann', 'secret1'), 'POST /auth/register'],
  ])('%s keeps the token, then reads the account and the servers and shows home', async (_name, act, first) => {
    const { store, account, log } = storeOn({
      '/auth/login': { access_token: 't-1' },
      '/auth/register': { access_token: 't-1' },
      '/auth/me': ME,
      '/servers/': [SERVER],
    });
    store.setState({ currentPage: 'settings' });
    await act(store);
    expect(log).toEqual([first, 'GET /auth/me', 'GET /servers/']);
    expect(store.getState()).toMatchObject({ user: ME, servers: [SERVER], currentPage: 'home' });
    expect(account.token).toBe('t-1');
  });

  it('a sign-in whose account record is of the wrong shape fails with the text shown and opens nothing', async () => {
    const { store } = storeOn({ '/auth/login': { access_token: 't-1' }, '/auth/me': { name: 'ann' }, '/servers/': [] });
    await expect(store.getState().signIn('a@b.c', 'secret1')).rejects.toThrow('Сервер вернул неверные данные');
    expect(store.getState().user).toBeNull();
  });

  it.each([
    ['a good account, auto-connect on: the remembered server connects', { '/auth/me': ME, '/servers/': [SERVER] }, true, true,
      ['GET /auth/me', 'GET /servers/', 'GET /config/server/3', 'vpn_connect', 'proxy_enable']],
    ['a refused token', { '/auth/me': 401, '/servers/': [SERVER] }, false, false, ['GET /auth/me', 'GET /servers/']],
    // Only a refusal of the token ends the session; nothing was saved to open instead.
    ['an account record of the wrong shape', { '/auth/me': [ME], '/servers/': [SERVER] }, false, true, ['GET /auth/me', 'GET /servers/']],
    ['a failing server list', { '/auth/me': ME, '/servers/': 500 }, false, true, ['GET /auth/me', 'GET /servers/']],
  ])('start-up with %s', async (_name, answers, opened, tokenKept, expected) => {
    localStorage.setItem(PREFERENCES.autoConnect.key, 'true');
    localStorage.setItem(lastServerKey(ME.email), JSON.stringify(SERVER));
    localStorage.setItem('vpn_token', 't-0');
    const { store, account, log } = storeOn({ ...answers, [`/config/server/${SERVER.id}`]: { config_json: CONFIG_JSON } });
    expect(store.getState().hasToken()).toBe(true);
    await store.getState().resumeSession();
    // The auto-connect runs on after the check has answered.
    await vi.waitFor(() => {
      expect(log).toEqual(expected);
      expect(store.getState().status).toBe(opened ? 'connected' : 'disconnected');
    });
    expect(store.getState().user).toEqual(opened ? ME : null);
    expect(account.isAuthenticated()).toBe(tokenKept);
    expect(store.getState().serviceDown).toBe(!opened && tokenKept);
  });
});
