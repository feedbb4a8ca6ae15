// Shared helpers for the dev/ tests: an in-process account service, bounded waits, and
// children that are always ended by their own pid.

import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createService } from '../account-service/server.mjs';

export const DEV_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const DEMO = { email: 'demo@tavrisol.app', password: 'tavrisol-demo' };

export function tempDir(prefix = 'tavrisol-dev-test-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the service on a free port. `stateDir` defaults to a fresh folder so tests never
// touch the checkout's secrets; the end-to-end test passes the real one so the running server
// engine and the issued configurations agree.
export async function startService(options = {}) {
  const dir = tempDir();
  const lines = [];
  const service = await createService({
    stateDir: path.join(dir, 'state'),
    testHooks: true,
    log: (line) => lines.push(line),
    ...options,
  });
  const port = await service.listen(0);
  const base = `http://127.0.0.1:${port}`;
  return {
    service,
    port,
    base,
    api: `${base}/api/v1`,
    lines,
    dir,
    async close() {
      await service.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One request; answers { status, headers, text, json } (json undefined when not JSON).
export async function call(url, { method = 'GET', body, token, headers = {} } = {}) {
  const h = { 'Content-Type': 'application/json', ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  const res = await fetch(url, {
    method,
    headers: h,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    signal: AbortSignal.timeout(10_000),
  });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, headers: res.headers, text, json };
}

export async function login(api, email = DEMO.email, password = DEMO.password) {
  const r = await call(`${api}/auth/login`, { method: 'POST', body: { email, password } });
  if (r.status !== 200) throw new Error(`login failed: ${r.status} ${r.text}`);
  return r.json.access_token;
}

export function portAccepts(host, port, timeoutMs = 500) {
  return new Promise((resolve) => {
    const sock = net.connect({ host, port });
    const done = (v) => { sock.destroy(); resolve(v); };
    sock.setTimeout(timeoutMs, () => done(false));
    sock.once('connect', () => done(true));
    sock.once('error', () => done(false));
  });
}

export function portFree(host, port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen({ host, port, exclusive: true }, () => srv.close(() => resolve(true)));
  });
}

export async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

export async function waitFor(what, check, timeoutMs = 5000, stepMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// A child process with captured output, a bounded wait for a line, and a bounded stop.
export function startChild(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  child.once('error', (err) => { out.stderr += `spawn error: ${err.message}\n`; });
  let isDone = false;
  exited.then(() => { isDone = true; });
  return {
    child,
    out,
    exited,
    get running() { return !isDone; },
    async waitForOutput(re, timeoutMs = 10_000) {
      await waitFor(`${re} from ${cmd}`, () => re.test(out.stdout) || re.test(out.stderr) || isDone, timeoutMs);
      if (!re.test(out.stdout) && !re.test(out.stderr)) {
        throw new Error(`${cmd} ended before ${re}: ${out.stderr}`);
      }
    },
    async stop(signal = 'SIGTERM', timeoutMs = 5000) {
      if (isDone) return exited;
      child.kill(signal);
      const timer = setTimeout(() => { if (!isDone) child.kill('SIGKILL'); }, timeoutMs);
      const r = await exited;
      clearTimeout(timer);
      return r;
    },
  };
}

export function haveProgram(name) {
  return (process.env.PATH ?? '').split(':').some((d) => {
    try { fs.accessSync(path.join(d, name), fs.constants.X_OK); return true; } catch { return false; }
  });
}

// Resolves with the promise's value, or with undefined after timeoutMs (the timer never keeps
// the test process alive).
export async function within(promise, timeoutMs) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
