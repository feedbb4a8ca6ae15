// Helpers for the browser tests: the account service, the static server, the build,
// and the per-test context `t` handed to every test.
//
// `t` offers:
//   t.page, t.context        Playwright page and its fresh browser context
//   t.ui                     origin serving the built interface, e.g. http://127.0.0.1:41234
//   t.api                    the account service base URL (…/api/v1) the build points at
//   t.demo                   { email, password, username } of the seeded demo account
//   t.service                { url, hook(name, query, body), failNext(q), delayNext(q), reset(),
//                              setServers(list), setSubscription(body), token(email, password) }
//   t.open({ storage, bridge })  open the interface; `storage` seeds local storage first,
//                              `bridge: true` installs a fake shell bridge (see FAKE_BRIDGE)
//   t.signIn()               open the interface with a valid demo token (main layout)
//   t.requests               every request the page made: { method, url, body }
//   t.bridgeCalls()          the commands the page sent through the fake bridge
//   t.hold(part)             holds the page's next request whose address contains `part`
//                            until release(): { sent (a promise of the request), release() },
//                            so that a state lasts while the test looks at it
//   t.quiet()                waits until the page has run what it had queued (an idle moment)
//                            and every request it sent until then is in t.requests (a marker
//                            request goes last); for checks that something did not happen
//   t.screenshot(name)       saves test-output/e2e/<name>.png
//   t.eventually(fn, ms)     retries an async assertion until it passes (default 5000 ms)
//   t.text(selector)         the trimmed text of the first match
// Uncaught page errors and any request to a non-loopback host fail the test.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, '..', '..');
const repoDir = path.resolve(uiDir, '..');
export const OUTPUT_DIR = path.join(uiDir, 'test-output', 'e2e');
export const SERVICE_SCRIPT = path.join(repoDir, 'dev', 'account-service', 'server.mjs');
export const DEMO = { email: 'demo@tavrisol.app', password: 'tavrisol-demo', username: 'demo' };

// ---- account service --------------------------------------------------------------------------

export async function startService(tmp) {
  if (!fs.existsSync(SERVICE_SCRIPT)) throw new Error(`account service missing: ${SERVICE_SCRIPT}`);
  const stateDir = path.join(tmp, 'service-state');
  const child = spawn(process.execPath, [SERVICE_SCRIPT, '--port', '0', '--test-hooks'], {
    env: {
      ...process.env,
      TAVRISOL_DEV_STATE_DIR: stateDir,
      TAVRISOL_DEMO_EMAIL: DEMO.email,
      TAVRISOL_DEMO_PASSWORD: DEMO.password,
      PORT: '0',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
    if (stderr.length > 20000) stderr = stderr.slice(-10000);
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`account service did not start in 15 s\n${stderr}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`account service exited with ${code}\n${stderr}`));
    });
  });
  child.stdout.resume();

  async function hook(name, query = {}, body = undefined) {
    const qs = new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)]));
    const res = await fetch(`${url}/__test__/${name}?${qs}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`test hook ${name} failed: HTTP ${res.status} ${await res.text()}`);
    return res.json();
  }

  return {
    url,
    hook,
    reset: () => hook('reset'),
    failNext: (q) => hook('fail-next', q),
    delayNext: (q) => hook('delay-next', q),
    setServers: (servers) => hook('servers', {}, { servers }),
    setSubscription: (body) => hook('subscription', {}, body),
    async token(email = DEMO.email, password = DEMO.password) {
      const res = await fetch(`${url}/api/v1/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, password }),
      });
      if (!res.ok) throw new Error(`login failed: HTTP ${res.status} ${await res.text()}`);
      return (await res.json()).access_token;
    },
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill('SIGTERM');
        setTimeout(() => child.kill('SIGKILL'), 3000).unref();
      }),
  };
}

// ---- build and static server ------------------------------------------------------------------

export function buildInterface(root, outDir, apiBaseUrl) {
  // vite.config.ts reads the build settings from the environment when it loads: each build
  // runs in a process of its own, so that the lanes' builds can run at once.
  const vite = path.join(root, 'node_modules', 'vite', 'bin', 'vite.js');
  const args = [vite, 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'];
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, {
      cwd: root,
      env: { ...process.env, TAVRISOL_API_BASE_URL: apiBaseUrl },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    const keep = (d) => {
      out = (out + d).slice(-20000);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    const timer = setTimeout(() => child.kill('SIGKILL'), 180_000);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve();
      else reject(new Error(`interface build failed (${signal ?? `exit code ${code}`})\n${out}`));
    });
  });
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

export function startStaticServer(dir) {
  const root = path.resolve(dir);
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    if (pathname === '/__blank') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>blank</title>');
      return;
    }
    let file = path.resolve(root, '.' + decodeURIComponent(pathname));
    if (!file.startsWith(root + path.sep) && file !== root) {
      res.writeHead(403).end();
      return;
    }
    if (!fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, 'index.html');
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        stop: () => new Promise((r) => server.close(() => r())),
      });
    });
  });
}

// ---- fake shell bridge ------------------------------------------------------------------------

// Records every command in window.__fakeBridge.calls and answers from
// window.__fakeBridge.answers (a value, { error: "text" } to fail, or a function of the
// arguments whose result, or promise, is the answer). Without an answer
// of its own, vpn_get_status reports the fake tunnel's state: "connected" after a
// successful vpn_connect, "disconnected" after a successful vpn_disconnect. The state
// lives in session storage, so it outlasts a reload of the page as the core's would.
const FAKE_BRIDGE = `
(() => {
  const KEY = '__fakeBridgeStatus';
  const fake = {
    calls: [],
    opened: [],
    get status() { return sessionStorage.getItem(KEY) ?? 'disconnected'; },
    set status(value) { sessionStorage.setItem(KEY, value); },
    answers: {
      vpn_connect: null, vpn_disconnect: null, proxy_enable: null, proxy_disable: null,
      vpn_ping: 42,
      vpn_get_stats: { upload_speed: 1536, download_speed: 1048576, upload_total: 2048,
        download_total: 4096, connected_since: null, latency_ms: 42 },
    },
  };
  window.__fakeBridge = fake;
  window.__TAVRISOL__ = {
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: args ?? null });
      const a = fake.answers[cmd];
      if (typeof a === 'function') return Promise.resolve().then(() => a(args ?? {}));
      if (a && typeof a === 'object' && 'error' in a) return Promise.reject(new Error(a.error));
      if (cmd === 'vpn_connect') fake.status = 'connected';
      if (cmd === 'vpn_disconnect') fake.status = 'disconnected';
      if (cmd === 'vpn_get_status' && a === undefined) return Promise.resolve(fake.status);
      return Promise.resolve(a === undefined ? null : JSON.parse(JSON.stringify(a)));
    },
    openUrl(url) { fake.opened.push(url); return Promise.resolve(); },
  };
})();
`;

/**
 * Waits until the server list's latency pass has ended: every row shows its value (the ms,
 * "—" or a lock). Tests that pick a server wait for it, so that the pass's configuration
 * requests and pings are over before they count their own.
 */
export function latenciesShown(page) {
  return page.waitForFunction(() => {
    const cells = [...document.querySelectorAll('.server-row .server-latency')];
    return cells.length > 0 && cells.every((c) => c.textContent !== '' && !c.classList.contains('measuring'));
  }, null, { timeout: 20_000 });
}

/**
 * Brings the page to rest, as it looks once every animation that ends by itself has played
 * out: each one (the entry fades and slides, the transitions, and the one-shot decorations:
 * the 20 s background drift, which starts again with every page load, the logo's glow and
 * shine, the rings around the connect button) is run to its end state at once; the endless
 * loops (spinners, pulses) go on. The end state is the same one the animation reaches in its
 * own time, so a check made after this sees what it would see after the wait.
 */
export function settled(page) {
  return page.evaluate(() => {
    for (const a of document.getAnimations()) {
      if (Number.isFinite(a.effect?.getComputedTiming().endTime) && a.playbackRate !== 0) a.finish();
    }
  });
}

/** Removes the configurations kept for use while the service is down (the list keeps each server's). */
export function forgetSavedConfigs(page) {
  return page.evaluate(() => {
    for (const key of Object.keys(localStorage)) if (key.startsWith('vpn_saved_config:')) localStorage.removeItem(key);
  });
}

// ---- per-test context -------------------------------------------------------------------------

function isLoopback(url) {
  try {
    const u = new URL(url);
    if (u.protocol === 'data:' || u.protocol === 'blob:' || u.protocol === 'about:') return true;
    return ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
  } catch {
    return false;
  }
}

function safeName(name) {
  return name.replace(/[^\p{L}\p{N}._-]+/gu, '-').replace(/^-+|-+$/g, '').slice(0, 120);
}

export async function makeTestContext({ browser, service, web, name }) {
  const context = await browser.newContext({
    viewport: { width: 960, height: 680 },
    deviceScaleFactor: 1,
    locale: 'ru-RU',
    timezoneId: 'UTC',
  });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  const pageErrors = [];
  const outside = [];
  const requests = [];
  let quietMarks = 0;
  page.on('pageerror', (err) => pageErrors.push(err));
  await context.route('**/*', (route) => {
    const req = route.request();
    if (!isLoopback(req.url())) {
      outside.push(req.url());
      return route.abort('blockedbyclient');
    }
    return route.fallback();
  });
  page.on('request', (req) => {
    if (req.url().startsWith(service.url)) {
      requests.push({ method: req.method(), url: req.url(), body: req.postData() });
    }
  });

  const t = {
    page,
    context,
    ui: web.url,
    api: `${service.url}/api/v1`,
    demo: DEMO,
    service,
    requests,

    async open({ storage = null, bridge = false } = {}) {
      if (bridge) await context.addInitScript(FAKE_BRIDGE);
      if (storage) {
        await page.goto(`${web.url}/__blank`);
        await page.evaluate((entries) => {
          localStorage.clear();
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        }, storage);
      }
      await page.goto(`${web.url}/`);
    },

    async signIn(opts = {}) {
      const token = await service.token();
      await t.open({ ...opts, storage: { ...(opts.storage ?? {}), vpn_token: token } });
      await page.locator('.sidebar').waitFor();
      return token;
    },

    bridgeCalls: () => page.evaluate(() => window.__fakeBridge?.calls ?? []),

    async hold(part) {
      let release;
      const released = new Promise((resolve) => {
        release = resolve;
      });
      let arrive;
      const sent = new Promise((resolve) => {
        arrive = resolve;
      });
      await page.route((url) => url.href.includes(part), async (route) => {
        arrive(route.request());
        await released;
        await route.fallback().catch(() => {}); // the page may be gone by then
      }, { times: 1 });
      return { sent, release };
    },

    async quiet() {
      const marker = `${web.url}/__blank?quiet=${++quietMarks}`;
      const seen = page.waitForRequest(marker, { timeout: 5000 });
      await page.evaluate((url) => new Promise((done) => {
        requestIdleCallback(() => fetch(url).then(done, done), { timeout: 1000 });
      }), marker);
      await seen;
    },

    async screenshot(shot) {
      const file = path.join(OUTPUT_DIR, `${safeName(shot)}.png`);
      await page.screenshot({ path: file });
      return file;
    },

    async eventually(fn, ms = 5000) {
      const deadline = Date.now() + ms;
      for (;;) {
        try {
          return await fn();
        } catch (err) {
          if (Date.now() > deadline) throw err;
          await new Promise((r) => setTimeout(r, 50));
        }
      }
    },

    async text(selector) {
      return ((await page.locator(selector).first().textContent()) ?? '').trim();
    },

    assertClean() {
      if (pageErrors.length) throw new Error(`uncaught page error: ${pageErrors[0].stack || pageErrors[0]}`);
      if (outside.length) throw new Error(`request outside loopback: ${outside[0]}`);
    },

    close: () => context.close(),
    name,
  };
  return t;
}
