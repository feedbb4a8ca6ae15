#!/usr/bin/env node
// Local Tavrisol account service for development and tests.
//
//   node dev/account-service/server.mjs [--port N] [--data FILE] [--test-hooks]
//
// Speaks the account service interface under /api/v1 on 127.0.0.1 (port 8787, or env PORT),
// with a seeded demo account, a server list whose configurations work with the local server
// engine (dev/engine/server-engine.mjs), plans, promo codes, payment links and WireGuard
// configurations for the router servers. See dev/README.md.

import http from 'node:http';
import net from 'node:net';
import crypto from 'node:crypto';
import { pathToFileURL } from 'node:url';
import {
  SERVERS, DEFAULT_ROUTER_SERVERS, publicServer, findServer, loadSecrets, defaultStateDir,
  clientConfig, shareLink, routerServerKeys, newWireGuardKeyPair,
} from './servers.mjs';
import { PLANS, findPlan, planSummary, PROMO_CODES, PROMO_CRASH_CODE } from './catalog.mjs';
import { Store, DEFAULT_DEMO, normalizeEmail } from './store.mjs';

const API = '/api/v1';
const MAX_BODY = 64 * 1024;
const WIREGUARD_PORT = 51820;

// ---- errors --------------------------------------------------------------------------------

class HttpError extends Error {
  constructor(status, body, { html = null, headers = {} } = {}) {
    super(typeof body?.detail === 'string' ? body.detail : `HTTP ${status}`);
    this.status = status;
    this.body = body;
    this.html = html;
    this.headers = headers;
  }
}

const fail = (status, detail, opts) => new HttpError(status, { detail }, opts);
const validation = (errors) => new HttpError(422, { detail: errors });
const fieldError = (loc, msg, type) => ({ loc, msg, type });

const HTML_500 = `<!DOCTYPE html>
<html><head><title>500 Internal Server Error</title></head>
<body><center><h1>500 Internal Server Error</h1></center><hr><center>nginx</center></body>
</html>
`;

// ---- CORS -----------------------------------------------------------------------------------

const LOOPBACK_ORIGIN = /^http:\/\/(localhost|127\.0\.0\.1|\[::1\])(:[0-9]{1,5})?$/;

export function originAllowed(origin, extra = []) {
  if (typeof origin !== 'string') return false;
  return origin === 'app://localhost' || LOOPBACK_ORIGIN.test(origin) || extra.includes(origin);
}

const ALLOWED_HEADERS = ['authorization', 'content-type'];

// ---- the service ----------------------------------------------------------------------------

export async function createService({
  dataFile = null,
  testHooks = false,
  demo = DEFAULT_DEMO,
  routerServers = DEFAULT_ROUTER_SERVERS,
  stateDir = defaultStateDir(),
  extraOrigins = [],
  log = (line) => process.stderr.write(line + '\n'),
} = {}) {
  const store = new Store({ dataFile, demo });
  await store.init();
  const secrets = loadSecrets(stateDir);
  const routerKeys = new Map(routerServers.map((a) => [a, routerServerKeys(secrets, a)]));
  const peerKeys = new Map(); // `${userId}|${address}` -> client key pair, kept in memory
  const payments = new Map(); // payment id -> { user_id, plan_id, method, status }
  let failures = []; // { method, prefix, status, kind, detail, count }
  let delays = []; // { method, prefix, ms, count }
  let serverListOverride = null;
  let baseUrl = '';

  // -- helpers --

  async function readJson(req) {
    const chunks = [];
    let size = 0;
    for await (const chunk of req) {
      size += chunk.length;
      if (size > MAX_BODY) throw fail(413, 'Слишком большой запрос');
      chunks.push(chunk);
    }
    const text = Buffer.concat(chunks).toString('utf8');
    if (text.trim() === '') {
      throw validation([fieldError(['body'], 'Тело запроса обязательно', 'missing')]);
    }
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      throw validation([fieldError(['body'], 'Некорректный JSON', 'json_invalid')]);
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      throw validation([fieldError(['body'], 'Ожидается JSON-объект', 'model_type')]);
    }
    return body;
  }

  function requireUser(req) {
    const header = req.headers.authorization;
    if (!header) {
      throw fail(401, 'Требуется авторизация', { headers: { 'WWW-Authenticate': 'Bearer' } });
    }
    const m = /^Bearer ([A-Za-z0-9_\-.~+/=]{1,512})$/.exec(header);
    const user = m ? store.userForToken(m[1]) : null;
    if (!user) {
      throw fail(401, 'Недействительный или просроченный токен',
        { headers: { 'WWW-Authenticate': 'Bearer' } });
    }
    return user;
  }

  function subscriptionView(user) {
    const sub = user.subscription;
    if (!sub) return null;
    const plan = findPlan(sub.plan_id);
    if (!plan) return null;
    return {
      plan_id: plan.id,
      started_at: sub.started_at,
      expires_at: sub.expires_at,
      is_active: store.hasActiveSubscription(user),
      plan: planSummary(plan),
    };
  }

  function requireServerAccess(user, server) {
    if (server.is_premium && !store.hasActiveSubscription(user)) {
      throw fail(403, 'Сервер доступен только с активной подпиской');
    }
  }

  function serverFromPath(id, loc) {
    if (!/^[0-9]{1,9}$/.test(id)) {
      throw validation([fieldError(['path', loc], 'Идентификатор сервера должен быть целым числом',
        'int_parsing')]);
    }
    const server = findServer(id);
    // An unknown id answers 404 with an empty JSON object.
    if (!server) throw new HttpError(404, {});
    return server;
  }

  // -- handlers --

  function checkRegistration(body) {
    const errors = [];
    const { email, username, password } = body;
    if (typeof email !== 'string' || email.trim() === '') {
      errors.push(fieldError(['body', 'email'], 'Укажите email', 'missing'));
    } else if (email.length > 254 || !/^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(email.trim())) {
      errors.push(fieldError(['body', 'email'], 'Некорректный адрес электронной почты', 'value_error'));
    }
    if (typeof username !== 'string' || username.trim() === '') {
      errors.push(fieldError(['body', 'username'], 'Укажите имя пользователя', 'missing'));
    } else if (!/^[\p{L}\p{N}_.-]{3,32}$/u.test(username.trim())) {
      errors.push(fieldError(['body', 'username'],
        'Имя пользователя: от 3 до 32 символов, буквы, цифры, точка, дефис или подчёркивание',
        'value_error'));
    }
    if (typeof password !== 'string' || password === '') {
      errors.push(fieldError(['body', 'password'], 'Укажите пароль', 'missing'));
    } else if (password.length < 8) {
      errors.push(fieldError(['body', 'password'], 'Пароль должен содержать не менее 8 символов',
        'string_too_short'));
    } else if (password.length > 128) {
      errors.push(fieldError(['body', 'password'], 'Пароль должен содержать не более 128 символов',
        'string_too_long'));
    }
    if (errors.length) throw validation(errors);
    return { email: normalizeEmail(email), username: username.trim(), password };
  }

  async function register(req) {
    const fields = checkRegistration(await readJson(req));
    if (store.findByEmail(fields.email)) throw fail(400, 'Пользователь с таким email уже существует');
    if (store.findByUsername(fields.username)) throw fail(400, 'Имя пользователя уже занято');
    const user = await store.createUser(fields);
    if (!user) throw fail(400, 'Пользователь с таким email уже существует');
    return [201, { access_token: store.issueToken(user), token_type: 'bearer' }];
  }

  async function login(req) {
    const { email, password } = await readJson(req);
    const errors = [];
    if (typeof email !== 'string' || email.trim() === '') {
      errors.push(fieldError(['body', 'email'], 'Укажите email', 'missing'));
    }
    if (typeof password !== 'string' || password === '') {
      errors.push(fieldError(['body', 'password'], 'Укажите пароль', 'missing'));
    }
    if (errors.length) throw validation(errors);
    const user = password.length <= 1024 ? await store.checkLogin(email, password) : null;
    if (!user) throw fail(401, 'Неверный email или пароль');
    return [200, { access_token: store.issueToken(user), token_type: 'bearer' }];
  }

  function me(req) {
    const u = requireUser(req);
    return [200, { id: u.id, email: u.email, username: u.username, sub_token: u.sub_token,
      created_at: u.created_at, is_active: true }];
  }

  function servers(req) {
    requireUser(req);
    return [200, serverListOverride ?? SERVERS.map(publicServer)];
  }

  function serverConfig(req, id) {
    const user = requireUser(req);
    const server = serverFromPath(id, 'server_id');
    requireServerAccess(user, server);
    return [200, { server_id: server.id, name: server.name, protocol: server.protocol,
      config_json: clientConfig(server, secrets) }];
  }

  // A configuration for a router that shares the proxy with its home network: the same
  // server outbound, with the two local ports open on all of the router's addresses.
  function routerConfig(req, id) {
    const user = requireUser(req);
    const server = serverFromPath(id, 'server_id');
    requireServerAccess(user, server);
    return [200, { server_id: server.id, name: server.name, protocol: server.protocol,
      config_json: clientConfig(server, secrets, { listen: '0.0.0.0' }) }];
  }

  function subscriptionLink(token) {
    const user = store.findBySubToken(token);
    if (!user) throw fail(404, 'Подписка не найдена');
    const active = store.hasActiveSubscription(user);
    const lines = SERVERS.filter((s) => active || !s.is_premium).map((s) => shareLink(s, secrets));
    const expire = user.subscription ? Math.floor(Date.parse(user.subscription.expires_at) / 1000) : 0;
    return {
      status: 200,
      type: 'text/plain; charset=utf-8',
      headers: {
        'Profile-Title': 'Tavrisol',
        'Subscription-Userinfo': `upload=0; download=0; total=0; expire=${expire}`,
      },
      text: Buffer.from(lines.join('\n') + '\n').toString('base64'),
    };
  }

  function plans(req) {
    requireUser(req);
    return [200, PLANS];
  }

  function currentSubscription(req) {
    return [200, subscriptionView(requireUser(req))];
  }

  async function createPayment(req) {
    const user = requireUser(req);
    const body = await readJson(req);
    const errors = [];
    if (!Number.isInteger(body.plan_id)) {
      errors.push(fieldError(['body', 'plan_id'], 'Укажите тариф', 'int_type'));
    }
    if (body.method !== 'pally' && body.method !== 'cryptobot') {
      errors.push(fieldError(['body', 'method'], 'Способ оплаты: pally или cryptobot', 'enum'));
    }
    if (errors.length) throw validation(errors);
    const plan = findPlan(body.plan_id);
    if (!plan) throw fail(404, 'Тариф не найден');
    if (plan.price_rub === 0) {
      // The trial is activated at once: nothing to pay, no payment link.
      if (user.trial_used) throw fail(400, 'Пробный период уже использован');
      user.trial_used = true;
      store.extendSubscription(user, plan.duration_days, plan.id);
      return [200, { status: 'activated', message: 'Пробный период активирован' }];
    }
    const id = crypto.randomBytes(16).toString('hex');
    payments.set(id, { user_id: user.id, plan_id: plan.id, method: body.method, status: 'pending',
      created_at: new Date().toISOString() });
    return [200, { payment_id: id, status: 'pending', amount_rub: plan.price_rub,
      method: body.method, payment_url: `${baseUrl}/pay/${body.method}/${id}` }];
  }

  function wireguardConfig(req, address) {
    const user = requireUser(req);
    if (!net.isIPv4(address)) {
      throw validation([fieldError(['path', 'server_ip'], 'Некорректный IPv4-адрес', 'value_error')]);
    }
    const serverKeys = routerKeys.get(address);
    if (!serverKeys) throw fail(404, 'Сервер для роутеров не найден');
    if (!store.hasActiveSubscription(user)) {
      throw fail(403, 'Для конфигурации роутера нужна активная подписка');
    }
    const key = `${user.id}|${address}`;
    if (!peerKeys.has(key)) peerKeys.set(key, newWireGuardKeyPair());
    const peer = peerKeys.get(key);
    const index = routerServers.indexOf(address);
    const host = (user.id % 250) + 2;
    const config = [
      '[Interface]',
      `PrivateKey = ${peer.privateKey}`,
      `Address = 10.${66 + index}.${Math.floor(user.id / 250) % 256}.${host}/32`,
      'DNS = 1.1.1.1, 1.0.0.1',
      'MTU = 1420',
      '',
      '[Peer]',
      `PublicKey = ${serverKeys.publicKey}`,
      'AllowedIPs = 0.0.0.0/0, ::/0',
      `Endpoint = ${address}:${WIREGUARD_PORT}`,
      'PersistentKeepalive = 25',
      '',
    ].join('\n');
    return [200, { server_ip: address, config }];
  }

  async function activatePromo(req) {
    const user = requireUser(req);
    const body = await readJson(req);
    if (typeof body.code !== 'string' || body.code.trim() === '') {
      throw validation([fieldError(['body', 'code'], 'Введите промокод', 'missing')]);
    }
    const code = body.code.trim().toUpperCase();
    if (code === PROMO_CRASH_CODE) throw new HttpError(500, null, { html: HTML_500 });
    const promo = Object.hasOwn(PROMO_CODES, code) ? PROMO_CODES[code] : null;
    if (!promo) throw fail(404, 'Промокод не найден');
    if (promo.expired) throw fail(400, 'Срок действия промокода истёк');
    if (user.promo_codes_used.includes(code)) throw fail(400, 'Промокод уже использован');
    user.promo_codes_used.push(code);
    const planId = store.hasActiveSubscription(user) ? user.subscription.plan_id : promo.plan_id;
    const sub = store.extendSubscription(user, promo.days, planId);
    return [200, { message: `Промокод активирован: +${promo.days} дн. подписки`,
      days_added: promo.days, expires_at: sub.expires_at }];
  }

  // -- payment pages (what the payment link opens in the user's browser) --

  function paymentPage(method, id, confirm) {
    const payment = /^[0-9a-f]{32}$/.test(id) ? payments.get(id) : null;
    if (!payment || payment.method !== method) {
      return { status: 404, type: 'text/html; charset=utf-8', text: page('Платёж не найден', '') };
    }
    const plan = findPlan(payment.plan_id);
    const provider = method === 'pally' ? 'Банковская карта (Pally)' : 'Криптовалюта (CryptoBot)';
    if (confirm && payment.status === 'pending') {
      const user = store.userById(payment.user_id);
      if (user) store.extendSubscription(user, plan.duration_days, plan.id);
      payment.status = 'paid';
    }
    const body = payment.status === 'paid'
      ? `<p>Оплата прошла. Тариф «${esc(plan.name)}» активирован, можно вернуться в приложение.</p>`
      : `<p>${esc(provider)}</p><p>Тариф «${esc(plan.name)}»: ${plan.price_rub} ₽</p>
<form method="post" action="/pay/${method}/${id}/confirm"><button type="submit">Оплатить (демо)</button></form>`;
    return { status: 200, type: 'text/html; charset=utf-8', text: page('Оплата Tavrisol', body) };
  }

  // -- test hooks --

  async function testHook(req, url) {
    const q = url.searchParams;
    const name = url.pathname.slice('/__test__/'.length);
    if (req.method !== 'POST') throw fail(405, 'Method Not Allowed');
    const prefix = q.get('path') ?? '';
    const method = (q.get('method') ?? '').toUpperCase() || null;
    const count = clampInt(q.get('count'), 1, 1000, 1);
    switch (name) {
      case 'fail-next': {
        const kind = q.get('kind') ?? 'detail';
        if (!['detail', 'list', 'empty', 'html', 'object'].includes(kind)) {
          throw fail(400, 'kind: detail, list, empty, html or object');
        }
        failures.push({ prefix, method, count, kind, status: clampInt(q.get('status'), 400, 599, 500),
          detail: q.get('detail') ?? 'Внутренняя ошибка сервера' });
        return [200, { ok: true }];
      }
      case 'delay-next':
        delays.push({ prefix, method, count, ms: clampInt(q.get('ms'), 0, 30_000, 1000) });
        return [200, { ok: true }];
      case 'reset':
        failures = [];
        delays = [];
        serverListOverride = null;
        payments.clear();
        peerKeys.clear();
        await store.reset();
        return [200, { ok: true }];
      case 'servers': {
        // Replaces the listed servers (the configurations stay those of the built-in table);
        // an empty list shows the client's loading state for good. Reset restores the table.
        const body = await readJson(req);
        if (!Array.isArray(body.servers)) throw fail(400, 'servers: a list');
        serverListOverride = body.servers;
        return [200, { ok: true }];
      }
      case 'subscription': {
        // { email, plan_id, expires_at } sets the account's subscription; { email,
        // subscription: null } removes it.
        const body = await readJson(req);
        const user = store.findByEmail(body.email ?? demo.email);
        if (!user) throw fail(404, 'no such user');
        if (body.subscription === null) {
          store.setSubscription(user, null);
        } else {
          if (!findPlan(body.plan_id) || Number.isNaN(Date.parse(body.expires_at))) {
            throw fail(400, 'plan_id and expires_at needed');
          }
          store.setSubscription(user, { plan_id: body.plan_id, started_at: new Date().toISOString(),
            expires_at: new Date(Date.parse(body.expires_at)).toISOString() });
        }
        return [200, { ok: true, subscription: subscriptionView(user) }];
      }
      default:
        throw fail(404, 'Not Found');
    }
  }

  function takeMatching(list, method, apiPath) {
    const i = list.findIndex((f) => apiPath.startsWith(f.prefix) && (!f.method || f.method === method));
    if (i < 0) return null;
    const entry = list[i];
    if (--entry.count <= 0) list.splice(i, 1);
    return entry;
  }

  function injectedFailure(f) {
    switch (f.kind) {
      case 'list':
        return new HttpError(f.status, { detail: [
          fieldError(['body'], f.detail, 'value_error'),
          fieldError(['body'], 'Повторите попытку позже', 'value_error'),
        ] });
      case 'empty': return new HttpError(f.status, {});
      case 'object': return new HttpError(f.status, { detail: { error: f.detail } });
      case 'html': return new HttpError(f.status, null, { html: HTML_500 });
      default: return fail(f.status, f.detail);
    }
  }

  // -- routing --

  const routes = [
    ['POST', /^\/auth\/register$/, register],
    ['POST', /^\/auth\/login$/, login],
    ['GET', /^\/auth\/me$/, me],
    ['GET', /^\/servers\/?$/, servers],
    ['GET', /^\/subscription\/plans\/?$/, plans],
    ['GET', /^\/subscription\/current\/?$/, currentSubscription],
    ['GET', /^\/config\/server\/([^/]+)$/, serverConfig],
    ['GET', /^\/config\/router\/([^/]+)$/, routerConfig],
    ['POST', /^\/payment\/create$/, createPayment],
    ['GET', /^\/wireguard\/config\/([^/]+)$/, wireguardConfig],
    ['POST', /^\/promo\/activate$/, activatePromo],
  ];

  async function dispatch(req, url) {
    const p = url.pathname;
    if (testHooks && p.startsWith('/__test__/')) return testHook(req, url);
    const pay = /^\/pay\/(pally|cryptobot)\/([^/]+?)(\/confirm)?$/.exec(p);
    if (pay) {
      if (pay[3] ? req.method !== 'POST' : req.method !== 'GET') throw fail(405, 'Method Not Allowed');
      return paymentPage(pay[1], pay[2], Boolean(pay[3]));
    }
    if (!p.startsWith(API + '/')) throw fail(404, 'Not Found');
    const apiPath = p.slice(API.length);
    const sub = /^\/config\/sub\/([^/]+)$/.exec(apiPath);
    if (sub && req.method === 'GET') return subscriptionLink(safeDecode(sub[1]));

    const f = takeMatching(failures, req.method, apiPath);
    const d = takeMatching(delays, req.method, apiPath);
    if (d) await new Promise((r) => setTimeout(r, d.ms));
    if (f) throw injectedFailure(f);

    let methodMismatch = false;
    for (const [method, re, handler] of routes) {
      const m = re.exec(apiPath);
      if (!m) continue;
      if (method !== req.method) { methodMismatch = true; continue; }
      return handler(req, ...m.slice(1).map(safeDecode));
    }
    throw methodMismatch ? fail(405, 'Method Not Allowed') : fail(404, 'Not Found');
  }

  async function handle(req, res) {
    const started = process.hrtime.bigint();
    const origin = req.headers.origin;
    const allowed = originAllowed(origin, extraOrigins);
    const headers = { 'Cache-Control': 'no-store', Vary: 'Origin' };
    if (allowed) headers['Access-Control-Allow-Origin'] = origin;
    let url;
    let status = 500;
    try {
      url = new URL(req.url, 'http://127.0.0.1');
    } catch {
      url = new URL('http://127.0.0.1/');
    }
    try {
      if (req.method === 'OPTIONS') {
        status = preflight(req, res, headers, allowed);
        return;
      }
      let result;
      try {
        result = await dispatch(req, url);
      } catch (err) {
        if (!(err instanceof HttpError)) throw err;
        status = err.status;
        Object.assign(headers, err.headers);
        if (err.html !== null) {
          send(res, status, headers, 'text/html; charset=utf-8', err.html);
        } else {
          send(res, status, headers, 'application/json', JSON.stringify(err.body));
        }
        return;
      }
      if (Array.isArray(result)) {
        status = result[0];
        send(res, status, headers, 'application/json', JSON.stringify(result[1]));
      } else {
        status = result.status;
        Object.assign(headers, result.headers ?? {});
        send(res, status, headers, result.type, result.text);
      }
    } catch (err) {
      status = 500;
      log(`internal error: ${err?.stack ?? err}`);
      if (!res.headersSent) {
        send(res, 500, headers, 'application/json', JSON.stringify({ detail: 'Internal Server Error' }));
      }
    } finally {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      log(`${new Date().toISOString()} ${req.method} ${logPath(url)} ${status} ${ms.toFixed(1)}ms` +
        (origin && !allowed ? ' (origin refused)' : ''));
    }
  }

  function preflight(req, res, headers, allowed) {
    if (!req.headers.origin) {
      // Not a cross-origin preflight: just name the methods.
      res.writeHead(204, { ...headers, Allow: 'GET, POST, OPTIONS' });
      res.end();
      return 204;
    }
    if (!allowed) {
      send(res, 403, headers, 'application/json', JSON.stringify({ detail: 'Origin not allowed' }));
      return 403;
    }
    // Headers outside the allowed two are left to the browser to refuse.
    headers['Access-Control-Allow-Methods'] = 'GET, POST, OPTIONS';
    headers['Access-Control-Allow-Headers'] = 'Authorization, Content-Type';
    headers['Access-Control-Max-Age'] = '600';
    if (req.headers['access-control-request-private-network'] === 'true') {
      headers['Access-Control-Allow-Private-Network'] = 'true';
    }
    res.writeHead(204, headers);
    res.end();
    return 204;
  }

  const server = http.createServer((req, res) => {
    handle(req, res);
  });
  server.keepAliveTimeout = 5000;

  return {
    server,
    store,
    async listen(port = 8787, host = '127.0.0.1') {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => { server.off('error', reject); resolve(); });
      });
      const actual = server.address().port;
      baseUrl = `http://127.0.0.1:${actual}`;
      return actual;
    },
    close() {
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections?.();
      });
    },
  };
}

// ---- small helpers -------------------------------------------------------------------------

function send(res, status, headers, type, text) {
  const body = Buffer.from(text ?? '', 'utf8');
  res.writeHead(status, { ...headers, 'Content-Type': type, 'Content-Length': body.length });
  res.end(body);
}

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function clampInt(text, min, max, fallback) {
  const n = Number.parseInt(text ?? '', 10);
  return Number.isFinite(n) ? Math.min(max, Math.max(min, n)) : fallback;
}

const esc = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function page(title, body) {
  return `<!DOCTYPE html><html lang="ru"><head><meta charset="utf-8"><title>${esc(title)}</title></head>` +
    `<body style="font-family:sans-serif;max-width:480px;margin:40px auto"><h1>${esc(title)}</h1>${body}</body></html>\n`;
}

// Request lines never carry secrets: the subscription token and payment ids are masked, and
// query strings are dropped.
export function logPath(url) {
  return url.pathname
    .replace(/^(\/api\/v1\/config\/sub\/)[^/]+/, '$1***')
    .replace(/^(\/pay\/[^/]+\/)[^/]+/, '$1***')
    + (url.pathname.startsWith('/__test__/') ? url.search : '');
}

// ---- command line --------------------------------------------------------------------------

function parseArgs(argv) {
  const opts = { port: process.env.PORT ?? '8787', data: null, testHooks: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = value();
    else if (a.startsWith('--port=')) opts.port = a.slice(7);
    else if (a === '--data') opts.data = value();
    else if (a.startsWith('--data=')) opts.data = a.slice(7);
    else if (a === '--test-hooks') opts.testHooks = true;
    else if (a === '-h' || a === '--help') usage(null);
    else usage(`unknown argument: ${a}`);
  }
  if (!/^[0-9]{1,5}$/.test(String(opts.port)) || Number(opts.port) > 65535) {
    usage(`bad port: ${opts.port}`);
  }
  opts.port = Number(opts.port);
  return opts;
}

function usage(problem) {
  if (problem) process.stderr.write(`account-service: ${problem}\n`);
  process.stderr.write('usage: node dev/account-service/server.mjs [--port N] [--data FILE] [--test-hooks]\n');
  process.exit(problem ? 2 : 0);
}

function routerServersFromEnv() {
  const text = process.env.TAVRISOL_ROUTER_SERVERS;
  if (!text) return DEFAULT_ROUTER_SERVERS;
  const list = text.split(',').map((s) => s.trim()).filter(Boolean);
  const bad = list.filter((a) => !net.isIPv4(a));
  if (bad.length || list.length === 0) {
    process.stderr.write(`account-service: TAVRISOL_ROUTER_SERVERS must list IPv4 addresses: ${text}\n`);
    process.exit(2);
  }
  return list;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const demo = {
    email: normalizeEmail(process.env.TAVRISOL_DEMO_EMAIL || DEFAULT_DEMO.email),
    password: process.env.TAVRISOL_DEMO_PASSWORD || DEFAULT_DEMO.password,
    username: DEFAULT_DEMO.username,
  };
  let service;
  try {
    service = await createService({ dataFile: opts.data, testHooks: opts.testHooks, demo,
      routerServers: routerServersFromEnv() });
  } catch (err) {
    process.stderr.write(`account-service: ${err.message}\n`);
    process.exit(1);
  }
  let port;
  try {
    port = await service.listen(opts.port);
  } catch (err) {
    process.stderr.write(`account-service: cannot listen on 127.0.0.1:${opts.port}: ${err.message}\n`);
    process.exit(1);
  }
  if (opts.testHooks) process.stderr.write('account-service: test hooks enabled under /__test__/\n');
  process.stdout.write(`listening on http://127.0.0.1:${port}\n`);
  const stop = () => {
    service.close().then(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main();
}
