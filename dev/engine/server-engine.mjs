#!/usr/bin/env node
// Local server engine: runs v2ray as the server side of every server the local account
// service lists, each on its own loopback address, so configurations issued by the service
// carry real traffic on this machine.
//
//   node dev/engine/server-engine.mjs [--v2ray PATH] [--no-443]
//
// Every server listens on its address at the proxy port (18443). Port 443 of each address
// (what the client's latency probe measures) is added when the system lets this process bind
// it (root, or net.ipv4.ip_unprivileged_port_start <= 443) and it is free; otherwise the
// probe port is skipped with a note. Prints one "server engine ready" line on stdout once
// every proxy port accepts connections; SIGTERM or SIGINT stops the engine and cleans up.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  SERVERS, PROXY_PORT, PROBE_PORT, loadSecrets, serverEngineConfig,
} from '../account-service/servers.mjs';

const READY_TIMEOUT_MS = 10_000;
const STOP_TIMEOUT_MS = 3_000;

function parseArgs(argv) {
  const opts = { v2ray: process.env.TAVRISOL_V2RAY || 'v2ray', probePort: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--v2ray' && i + 1 < argv.length) opts.v2ray = argv[++i];
    else if (a === '--no-443') opts.probePort = false;
    else {
      process.stderr.write(`server-engine: unknown argument: ${a}\n` +
        'usage: node dev/engine/server-engine.mjs [--v2ray PATH] [--no-443]\n');
      process.exit(2);
    }
  }
  return opts;
}

function tryBind(host, port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', (err) => resolve(err.code || String(err)));
    srv.listen({ host, port, exclusive: true }, () => srv.close(() => resolve(null)));
  });
}

function lowPortsAllowed() {
  if (process.getuid?.() === 0) return true;
  try {
    const start = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_unprivileged_port_start', 'utf8'));
    return start <= PROBE_PORT;
  } catch {
    return false;
  }
}

function accepts(host, port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host, port });
    sock.setTimeout(500);
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
    sock.once('timeout', () => { sock.destroy(); resolve(false); });
  });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const log = (line) => process.stderr.write(`server-engine: ${line}\n`);

  for (const s of SERVERS) {
    const err = await tryBind(s.address, PROXY_PORT);
    if (err) {
      log(`${s.address}:${PROXY_PORT} is not free (${err}); is another server engine running?`);
      process.exit(1);
    }
  }

  let withProbePort = false;
  if (!opts.probePort) {
    log('port 443 not used (--no-443); the latency probe will find it closed');
  } else if (!lowPortsAllowed()) {
    log(`port 443 needs root or net.ipv4.ip_unprivileged_port_start <= 443; serving port ${PROXY_PORT} only`);
  } else {
    const busy = [];
    for (const s of SERVERS) {
      const err = await tryBind(s.address, PROBE_PORT);
      if (err) busy.push(`${s.address} (${err})`);
    }
    if (busy.length) log(`port 443 not free on ${busy.join(', ')}; serving port ${PROXY_PORT} only`);
    else withProbePort = true;
  }

  const secrets = loadSecrets();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrisol-server-engine-'));
  const configPath = path.join(dir, 'server.json');
  fs.writeFileSync(configPath, JSON.stringify(serverEngineConfig(secrets, { withProbePort }), null, 2),
    { mode: 0o600 });
  const cleanup = () => fs.rmSync(dir, { recursive: true, force: true });

  const child = spawn(opts.v2ray, [`-config=${configPath}`], { stdio: ['ignore', 'pipe', 'pipe'] });
  // The engine's own output goes to our standard error, keeping standard output for the
  // ready line.
  child.stdout.pipe(process.stderr);
  child.stderr.pipe(process.stderr);

  let stopping = false;
  let exited = false;
  const exitedPromise = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      exited = true;
      cleanup();
      if (!stopping) {
        log(`engine exited unexpectedly (${signal ?? `code ${code}`})`);
        process.exit(1);
      }
      resolve();
    });
    child.once('error', (err) => {
      exited = true;
      cleanup();
      log(`cannot start ${opts.v2ray}: ${err.message}`);
      process.exit(127);
    });
  });

  const stop = async (signal, exitCode = 0) => {
    if (stopping) return;
    stopping = true;
    log(`${signal}: stopping engine (pid ${child.pid})`);
    if (!exited) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
      await exitedPromise;
      clearTimeout(timer);
    }
    process.exit(exitCode);
  };
  // However this process ends, the engine does not outlive it (short of SIGKILL).
  process.on('exit', () => { if (!exited) child.kill('SIGKILL'); cleanup(); });
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));

  const deadline = Date.now() + READY_TIMEOUT_MS;
  for (;;) {
    const up = await Promise.all(SERVERS.map((s) => accepts(s.address, PROXY_PORT)));
    if (up.every(Boolean)) break;
    if (exited || stopping) return;
    if (Date.now() > deadline) {
      log(`engine not ready within ${READY_TIMEOUT_MS} ms`);
      await stop('timeout', 1);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  const first = SERVERS[0].address;
  const last = SERVERS[SERVERS.length - 1].address;
  process.stdout.write(`server engine ready: ${SERVERS.length} servers on ${first}-${last} port ` +
    `${PROXY_PORT}${withProbePort ? ` and ${PROBE_PORT}` : ''} (pid ${child.pid})\n`);
}

main();
