// The local account service: endpoints, error bodies, access control, CORS, password and
// token storage, test hooks and the command line.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { createService } from '../account-service/server.mjs';
import { SERVERS } from '../account-service/servers.mjs';
import {
  startService, call, login, DEMO, DEV_DIR, tempDir, freePort, startChild, within,
} from './helpers.mjs';

const DAY = 86_400_000;

describe('account service', () => {
  let svc;
  let demoToken;
  let newToken; // an account registered by the test: no subscription

  before(async () => {
    svc = await startService();
    demoToken = await login(svc.api);
    const r = await call(`${svc.api}/auth/register`, { method: 'POST',
      body: { email: 'new.user@example.org', username: 'newuser', password: 'long-enough-1' } });
    assert.equal(r.status, 201, r.text);
    newToken = r.json.access_token;
  });
  after(async () => svc.close());

  // Failure answers, one row per case: the status and the body shape the client must handle.
  //   text  - `detail` is that text
  //   list  - `detail` is a list of objects with `msg`, these texts in order
  //   empty - the body is JSON without `detail`
  //   html  - the body is not JSON
  const failures = [
    ['login, wrong password', 'POST', '/auth/login', { email: DEMO.email, password: 'wrong-password' }, null,
      401, { text: 'Неверный email или пароль' }],
    ['login, unknown e-mail', 'POST', '/auth/login', { email: 'nobody@example.org', password: 'whatever1' }, null,
      401, { text: 'Неверный email или пароль' }],
    ['login, fields missing', 'POST', '/auth/login', {}, null,
      422, { list: ['Укажите email', 'Укажите пароль'] }],
    ['register, e-mail taken (case and blanks ignored)', 'POST', '/auth/register',
      { email: '  Demo@Tavrisol.APP ', username: 'someone', password: 'long-enough-1' }, null,
      400, { text: 'Пользователь с таким email уже существует' }],
    ['register, user name taken', 'POST', '/auth/register',
      { email: 'other@example.org', username: 'DEMO', password: 'long-enough-1' }, null,
      400, { text: 'Имя пользователя уже занято' }],
    ['register, malformed e-mail and short password', 'POST', '/auth/register',
      { email: 'not-an-email', username: 'fine_name', password: 'short' }, null,
      422, { list: ['Некорректный адрес электронной почты', 'Пароль должен содержать не менее 8 символов'] }],
    ['register, body not JSON', 'POST', '/auth/register', '{"email":', null,
      422, { list: ['Некорректный JSON'] }],
    ['register, body a JSON list', 'POST', '/auth/register', '[1,2]', null,
      422, { list: ['Ожидается JSON-объект'] }],
    ['me without a token', 'GET', '/auth/me', undefined, null,
      401, { text: 'Требуется авторизация' }],
    ['me with an unknown token', 'GET', '/auth/me', undefined, 'bad',
      401, { text: 'Недействительный или просроченный токен' }],
    ['servers without a token', 'GET', '/servers/', undefined, null,
      401, { text: 'Требуется авторизация' }],
    ['configuration of an unknown server', 'GET', '/config/server/999', undefined, 'demo',
      404, { empty: true }],
    ['configuration, id not a number', 'GET', '/config/server/abc', undefined, 'demo',
      422, { list: ['Идентификатор сервера должен быть целым числом'] }],
    ['premium server without a subscription', 'GET', '/config/server/3', undefined, 'new',
      403, { text: 'Сервер доступен только с активной подпиской' }],
    ['router configuration of an unknown server', 'GET', '/config/router/77', undefined, 'demo',
      404, { empty: true }],
    ['promo code unknown', 'POST', '/promo/activate', { code: 'NOPE' }, 'demo',
      404, { text: 'Промокод не найден' }],
    ['promo code expired', 'POST', '/promo/activate', { code: 'SUMMER2025' }, 'demo',
      400, { text: 'Срок действия промокода истёк' }],
    ['promo code empty', 'POST', '/promo/activate', { code: '  ' }, 'demo',
      422, { list: ['Введите промокод'] }],
    ['promo back end fault', 'POST', '/promo/activate', { code: 'CRASH' }, 'demo',
      500, { html: true }],
    ['payment for an unknown plan', 'POST', '/payment/create', { plan_id: 99, method: 'pally' }, 'demo',
      404, { text: 'Тариф не найден' }],
    ['payment with an unknown method', 'POST', '/payment/create', { plan_id: 2, method: 'cash' }, 'demo',
      422, { list: ['Способ оплаты: pally или cryptobot'] }],
    ['WireGuard for an unknown router server', 'GET', '/wireguard/config/127.0.0.9', undefined, 'demo',
      404, { text: 'Сервер для роутеров не найден' }],
    ['WireGuard for a malformed address', 'GET', '/wireguard/config/1.2.3', undefined, 'demo',
      422, { list: ['Некорректный IPv4-адрес'] }],
    ['WireGuard without a subscription', 'GET', '/wireguard/config/127.0.0.2', undefined, 'new',
      403, { text: 'Для конфигурации роутера нужна активная подписка' }],
    ['unknown path', 'GET', '/nothing/here', undefined, 'demo', 404, { text: 'Not Found' }],
    ['wrong method', 'GET', '/auth/login', undefined, null, 405, { text: 'Method Not Allowed' }],
  ];

  for (const [name, method, p, body, auth, status, shape] of failures) {
    test(`error: ${name}`, async () => {
      const token = auth === 'demo' ? demoToken : auth === 'new' ? newToken : auth;
      const r = await call(svc.api + p, { method, body, token: token ?? undefined });
      assert.equal(r.status, status, r.text);
      if (shape.html) {
        assert.match(r.headers.get('content-type'), /^text\/html/);
        assert.equal(r.json, undefined, 'body must not be JSON');
        return;
      }
      assert.match(r.headers.get('content-type'), /^application\/json/);
      if (shape.empty) assert.deepEqual(r.json, {});
      if (shape.text) assert.equal(r.json.detail, shape.text);
      if (shape.list) {
        assert.ok(Array.isArray(r.json.detail));
        assert.deepEqual(r.json.detail.map((e) => e.msg), shape.list);
      }
    });
  }

  test('sign-in and the user record', async () => {
    const r = await call(`${svc.api}/auth/me`, { token: demoToken });
    assert.equal(r.status, 200);
    assert.equal(r.json.username, 'demo');
    assert.equal(r.json.email, DEMO.email);
    assert.match(r.json.sub_token, /^[A-Za-z0-9_-]{16,}$/);
    assert.equal(r.json.password_hash, undefined);
    // Every sign-in issues a new, different token; both stay valid.
    const second = await login(svc.api, ' DEMO@tavrisol.app ');
    assert.notEqual(second, demoToken);
    assert.equal((await call(`${svc.api}/auth/me`, { token: second })).status, 200);
  });

  test('server list: fields, protocols, countries and load bands', async () => {
    const r = await call(`${svc.api}/servers/`, { token: demoToken });
    assert.equal(r.status, 200);
    const list = r.json;
    assert.ok(list.length >= 6);
    const keys = ['id', 'name', 'country', 'city', 'flag_emoji', 'protocol', 'is_premium',
      'current_users', 'max_users', 'load_percent'];
    for (const s of list) {
      assert.deepEqual(Object.keys(s), keys);
      assert.ok(s.load_percent >= 0 && s.load_percent <= 100);
      assert.equal(typeof s.is_premium, 'boolean');
      assert.ok(s.country.length === 2);
    }
    assert.equal(new Set(list.map((s) => s.id)).size, list.length);
    const protocols = new Set(list.map((s) => s.protocol));
    for (const p of ['vless_reality', 'shadowsocks', 'vless_ws']) assert.ok(protocols.has(p));
    assert.ok([...protocols].some((p) => !['vless_reality', 'shadowsocks', 'vless_ws'].includes(p)));
    assert.ok(new Set(list.map((s) => s.country)).size >= 4);
    assert.ok(list.some((s) => s.city === '') && list.some((s) => s.flag_emoji === ''));
    assert.ok(list.some((s) => s.is_premium) && list.some((s) => !s.is_premium));
    const loads = list.map((s) => s.load_percent);
    for (const band of [[0, 49], [50, 79], [80, 100]]) {
      assert.ok(loads.some((l) => l >= band[0] && l <= band[1]), `a load in ${band}`);
    }
    for (const edge of [0, 50, 80, 100]) assert.ok(loads.includes(edge), `load ${edge}`);
    // A country that comes back after another one (grouping keeps the first position).
    const countries = list.map((s) => s.country);
    assert.ok(countries.some((c, i) => i > 0 && countries.indexOf(c) < i - 1 && countries[i - 1] !== c));
  });

  test('each server configuration: the two local ports and the server as first outbound', async () => {
    const addresses = new Set();
    for (const s of SERVERS) {
      const r = await call(`${svc.api}/config/server/${s.id}`, { token: demoToken });
      assert.equal(r.status, 200, `${s.id}: ${r.text}`);
      const cfg = r.json.config_json;
      const socks = cfg.inbounds.find((i) => i.port === 10808);
      const httpIn = cfg.inbounds.find((i) => i.port === 10809);
      assert.equal(socks.protocol, 'socks');
      assert.equal(socks.listen, '127.0.0.1');
      assert.equal(socks.settings.udp, true);
      assert.equal(httpIn.protocol, 'http');
      assert.equal(httpIn.listen, '127.0.0.1');
      const out = cfg.outbounds[0];
      const address = out.settings.vnext?.[0]?.address ?? out.settings.servers?.[0]?.address;
      assert.equal(address, s.address);
      assert.match(address, /^127\.0\.0\.\d+$/);
      addresses.add(address);
      if (out.protocol === 'vless') assert.equal(out.settings.vnext[0].users[0].encryption, 'none');
      if (out.protocol === 'shadowsocks') {
        assert.ok(['aes-128-gcm', 'chacha20-poly1305'].includes(out.settings.servers[0].method));
      }
      const text = JSON.stringify(cfg);
      assert.doesNotMatch(text, /geoip:|geosite:|reality|grpc/i);
    }
    assert.equal(addresses.size, SERVERS.length, 'distinct addresses');
  });

  test('premium servers are open with a subscription, free ones without', async () => {
    const premium = SERVERS.find((s) => s.is_premium);
    const free = SERVERS.find((s) => !s.is_premium);
    assert.equal((await call(`${svc.api}/config/server/${premium.id}`, { token: demoToken })).status, 200);
    assert.equal((await call(`${svc.api}/config/server/${free.id}`, { token: newToken })).status, 200);
    const router = await call(`${svc.api}/config/router/${free.id}`, { token: demoToken });
    assert.equal(router.status, 200);
    assert.equal(router.json.config_json.inbounds[0].listen, '0.0.0.0');
  });

  test('plans', async () => {
    const r = await call(`${svc.api}/subscription/plans`, { token: demoToken });
    assert.equal(r.status, 200);
    for (const p of r.json) {
      for (const k of ['id', 'name', 'price_rub', 'max_devices', 'duration_days', 'daily_traffic_limit_gb']) {
        assert.ok(k in p, k);
      }
    }
    const limits = r.json.map((p) => p.daily_traffic_limit_gb);
    assert.ok(limits.includes(0) && limits.includes(null) && limits.some((l) => l > 0));
  });

  test('current subscription: the demo account has one, a new account has none', async () => {
    const demo = await call(`${svc.api}/subscription/current`, { token: demoToken });
    assert.equal(demo.status, 200);
    assert.ok(Date.parse(demo.json.expires_at) > Date.now() + 20 * DAY);
    assert.deepEqual(Object.keys(demo.json.plan).slice(0, 4), ['id', 'name', 'max_devices', 'daily_traffic_limit_gb']);
    const fresh = await call(`${svc.api}/subscription/current`, { token: newToken });
    assert.equal(fresh.status, 200);
    assert.equal(fresh.text, 'null');
  });

  test('promo code: extends the running subscription once; starts one for an account without', async () => {
    const before = await call(`${svc.api}/subscription/current`, { token: demoToken });
    const r = await call(`${svc.api}/promo/activate`, { method: 'POST', body: { code: 'TAVRISOL7' }, token: demoToken });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.message, 'Промокод активирован: +7 дн. подписки');
    const afterSub = await call(`${svc.api}/subscription/current`, { token: demoToken });
    assert.equal(Date.parse(afterSub.json.expires_at) - Date.parse(before.json.expires_at), 7 * DAY);
    assert.equal(afterSub.json.plan.id, before.json.plan.id);
    const again = await call(`${svc.api}/promo/activate`, { method: 'POST', body: { code: 'tavrisol7' }, token: demoToken });
    assert.equal(again.status, 400);
    assert.equal(again.json.detail, 'Промокод уже использован');

    const t = await registerFresh(svc, 'promo');
    assert.equal((await call(`${svc.api}/promo/activate`, { method: 'POST', body: { code: 'WELCOME30' }, token: t })).status, 200);
    const sub = await call(`${svc.api}/subscription/current`, { token: t });
    assert.equal(sub.json.plan.name, 'Стандарт');
    const left = Date.parse(sub.json.expires_at) - Date.now();
    assert.ok(left > 29.9 * DAY && left <= 30 * DAY);
  });

  test('payments: a link per method, the trial without one, and the paid plan applied', async () => {
    const t = await registerFresh(svc, 'pay');
    for (const method of ['pally', 'cryptobot']) {
      const r = await call(`${svc.api}/payment/create`, { method: 'POST', body: { plan_id: 4, method }, token: t });
      assert.equal(r.status, 200, r.text);
      assert.ok(r.json.payment_url.startsWith(`${svc.base}/pay/${method}/`));
    }
    const trial = await call(`${svc.api}/payment/create`, { method: 'POST', body: { plan_id: 1, method: 'pally' }, token: t });
    assert.equal(trial.status, 200);
    assert.equal('payment_url' in trial.json, false);
    assert.equal((await call(`${svc.api}/subscription/current`, { token: t })).json.plan.id, 1);
    const twice = await call(`${svc.api}/payment/create`, { method: 'POST', body: { plan_id: 1, method: 'cryptobot' }, token: t });
    assert.equal(twice.json.detail, 'Пробный период уже использован');

    const pay = await call(`${svc.api}/payment/create`, { method: 'POST', body: { plan_id: 3, method: 'pally' }, token: t });
    const page = await fetch(pay.json.payment_url);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /Стандарт/);
    const confirm = await fetch(`${pay.json.payment_url}/confirm`, { method: 'POST' });
    assert.match(await confirm.text(), /Оплата прошла/);
    const sub = await call(`${svc.api}/subscription/current`, { token: t });
    assert.equal(sub.json.plan.id, 3);
    // Confirming again changes nothing.
    await fetch(`${pay.json.payment_url}/confirm`, { method: 'POST' }).then((x) => x.text());
    assert.equal((await call(`${svc.api}/subscription/current`, { token: t })).json.expires_at, sub.json.expires_at);
    assert.equal((await fetch(`${svc.base}/pay/pally/${'0'.repeat(32)}`)).status, 404);
  });

  test('WireGuard configurations for both router servers', async () => {
    const keys = new Set();
    for (const address of ['127.0.0.2', '127.0.0.3']) {
      const r = await call(`${svc.api}/wireguard/config/${address}`, { token: demoToken });
      assert.equal(r.status, 200, r.text);
      const text = r.json.config;
      assert.match(text, /^\[Interface\]\nPrivateKey = [A-Za-z0-9+/]{43}=\n/);
      assert.match(text, /\n\[Peer\]\nPublicKey = [A-Za-z0-9+/]{43}=\n/);
      assert.ok(text.includes(`Endpoint = ${address}:51820\n`));
      keys.add(/PublicKey = (\S+)/.exec(text)[1]);
      // The same account gets the same peer on a second request.
      const again = await call(`${svc.api}/wireguard/config/${address}`, { token: demoToken });
      assert.equal(again.json.config, text);
    }
    assert.equal(keys.size, 2);
  });

  test('subscription link: share lines for the servers, unknown token refused', async () => {
    const me = await call(`${svc.api}/auth/me`, { token: demoToken });
    const r = await call(`${svc.api}/config/sub/${me.json.sub_token}`);
    assert.equal(r.status, 200);
    const lines = Buffer.from(r.text, 'base64').toString('utf8').trim().split('\n');
    assert.equal(lines.length, SERVERS.length);
    assert.ok(lines.some((l) => l.startsWith('vless://')) && lines.some((l) => l.startsWith('ss://')));
    assert.equal((await call(`${svc.api}/config/sub/not-a-token`)).status, 404);
  });

  test('request log: one line per request, no passwords, tokens or link tokens', async () => {
    const me = await call(`${svc.api}/auth/me`, { token: demoToken });
    await call(`${svc.api}/config/sub/${me.json.sub_token}`);
    const log = svc.lines.join('\n');
    assert.match(log, /GET \/api\/v1\/auth\/me 200/);
    assert.match(log, /GET \/api\/v1\/config\/sub\/\*\*\* 200/);
    for (const secret of [DEMO.password, 'long-enough-1', demoToken, newToken, me.json.sub_token]) {
      assert.equal(log.includes(secret), false, 'secret in the log');
    }
  });
});

describe('CORS', () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => svc.close());

  const preflight = (origin) => fetch(`${svc.api}/auth/login`, {
    method: 'OPTIONS',
    headers: { Origin: origin, 'Access-Control-Request-Method': 'POST',
      'Access-Control-Request-Headers': 'authorization,content-type' },
  });

  for (const origin of ['app://localhost', 'http://localhost:1420', 'http://127.0.0.1:1420',
    'http://127.0.0.1:43123', 'http://localhost:5173']) {
    test(`preflight allowed for ${origin}`, async () => {
      const r = await preflight(origin);
      assert.equal(r.status, 204);
      assert.equal(r.headers.get('access-control-allow-origin'), origin);
      assert.match(r.headers.get('access-control-allow-methods'), /POST/);
      assert.match(r.headers.get('access-control-allow-methods'), /GET/);
      const allowed = r.headers.get('access-control-allow-headers').toLowerCase();
      assert.ok(allowed.includes('authorization') && allowed.includes('content-type'));
    });
  }

  for (const origin of ['https://evil.example', 'http://localhost.evil.example:1420', 'null',
    'http://127.0.0.1.nip.io', 'https://localhost:1420']) {
    test(`preflight refused for ${origin}`, async () => {
      const r = await preflight(origin);
      assert.equal(r.status, 403);
      assert.equal(r.headers.get('access-control-allow-origin'), null);
    });
  }

  test('OPTIONS without an Origin is not a preflight', async () => {
    const r = await fetch(`${svc.api}/servers/`, { method: 'OPTIONS' });
    assert.equal(r.status, 204);
    assert.equal(r.headers.get('access-control-allow-origin'), null);
  });

  test('answers, error answers included, name the allowed origin only', async () => {
    const ok = await call(`${svc.api}/auth/login`, { method: 'POST', body: DEMO,
      headers: { Origin: 'app://localhost' } });
    assert.equal(ok.headers.get('access-control-allow-origin'), 'app://localhost');
    const denied = await call(`${svc.api}/auth/me`, { headers: { Origin: 'http://localhost:1420' } });
    assert.equal(denied.status, 401);
    assert.equal(denied.headers.get('access-control-allow-origin'), 'http://localhost:1420');
    const foreign = await call(`${svc.api}/auth/me`, { headers: { Origin: 'https://evil.example' } });
    assert.equal(foreign.headers.get('access-control-allow-origin'), null);
  });
});

describe('stored passwords and tokens', () => {
  test('the data file holds salted scrypt hashes and token hashes, and survives a restart', async () => {
    const dir = tempDir();
    const dataFile = path.join(dir, 'users.json');
    const stateDir = path.join(dir, 'state');
    const password = 'same-password-for-both';
    let token;
    let service = await createService({ dataFile, stateDir, log: () => {} });
    let port = await service.listen(0);
    let api = `http://127.0.0.1:${port}/api/v1`;
    try {
      for (const [email, username] of [['a@example.org', 'alice'], ['b@example.org', 'bob']]) {
        const r = await call(`${api}/auth/register`, { method: 'POST', body: { email, username, password } });
        assert.equal(r.status, 201);
        token = r.json.access_token;
      }
    } finally {
      await service.close();
    }
    const text = fs.readFileSync(dataFile, 'utf8');
    assert.equal((fs.statSync(dataFile).mode & 0o077), 0, 'data file readable by the owner only');
    for (const secret of [password, DEMO.password, token]) assert.equal(text.includes(secret), false);
    const data = JSON.parse(text);
    const [alice, bob] = ['alice', 'bob'].map((n) => data.users.find((u) => u.username === n));
    assert.equal(alice.password_hash.algo, 'scrypt');
    assert.notEqual(alice.password_hash.salt, bob.password_hash.salt);
    assert.notEqual(alice.password_hash.hash, bob.password_hash.hash);
    assert.ok(data.tokens.some((t) => t.hash === crypto.createHash('sha256').update(token).digest('hex')));

    service = await createService({ dataFile, stateDir, log: () => {} });
    port = await service.listen(0);
    api = `http://127.0.0.1:${port}/api/v1`;
    try {
      assert.equal((await call(`${api}/auth/me`, { token })).json.username, 'bob');
      await login(api, 'a@example.org', password);
      assert.equal(data.users.filter((u) => u.email === DEMO.email).length, 1);
    } finally {
      await service.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a changed demo e-mail over a stored data file adds a second demo account', async () => {
    const dir = tempDir();
    const opts = { dataFile: path.join(dir, 'users.json'), stateDir: path.join(dir, 'state'), log: () => {} };
    try {
      await createService(opts);
      const service = await createService({ ...opts,
        demo: { email: 'second@example.org', password: 'second-pass', username: 'demo' } });
      const port = await service.listen(0);
      try {
        const api = `http://127.0.0.1:${port}/api/v1`;
        const me = await call(`${api}/auth/me`, { token: await login(api, 'second@example.org', 'second-pass') });
        assert.equal(me.json.username, 'demo2');
        await login(api);
      } finally {
        await service.close();
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('an unreadable data file stops the start and is left as it was', async () => {
    const dir = tempDir();
    const dataFile = path.join(dir, 'users.json');
    fs.writeFileSync(dataFile, '{"users": [ broken');
    await assert.rejects(createService({ dataFile, stateDir: path.join(dir, 'state'), log: () => {} }),
      /cannot read data file/);
    assert.equal(fs.readFileSync(dataFile, 'utf8'), '{"users": [ broken');
    fs.rmSync(dir, { recursive: true, force: true });
  });
});

describe('test hooks', () => {
  let svc;
  let token;
  before(async () => { svc = await startService(); token = await login(svc.api); });
  after(async () => svc.close());

  const hook = (name, query = '', body) => call(`${svc.base}/__test__/${name}${query}`,
    { method: 'POST', body });

  test('fail-next: each kind of error body, once, on the matching path only', async () => {
    const kinds = [
      ['detail', 500, (r) => assert.equal(r.json.detail, 'boom')],
      ['list', 422, (r) => assert.deepEqual(r.json.detail.map((e) => e.msg), ['boom', 'Повторите попытку позже'])],
      ['empty', 503, (r) => assert.deepEqual(r.json, {})],
      ['object', 502, (r) => assert.deepEqual(r.json.detail, { error: 'boom' })],
      ['html', 500, (r) => assert.equal(r.json, undefined)],
    ];
    for (const [kind, status, check] of kinds) {
      assert.equal((await hook('fail-next', `?path=/config/server/&kind=${kind}&status=${status}&detail=boom`)).status, 200);
      assert.equal((await call(`${svc.api}/servers/`, { token })).status, 200, 'other paths untouched');
      const r = await call(`${svc.api}/config/server/1`, { token });
      assert.equal(r.status, status, kind);
      check(r);
      assert.equal((await call(`${svc.api}/config/server/1`, { token })).status, 200, 'only once');
    }
  });

  test('delay-next holds the answer', async () => {
    await hook('delay-next', '?path=/servers/&ms=300');
    const t0 = Date.now();
    assert.equal((await call(`${svc.api}/servers/`, { token })).status, 200);
    assert.ok(Date.now() - t0 >= 290);
  });

  test('subscription and server-list overrides, then reset restores the seed', async () => {
    const soon = new Date(Date.now() + 36 * 3_600_000).toISOString();
    await hook('subscription', '', { email: DEMO.email, plan_id: 3, expires_at: soon });
    assert.equal((await call(`${svc.api}/subscription/current`, { token })).json.plan.id, 3);
    await hook('subscription', '', { email: DEMO.email, subscription: null });
    assert.equal((await call(`${svc.api}/subscription/current`, { token })).text, 'null');
    await hook('servers', '', { servers: [] });
    assert.deepEqual((await call(`${svc.api}/servers/`, { token })).json, []);
    await registerFresh(svc, 'gone');

    assert.equal((await hook('reset')).status, 200);
    assert.equal((await call(`${svc.api}/auth/me`, { token })).status, 401, 'tokens dropped');
    const fresh = await login(svc.api);
    assert.equal((await call(`${svc.api}/servers/`, { token: fresh })).json.length, SERVERS.length);
    assert.ok((await call(`${svc.api}/subscription/current`, { token: fresh })).json.is_active);
    const gone = await call(`${svc.api}/auth/login`, { method: 'POST',
      body: { email: 'gone@example.org', password: 'long-enough-1' } });
    assert.equal(gone.status, 401);
  });

  test('hooks do not exist without --test-hooks', async () => {
    const plain = await startService({ testHooks: false });
    try {
      const r = await call(`${plain.base}/__test__/reset`, { method: 'POST' });
      assert.equal(r.status, 404);
    } finally {
      await plain.close();
    }
  });
});

describe('command line', () => {
  const script = path.join(DEV_DIR, 'account-service', 'server.mjs');

  test('starts on the given port with the demo account from the environment', async () => {
    const port = await freePort();
    const dir = tempDir();
    const p = startChild(process.execPath, [script, '--port', String(port)], {
      env: { ...process.env, TAVRISOL_DEMO_EMAIL: 'Other@Example.org', TAVRISOL_DEMO_PASSWORD: 'other-pass-1',
        TAVRISOL_DEV_STATE_DIR: path.join(dir, 'state') },
    });
    try {
      await p.waitForOutput(/listening on/);
      assert.equal(p.out.stdout, `listening on http://127.0.0.1:${port}\n`);
      const api = `http://127.0.0.1:${port}/api/v1`;
      await login(api, 'other@example.org', 'other-pass-1');
      assert.equal((await call(`http://127.0.0.1:${port}/__test__/reset`, { method: 'POST' })).status, 404);
    } finally {
      await p.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
    assert.match(p.out.stderr, /POST \/api\/v1\/auth\/login 200/);
    assert.equal(p.out.stderr.includes('other-pass-1'), false);
  });

  test('client-config prints what the service issues for the same secrets', async () => {
    const dir = tempDir();
    const svc = await startService({ stateDir: path.join(dir, 'state') });
    try {
      const token = await login(svc.api);
      for (const id of [1, 2, 7]) {
        const issued = await call(`${svc.api}/config/server/${id}`, { token });
        const p = startChild(process.execPath, [path.join(DEV_DIR, 'engine', 'client-config.mjs'), String(id)],
          { env: { ...process.env, TAVRISOL_DEV_STATE_DIR: path.join(dir, 'state') } });
        assert.equal((await within(p.exited, 10_000))?.code, 0, p.out.stderr);
        assert.deepEqual(JSON.parse(p.out.stdout), issued.json.config_json);
      }
    } finally {
      await svc.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('PORT from the environment; bad arguments are refused', async () => {
    const port = await freePort();
    const dir = tempDir();
    const p = startChild(process.execPath, [script, '--test-hooks'], {
      env: { ...process.env, PORT: String(port), TAVRISOL_DEV_STATE_DIR: path.join(dir, 'state') },
    });
    try {
      await p.waitForOutput(/listening on/);
      assert.equal(p.out.stdout, `listening on http://127.0.0.1:${port}\n`);
      // A port in use is reported, not a crash trace.
      const busy = startChild(process.execPath, [script, '--port', String(port)], {
        env: { ...process.env, TAVRISOL_DEV_STATE_DIR: path.join(dir, 'state') } });
      const r = await within(busy.exited, 10_000);
      assert.equal(r?.code, 1);
      assert.match(busy.out.stderr, /cannot listen on 127\.0\.0\.1:\d+: .*EADDRINUSE/);
    } finally {
      await p.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
    for (const args of [['--port', 'abc'], ['--bogus'], ['--data']]) {
      const bad = startChild(process.execPath, [script, ...args]);
      const r = await within(bad.exited, 10_000);
      if (!r) await bad.stop();
      assert.equal(r?.code, 2, args.join(' '));
      assert.match(bad.out.stderr, /usage:/);
    }
  });
});

async function registerFresh(svc, name) {
  const r = await call(`${svc.api}/auth/register`, { method: 'POST',
    body: { email: `${name}@example.org`, username: name, password: 'long-enough-1' } });
  assert.equal(r.status, 201, r.text);
  return r.json.access_token;
}
