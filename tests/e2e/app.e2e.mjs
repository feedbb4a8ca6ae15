// End to end on Linux: the real application (its test build, which adds a control channel on
// its standard streams), the embedded interface, the core and the engine (Debian's v2ray
// behind the xray wrapper), against the local account service and the local server engine.
//
// A user signs in with the demo account, picks a server, connects (proxy mode: no adapter
// program is installed), a file is fetched through the engine's HTTP port, the statistics
// poll answers, the user disconnects. The tunnel then drops by itself (the engine the app
// started is killed) twice: with the kill switch off the screen gives the reason and nothing
// is blocked; with it on the screen shows the block with its two ways out, the core holds the
// system proxy at the dead engine port, and "Отключиться и снять блокировку" lifts it. Last,
// the user connects again and quits from the tray, after which the engine and the system
// proxy setting stay as they were.
//
// usage: node app.e2e.mjs --app <tavrisol-test-app> --root <source tree>
// Runs under a private X server and session bus (tests/shell/run-with-display.sh).
// Exit 0: passed; 77: skipped (prerequisite missing); other: failed.
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';

const SKIP = 77;
const API_PORT = 8787; // the interface's build setting points here
const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};
const appBinary = option('--app');
const root = option('--root');
const outputDir = option('--output') ?? path.join(root ?? '.', 'test-output', 'e2e');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const log = (...parts) => console.log('[e2e]', ...parts);
const started = []; // children we started, ended by pid at the end
const strays = new Set(); // engines the app started, ended by pid if a step fails
const results = [];

function check(name, condition, detail = '') {
  results.push({ name, ok: Boolean(condition) });
  log(`${condition ? 'ok  ' : 'FAIL'} ${name}${detail ? ` (${detail})` : ''}`);
  if (!condition) throw new Error(`check failed: ${name}`);
}

async function waitFor(what, probe, timeoutMs = 20000, intervalMs = 200) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await sleep(intervalMs);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
}

function portIsFree(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, host, () => server.close(() => resolve(true)));
  });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return false;
  }
}

// Direct children of a process, from /proc.
function childrenOf(pid) {
  const kids = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    if (text) kids.push(...text.split(/\s+/).map(Number));
  }
  return kids;
}

function commandOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}

// The engines a process started: its children running v2ray (the xray wrapper execs it).
function enginesOf(pid) {
  return childrenOf(pid).filter((child) => commandOf(child).some((a) => a.includes('v2ray')));
}

// Starts a child and resolves once a line matching `ready` appears on its stdout.
function startService(name, command, args, options, ready, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    started.push(child);
    const logFile = fs.createWriteStream(path.join(outputDir, `${name}.log`));
    child.stderr.pipe(logFile);
    const timer = setTimeout(() => reject(new Error(`${name} did not become ready`)), timeoutMs);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      logFile.write(`${line}\n`);
      if (ready.test(line)) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended early with ${code}`));
    });
  });
}

// The application's control channel: one request line, one answer line.
class AppControl {
  constructor(child) {
    this.child = child;
    this.waiters = [];
    this.events = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      if (line === 'ready' || line.startsWith('page-loaded ')) {
        this.events.push(line);
        return;
      }
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
    });
  }

  request(line, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to: ${line.slice(0, 80)}`)), timeoutMs);
      this.waiters.push((answer) => {
        clearTimeout(timer);
        resolve(answer);
      });
      this.child.stdin.write(`${line.replace(/\n/g, ' ')}\n`);
    });
  }

  async eval(script) {
    const answer = await this.request(`eval ${script}`);
    if (!answer.startsWith('result ')) throw new Error(`page script failed: ${answer}`);
    return JSON.parse(answer.slice('result '.length));
  }
}

// Page helpers, run inside the interface's page.
const PAGE = {
  fill: (selector, value) => `
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return false;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(el, ${JSON.stringify(value)});
    el.dispatchEvent(new Event('input', { bubbles: true }));
    return true;`,
  click: (selector) => `
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return false;
    el.click();
    return true;`,
  exists: (selector) => `return !!document.querySelector(${JSON.stringify(selector)});`,
  text: (selector) => `const el = document.querySelector(${JSON.stringify(selector)}); return el ? el.textContent : null;`,
  // What the home screen says about the tunnel: the button's state and label, the status
  // line, the line under the button, the failure's reason and the actions offered.
  home: `
    const text = (s) => document.querySelector(s)?.textContent.trim() ?? null;
    const button = document.querySelector('.connect-btn');
    return {
      button: button ? [...button.classList].find((c) => c !== 'connect-btn') ?? null : null,
      label: text('.connect-btn .connect-label'),
      protection: text('.protection-line'),
      status: text('.connection-status'),
      reason: text('.failure-reason'),
      actions: [...document.querySelectorAll('.connect-actions button')].map((b) => b.textContent.trim()),
    };`,
  clickAction: (label) => `
    const el = [...document.querySelectorAll('.connect-actions button')].find((b) => b.textContent.trim() === ${JSON.stringify(label)});
    if (!el) return false;
    el.click();
    return true;`,
};

// How the core words an engine ended by SIGKILL.
const ENGINE_KILLED = 'XRay exited with code: None (killed by signal 9)';
const KILL_SWITCH = 'button[role=switch][aria-label="Kill Switch"]';
// The home screen returns a failed connect to "Подключиться" after this long, never a block.
const ERROR_SHOWN_MS = 3000;

function gsettings(env, ...args) {
  return execFileSync('gsettings', args, { env, encoding: 'utf8' }).trim();
}

async function main() {
  if (!appBinary || !root) {
    console.error('usage: app.e2e.mjs --app <tavrisol-test-app> --root <source tree>');
    return 2;
  }
  fs.mkdirSync(outputDir, { recursive: true });
  if (spawnSync('v2ray', ['-version']).status !== 0) {
    log('SKIP: v2ray is not installed (apt-get install v2ray)');
    return SKIP;
  }
  for (const port of [API_PORT, 10808, 10809]) {
    if (!(await portIsFree(port))) {
      log(`SKIP: port ${port} is in use (a running Tavrisol or local service?)`);
      return SKIP;
    }
  }

  // A private home: the app's data folder, the web view's storage and the settings backend.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrisol-e2e-'));
  const env = {
    ...process.env,
    HOME: path.join(home, 'home'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    GSETTINGS_BACKEND: 'keyfile',
    // No helper here (an installed one must not take the connect): proxy mode, as tested.
    TAVRISOL_HELPER_SOCKET: path.join(home, 'no-helper.sock'),
  };
  for (const dir of ['home', 'data', 'config', 'cache']) fs.mkdirSync(path.join(home, dir), { recursive: true });

  // The app looks for its components in resources/ beside its own file first.
  const appDir = path.join(home, 'app');
  fs.mkdirSync(path.join(appDir, 'resources'), { recursive: true });
  const app = path.join(appDir, path.basename(appBinary));
  fs.copyFileSync(appBinary, app);
  fs.chmodSync(app, 0o755);
  fs.copyFileSync(path.join(root, 'dev/engine/xray'), path.join(appDir, 'resources/xray'));
  fs.chmodSync(path.join(appDir, 'resources/xray'), 0o755);
  execFileSync(path.join(root, 'dev/engine/make-geodata'), [path.join(appDir, 'resources')]);

  await startService('account-service', 'node',
    [path.join(root, 'dev/account-service/server.mjs'), '--port', String(API_PORT)], { env },
    /listening on/);
  await startService('server-engine', 'node', [path.join(root, 'dev/engine/server-engine.mjs')],
    { env }, /server engine ready/, 60000);

  // The file to carry through the tunnel, served on loopback.
  const payload = randomBytes(2 * 1024 * 1024);
  const digest = createHash('sha256').update(payload).digest('hex');
  const fileServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
    res.end(payload);
  });
  await new Promise((resolve) => fileServer.listen(0, '127.0.0.1', resolve));
  const fileUrl = `http://127.0.0.1:${fileServer.address().port}/payload.bin`;

  let appChild;
  const startApp = async (args = []) => {
    appChild = spawn(app, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    started.push(appChild);
    appChild.stderr.pipe(fs.createWriteStream(path.join(outputDir, 'app.log'), { flags: 'a' }));
    const control = new AppControl(appChild);
    await waitFor('the app to start', () => control.events.includes('ready'), 60000);
    await waitFor('the page to load', () => control.events.some((e) => e.startsWith('page-loaded app://')), 60000);
    return control;
  };

  try {
    let control = await startApp();
    check('the app starts and loads its page', true);

    // Sign in with the demo account.
    await waitFor('the sign-in screen', () => control.eval(PAGE.exists('.auth-form')));
    check('the sign-in screen shows', true);
    await control.eval(PAGE.fill('input[type=email]', 'demo@tavrisol.app'));
    await control.eval(PAGE.fill('input[type=password]', 'tavrisol-demo'));
    await control.eval(PAGE.click('.auth-form button[type=submit]'));
    await waitFor('the main layout', () => control.eval(PAGE.exists('.sidebar')));
    check('signing in shows the main layout', true);

    // Save a router configuration: the file lands in the user's download folder.
    await control.eval(PAGE.click('.sidebar-btn[title="Настройки"]'));
    await waitFor('the router servers', () => control.eval(PAGE.exists('.router-servers button')));
    await control.eval(PAGE.click('.router-servers button'));
    await waitFor('the router configuration', () => control.eval(PAGE.exists('.router-config')));
    const shown = await control.eval(PAGE.text('.router-config'));
    await control.eval(`
      const save = [...document.querySelectorAll('.router-actions button')].find((b) => b.textContent.includes('.conf'));
      if (!save) return false;
      save.click();
      return true;`);
    // The desktop's download folder; without one configured (as here), the home folder.
    const candidates = [path.join(env.HOME, 'Downloads'), env.HOME].map((dir) => path.join(dir, 'tavrisol-127-0-0-2.conf'));
    const saved = await waitFor('the saved router configuration',
      () => candidates.find((file) => fs.existsSync(file) && fs.statSync(file).size > 0), 15000);
    check('"Скачать .conf" saves the configuration into the download folder',
      fs.readFileSync(saved, 'utf8') === shown, saved);

    // Pick the first server.
    await control.eval(PAGE.click('.sidebar-btn[title="Серверы"]'));
    await waitFor('the server list', () => control.eval(PAGE.exists('.server-item')));
    const serverName = await control.eval(PAGE.text('.server-item .server-name'));
    await control.eval(PAGE.click('.server-item'));
    await waitFor('the home page', () => control.eval(PAGE.exists('.connect-btn')));
    const chosen = await control.eval(PAGE.text('.selected-server .server-name'));
    check('picking a server shows it on the home page', serverName && serverName.startsWith(chosen ?? '\u0000'), chosen);

    // Connect: the core starts the engine and, without an adapter program, switches the
    // system proxy on.
    check('the system proxy starts off', gsettings(env, 'get', 'org.gnome.system.proxy', 'mode') !== "'manual'");
    await control.eval(PAGE.click('.connect-btn'));
    await waitFor('the connected state', () => control.eval(PAGE.exists('.connect-btn.connected')), 30000);
    check('connecting reaches the connected state', true);
    const engines = enginesOf(appChild.pid);
    check('the core started the engine', engines.length === 1, `children: ${childrenOf(appChild.pid).join(',')}`);
    const engine = engines[0];
    strays.add(engine);
    check('proxy mode switched the system proxy to manual',
      gsettings(env, 'get', 'org.gnome.system.proxy', 'mode') === "'manual'");
    check('the system proxy points at the engine',
      gsettings(env, 'get', 'org.gnome.system.proxy.http', 'host') === "'127.0.0.1'" &&
      gsettings(env, 'get', 'org.gnome.system.proxy.http', 'port') === '10809');

    const fetched = path.join(home, 'fetched.bin');
    // Asynchronously: the file server runs on this process's event loop.
    await promisify(execFile)('curl', ['-sS', '--max-time', '30', '-x', 'http://127.0.0.1:10809', '-o', fetched, fileUrl]);
    const got = createHash('sha256').update(fs.readFileSync(fetched)).digest('hex');
    check('a file fetched through 127.0.0.1:10809 arrives whole', got === digest);

    // The home page polls the statistics every second.
    const stats = await waitFor('a statistics answer with the connection time', async () => {
      const record = await control.eval("return await window.__TAVRISOL__.invoke('vpn_get_stats');");
      return record && record.connected_since ? record : null;
    });
    check('the statistics record has its six members in order',
      JSON.stringify(Object.keys(stats)) ===
      JSON.stringify(['upload_speed', 'download_speed', 'upload_total', 'download_total', 'connected_since', 'latency_ms']));
    const elapsed = await waitFor('the elapsed time on screen', () => control.eval(PAGE.text('.connection-status.connected')));
    check('the home page shows the time connected', /\d/.test(elapsed), elapsed);
    await sleep(1500); // let the page's entry animations finish before the picture
    await control.request(`screenshot ${path.join(outputDir, 'connected.png')}`);

    // Disconnect: the engine is gone and the proxy is off.
    await control.eval(PAGE.click('.connect-btn'));
    await waitFor('the disconnected state', () => control.eval(PAGE.exists('.connect-btn.disconnected')), 30000);
    await waitFor('the engine to end', () => !alive(engine), 10000);
    check('disconnecting ends the engine', !alive(engine));
    // The web view's own helper processes aside, the app has no child left.
    const leftover = childrenOf(appChild.pid).filter((pid) => !/WebKit\w+Process/.test(commandOf(pid)[0] ?? ''));
    check('nothing of ours is left running', leftover.length === 0,
      leftover.map((pid) => commandOf(pid).join(' ')).join('; '));
    check('disconnecting switches the system proxy off',
      gsettings(env, 'get', 'org.gnome.system.proxy', 'mode') === "'none'");
    const status = await control.eval("return await window.__TAVRISOL__.invoke('vpn_get_status');");
    check('the core reports disconnected', status === 'disconnected', status);

    // The tunnel drops by itself: the engine the app started (its own child, by its pid) is
    // killed as a crash would end it, and the home page's status poll finds the core's error.
    const coreState = () => control.eval("return await window.__TAVRISOL__.invoke('vpn_get_state');");
    const killSwitchState = () => control.eval("return await window.__TAVRISOL__.invoke('kill_switch_get');");
    const homeView = () => control.eval(PAGE.home);
    const connectAndDrop = async (what) => {
      await control.eval(PAGE.click('.connect-btn'));
      await waitFor(`the connected state (${what})`, () => control.eval(PAGE.exists('.connect-btn.connected')), 30000);
      const [engine] = enginesOf(appChild.pid);
      check(`the connect started an engine (${what})`, Boolean(engine));
      strays.add(engine);
      process.kill(engine, 'SIGKILL');
      await waitFor(`the killed engine to end (${what})`, () => !alive(engine), 5000);
    };
    const flipKillSwitch = async (on) => {
      await control.eval(PAGE.click('.sidebar-btn[title="Настройки"]'));
      await waitFor('the kill switch row', () => control.eval(PAGE.exists(KILL_SWITCH)));
      await control.eval(PAGE.click(KILL_SWITCH));
      await waitFor(`the kill switch ${on ? 'on' : 'off'}`,
        () => control.eval(PAGE.exists(`${KILL_SWITCH}[aria-checked="${on}"]:not([aria-busy])`)));
      const switched = await killSwitchState();
      check(`the settings switch turns the core's kill switch ${on ? 'on' : 'off'}`,
        switched.enabled === on && switched.blocking === false, JSON.stringify(switched));
      await control.eval(PAGE.click('.sidebar-btn[title="Главная"]'));
      await waitFor('the home page', () => control.eval(PAGE.exists('.connect-btn')));
    };

    // Kill switch off: the reason is shown, nothing is blocked, the system proxy goes off.
    await connectAndDrop('kill switch off');
    const dropped = await waitFor('the dropped state with its reason', async () => {
      const view = await homeView();
      return view.button === 'error' && view.reason ? view : null;
    }, 15000);
    check('a drop shows "Соединение прервано" and the engine\'s own reason',
      dropped.status === 'Соединение прервано' && dropped.reason === `Ошибка движка: ${ENGINE_KILLED}`,
      JSON.stringify(dropped));
    check('with the kill switch off a drop is not shown as a block',
      dropped.protection === 'Не защищено' && dropped.actions.length === 0 && dropped.label === 'Ошибка',
      JSON.stringify(dropped));
    const afterDrop = await coreState();
    check('the core reports the drop and no block',
      afterDrop.status === 'error' && afterDrop.kill_switch_blocking === false && afterDrop.last_error === ENGINE_KILLED,
      JSON.stringify(afterDrop));
    check('with the kill switch off a drop switches the system proxy off',
      gsettings(env, 'get', 'org.gnome.system.proxy', 'mode') === "'none'");

    // Kill switch on (from the settings screen, with the real core): the drop is a block.
    // In proxy mode the block is the system proxy held at the dead engine port (the firewall
    // rules belong to full-system mode), so programs that honour it fail closed.
    await flipKillSwitch(true);
    await connectAndDrop('kill switch on'); // "Ошибка" after a drop connects again
    const blocked = await waitFor('the blocked state', async () => {
      const view = await homeView();
      return view.actions.length === 2 ? view : null;
    }, 15000);
    const blockShown = Date.now();
    check('a drop under the kill switch shows the block with its cause',
      /^Соединение прервано\s*Kill Switch: трафик заблокирован до отключения$/.test(blocked.status) &&
      blocked.protection === 'Не защищено: Kill Switch блокирует весь трафик' &&
      blocked.reason === `Ошибка движка: ${ENGINE_KILLED}`, JSON.stringify(blocked));
    check('the block offers reconnect and disconnect, and no "Подключиться"',
      JSON.stringify(blocked.actions) === JSON.stringify(['Переподключиться', 'Отключиться и снять блокировку']) &&
      blocked.label === 'Ошибка', JSON.stringify(blocked));
    const blocking = await coreState();
    check('the core reports the kill switch blocking',
      blocking.status === 'error' && blocking.kill_switch_blocking === true && blocking.last_error === ENGINE_KILLED,
      JSON.stringify(blocking));
    check('kill_switch_get reports the block', (await killSwitchState()).blocking === true);
    check('the block holds the system proxy at the engine port',
      gsettings(env, 'get', 'org.gnome.system.proxy', 'mode') === "'manual'" &&
      gsettings(env, 'get', 'org.gnome.system.proxy.http', 'port') === '10809');
    const through = await promisify(execFile)('curl', ['-sS', '--max-time', '10', '-x', 'http://127.0.0.1:10809', '-o', '/dev/null', fileUrl])
      .then(() => 0, (error) => error.code);
    check('nothing passes the held proxy (curl: connection refused)', through === 7, `curl exit ${through}`);
    await sleep(1500); // the page's entry animations, as for the first picture
    await control.request(`screenshot ${path.join(outputDir, 'blocked.png')}`);
    // The one timer that turns an error back into "Подключиться" must not reach a block: the
    // screen is looked at again once that time has passed.
    await sleep(Math.max(0, blockShown + ERROR_SHOWN_MS + 500 - Date.now()));
    const stillBlocked = await homeView();
    check('the block stays on screen past the error period',
      stillBlocked.label === 'Ошибка' && stillBlocked.actions.length === 2, JSON.stringify(stillBlocked));

    // "Переподключиться" makes the tunnel again over the held proxy; a second drop blocks again.
    check('"Переподключиться" is pressed', await control.eval(PAGE.clickAction('Переподключиться')));
    await waitFor('the connected state after the block', () => control.eval(PAGE.exists('.connect-btn.connected')), 30000);
    const reconnected = await coreState();
    check('reconnecting from the block: the core is connected and no longer blocks',
      reconnected.status === 'connected' && reconnected.kill_switch_blocking === false, JSON.stringify(reconnected));
    const [again] = enginesOf(appChild.pid);
    check('the reconnect started an engine', Boolean(again));
    strays.add(again);
    process.kill(again, 'SIGKILL');
    await waitFor('the blocked state after the second drop', async () => (await homeView()).actions.length === 2, 15000);
    check('the second drop is blocked too', (await coreState()).kill_switch_blocking === true);

    // "Отключиться и снять блокировку": the core lifts the block, the screen offers "Подключиться".
    check('"Отключиться и снять блокировку" is pressed', await control.eval(PAGE.clickAction('Отключиться и снять блокировку')));
    const lifted = await waitFor('the disconnected state after the block', async () => {
      const view = await homeView();
      return view.button === 'disconnected' ? view : null;
    }, 15000);
    check('after the block is lifted the screen shows "Подключиться"',
      lifted.label === 'Подключиться' && lifted.protection === 'Не защищено' && lifted.actions.length === 0 &&
      lifted.reason === null, JSON.stringify(lifted));
    const unblocked = await coreState();
    check('the core reports disconnected and no block',
      unblocked.status === 'disconnected' && unblocked.kill_switch_blocking === false && unblocked.last_error === null,
      JSON.stringify(unblocked));
    const switchAfter = await killSwitchState();
    check('the kill switch stays on, no longer blocking', switchAfter.enabled === true && switchAfter.blocking === false,
      JSON.stringify(switchAfter));
    check('lifting the block switches the system proxy off',
      gsettings(env, 'get', 'org.gnome.system.proxy', 'mode') === "'none'");
    await flipKillSwitch(false);

    // Connect again and quit from the tray: nothing is undone.
    await control.eval(PAGE.click('.connect-btn'));
    await waitFor('the connected state again', () => control.eval(PAGE.exists('.connect-btn.connected')), 30000);
    const [second] = enginesOf(appChild.pid);
    check('the second connect started an engine', Boolean(second));
    strays.add(second);
    // "Автоподключение" on for the next start.
    await control.eval("localStorage.setItem('vpn_auto_connect', 'true'); return true;");
    const exited = new Promise((resolve) => appChild.once('exit', (code, signal) => resolve({ code, signal })));
    appChild.stdin.write('tray-menu quit\n');
    const ending = await Promise.race([exited, sleep(15000).then(() => null)]);
    check('"quit" ends the program with exit code 0', ending && ending.code === 0, JSON.stringify(ending));
    check('the engine keeps running after quit', alive(second));
    check('the system proxy stays on after quit',
      gsettings(env, 'get', 'org.gnome.system.proxy', 'mode') === "'manual'");
    process.kill(second, 'SIGKILL');
    await waitFor('the left-over engine to end', () => !alive(second), 5000);

    // Started at login: hidden in the tray, signed in, "Автоподключение" on and the server
    // remembered, so it connects once without a click.
    control = await startApp(['--hidden']);
    const hiddenState = await control.request('state');
    check('the start-hidden argument keeps the window hidden', /visible=0/.test(hiddenState), hiddenState);
    await waitFor('the auto-connect', async () =>
      (await control.eval("return await window.__TAVRISOL__.invoke('vpn_get_status');")) === 'connected', 40000);
    check('auto-connect connects at start without a click', true);
    const [third] = enginesOf(appChild.pid);
    check('the auto-connect started an engine', Boolean(third));
    strays.add(third);
    const remembered = await control.eval(PAGE.text('.selected-server .server-name'));
    check('the remembered server is the one chosen', remembered === chosen, remembered);
    await control.eval("return await window.__TAVRISOL__.invoke('vpn_disconnect');");
    await waitFor('the engine to end after the auto-connect', () => !alive(third), 10000);
  } finally {
    fileServer.close();
  }
  return 0;
}

let exitCode = 1;
try {
  exitCode = await main();
} catch (error) {
  log(`FAIL ${error.message}`);
  results.push({ name: error.message, ok: false });
  exitCode = 1;
} finally {
  for (const pid of strays) {
    if (alive(pid)) process.kill(pid, 'SIGKILL');
  }
  for (const child of started.reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
  await sleep(500);
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}
const passed = results.filter((r) => r.ok).length;
const failed = results.filter((r) => !r.ok).length;
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(exitCode === 0 && failed > 0 ? 1 : exitCode);
