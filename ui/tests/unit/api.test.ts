import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AccountClient, ApiError, SERVICE_UNREACHABLE, TOKEN_KEY, accountClient } from '../../src/api';
import { API_BASE_URL } from '../../src/config';
import { buildSettings } from '../../scripts/build-settings.mjs';

const BASE = 'http://svc.test/api/v1';

type Call = { url: string; init: RequestInit };

function respond(status: number, body: string, contentType = 'application/json') {
  return new Response(body, { status, headers: { 'Content-Type': contentType } });
}

function mockFetch(handler: (call: Call) => Response | Promise<Response>) {
  const calls: Call[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const call = { url, init };
      calls.push(call);
      return handler(call);
    }),
  );
  return calls;
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.unstubAllGlobals());

describe('error messages of failed answers', () => {
  const cases: Array<[string, number, string, string]> = [
    ['detail text', 400, JSON.stringify({ detail: 'Неверный email или пароль' }), 'Неверный email или пароль'],
    ['HTML error page', 502, '<html><body>Bad Gateway</body></html>', 'Network error'],
    ['empty body', 500, '', 'Network error'],
    ['JSON without detail', 404, JSON.stringify({ error: 'x' }), 'HTTP 404'],
    ['JSON null body', 500, 'null', 'HTTP 500'],
    [
      'detail list with msg',
      422,
      JSON.stringify({ detail: [{ msg: 'field required', loc: ['body', 'email'] }, { msg: 'too short' }] }),
      'field required, too short',
    ],
    ['list element without msg', 422, JSON.stringify({ detail: [{ msg: '' }, 'plain', 7] }), '{"msg":""}, plain, 7'],
    ['detail number', 418, JSON.stringify({ detail: 42 }), '42'],
    ['detail true', 400, JSON.stringify({ detail: true }), 'true'],
    ['detail zero', 400, JSON.stringify({ detail: 0 }), 'HTTP 400'],
    ['detail false', 400, JSON.stringify({ detail: false }), 'HTTP 400'],
    ['detail null', 401, JSON.stringify({ detail: null }), 'HTTP 401'],
    ['detail empty object', 400, JSON.stringify({ detail: {} }), 'HTTP 400'],
    ['detail object', 400, JSON.stringify({ detail: { error: 'boom' } }), '{"error":"boom"}'],
  ];

  it.each(cases)('%s', async (_name, status, body, message) => {
    mockFetch(() => respond(status, body));
    const client = new AccountClient(BASE, localStorage);
    const err = await client.getMe().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message).toBe(message);
    expect((err as ApiError).status).toBe(status);
  });

  it('a success body that is not JSON fails with the parser error', async () => {
    mockFetch(() => respond(200, 'not json'));
    const err = await new AccountClient(BASE, localStorage).getServers().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(SyntaxError);
  });

  it('a request that cannot be sent fails with a sentence, never the browser text', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    const err = await new AccountClient(BASE, localStorage).getMe().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status: 0, message: SERVICE_UNREACHABLE });
  });
});

describe('requests', () => {
  it('sends JSON content type always and the bearer token only while one is held', async () => {
    const calls = mockFetch(() => respond(200, '[]'));
    const client = new AccountClient(BASE, localStorage);
    await client.getServers();
    client.setToken('tok-1');
    await client.getPlans();
    const h0 = calls[0].init.headers as Record<string, string>;
    const h1 = calls[1].init.headers as Record<string, string>;
    expect(h0).toEqual({ 'Content-Type': 'application/json' });
    expect(h1).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok-1' });
    expect(calls[0].init.method).toBe('GET');
    expect(calls[0].init.body).toBeUndefined();
  });

  const routes: Array<[string, (c: AccountClient) => Promise<unknown>, string, string, unknown]> = [
    ['register', (c) => c.register('a@b.c', 'ann', 'secret1'), 'POST', '/auth/register',
      { email: 'a@b.c', username: 'ann', password: 'secret1' }],
    ['login', (c) => c.login('a@b.c', 'secret1'), 'POST', '/auth/login', { email: 'a@b.c', password: 'secret1' }],
    ['getMe', (c) => c.getMe(), 'GET', '/auth/me', undefined],
    ['getServers', (c) => c.getServers(), 'GET', '/servers/', undefined],
    ['getPlans', (c) => c.getPlans(), 'GET', '/subscription/plans', undefined],
    ['getCurrentSubscription', (c) => c.getCurrentSubscription(), 'GET', '/subscription/current', undefined],
    ['getVPNConfig', (c) => c.getVPNConfig(7), 'GET', '/config/server/7', undefined],
    ['getRouterConfig', (c) => c.getRouterConfig('nl-1'), 'GET', '/config/router/nl-1', undefined],
    ['createPayment', (c) => c.createPayment(2, 'cryptobot'), 'POST', '/payment/create', { plan_id: 2, method: 'cryptobot' }],
    ['getWireGuardConfig', (c) => c.getWireGuardConfig('127.0.0.2'), 'GET', '/wireguard/config/127.0.0.2', undefined],
    ['activatePromo', (c) => c.activatePromo('WELCOME'), 'POST', '/promo/activate', { code: 'WELCOME' }],
  ];

  it.each(routes)('%s', async (_name, op, method, path, body) => {
    const calls = mockFetch(() => respond(200, JSON.stringify({ access_token: 'new-token' })));
    await op(new AccountClient(BASE, localStorage));
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe(BASE + path);
    expect(calls[0].init.method).toBe(method);
    expect(calls[0].init.body === undefined ? undefined : JSON.parse(String(calls[0].init.body))).toEqual(body);
  });

  it('a path parameter cannot leave its path segment', async () => {
    const calls = mockFetch(() => respond(200, '{}'));
    await new AccountClient(BASE, localStorage).getVPNConfig('../../auth/me?x=1');
    expect(calls[0].url).toBe(`${BASE}/config/server/..%2F..%2Fauth%2Fme%3Fx%3D1`);
  });

  it('the built-in base URL is the build setting', () => {
    expect(API_BASE_URL).toBe(buildSettings(process.env).apiBaseUrl);
  });
});

describe('token', () => {
  it('is read from "vpn_token" at creation and kept in step with local storage', () => {
    localStorage.setItem(TOKEN_KEY, 'stored');
    const client = new AccountClient(BASE, localStorage);
    expect(client.token).toBe('stored');
    expect(client.isAuthenticated()).toBe(true);
    client.setToken('other');
    expect(localStorage.getItem('vpn_token')).toBe('other');
    client.clearToken();
    expect(client.token).toBeNull();
    expect(localStorage.getItem('vpn_token')).toBeNull();
    expect(client.isAuthenticated()).toBe(false);
  });

  it('an empty stored token does not count as signed in', () => {
    localStorage.setItem(TOKEN_KEY, '');
    expect(new AccountClient(BASE, localStorage).isAuthenticated()).toBe(false);
  });

  it('login and register store the issued token; a failed login keeps the old one', async () => {
    mockFetch(({ url }) =>
      url.endsWith('/auth/login')
        ? respond(401, JSON.stringify({ detail: 'Неверный email или пароль' }))
        : respond(201, JSON.stringify({ access_token: 'reg-token', token_type: 'bearer' })),
    );
    const client = new AccountClient(BASE, localStorage);
    await client.register('a@b.c', 'ann', 'secret1');
    expect(localStorage.getItem(TOKEN_KEY)).toBe('reg-token');
    await expect(client.login('a@b.c', 'wrong')).rejects.toThrow('Неверный email или пароль');
    expect(client.token).toBe('reg-token');
  });

  it('an answer without a token is a failure and stores nothing', async () => {
    mockFetch(() => respond(200, JSON.stringify({ ok: true })));
    const client = new AccountClient(BASE, localStorage);
    await expect(client.login('a@b.c', 'secret1')).rejects.toBeInstanceOf(ApiError);
    expect(localStorage.getItem(TOKEN_KEY)).toBeNull();
  });

  it('the shared instance exists', () => {
    expect(accountClient).toBeInstanceOf(AccountClient);
  });
});
