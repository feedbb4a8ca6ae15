// End to end on this machine: the local server engine, a configuration issued by the account
// service, the engine wrapper with the real v2ray, and traffic through the two local ports.
//
// The client's ports 127.0.0.1:10808 and 127.0.0.1:10809 are fixed, and the server engine's
// addresses too: this file must not run at the same time as other tests that use them. When
// 10808/10809 are taken the tunnel test is skipped with a note; when a server engine already
// runs on this checkout it is used instead of a new one.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import dgram from 'node:dgram';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { SERVERS, PROXY_PORT, PROBE_PORT, defaultStateDir } from '../account-service/servers.mjs';
import {
  DEV_DIR, startService, call, login, startChild, portAccepts, portFree, waitFor, within, tempDir,
  haveProgram,
} from './helpers.mjs';

const SERVER_ENGINE = path.join(DEV_DIR, 'engine', 'server-engine.mjs');
const WRAPPER = path.join(DEV_DIR, 'engine', 'xray');
const MAKE_GEODATA = path.join(DEV_DIR, 'engine', 'make-geodata');
const BLOB = crypto.randomBytes(1024 * 1024 + 17);

// One server per way of carrying traffic.
const PICKS = [...new Map(SERVERS.map((s) => [`${s.transport}/${s.method ?? ''}`, s])).values()];

function engineDirs() {
  return fs.readdirSync('/tmp').filter((n) => n.startsWith('tavrisol-server-engine-'));
}

describe('server engine and tunnel', {
  skip: !haveProgram('v2ray') && 'v2ray is not installed (apt-get install -y v2ray)',
  concurrency: false,
}, () => {
  let engine = null; // null when an engine that was already running is used
  let svc;
  let token;
  let files; // local HTTP server holding BLOB
  let fileUrl;
  const seen = []; // remote addresses of the requests the file server got
  let work;
  let udpEcho; // { port, socket, last }: answers each datagram with its own bytes

  before(async () => {
    work = tempDir();
    if (await portAccepts(SERVERS[0].address, PROXY_PORT)) {
      process.stderr.write('tunnel test: a server engine already runs; using it\n');
    } else {
      engine = startChild(process.execPath, [SERVER_ENGINE]);
      await engine.waitForOutput(/server engine ready/, 15_000);
    }
    // The service shares the checkout's secrets with the server engine.
    svc = await startService({ stateDir: defaultStateDir() });
    token = await login(svc.api);
    files = http.createServer((req, res) => {
      seen.push(req.socket.remoteAddress);
      if (req.url !== '/blob.bin') { res.writeHead(404).end(); return; }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': BLOB.length });
      res.end(BLOB);
    });
    await new Promise((r) => files.listen(0, '127.0.0.1', r));
    fileUrl = `http://127.0.0.1:${files.address().port}/blob.bin`;
    udpEcho = await startUdpEcho();
    execFileSync(MAKE_GEODATA, [path.join(work, 'assets')], { timeout: 10_000 });
  });

  after(async () => {
    if (engine) await engine.stop();
    await svc?.close();
    files?.closeAllConnections();
    await new Promise((r) => (files ? files.close(r) : r()));
    udpEcho?.socket.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('the server engine listens on every server address, and on port 443 where allowed', async (t) => {
    if (!engine) { t.skip('server engine started elsewhere'); return; }
    for (const s of SERVERS) assert.ok(await portAccepts(s.address, PROXY_PORT), s.address);
    const with443 = / and 443 /.test(engine.out.stdout);
    const allowed = process.getuid() === 0 ||
      Number(fs.readFileSync('/proc/sys/net/ipv4/ip_unprivileged_port_start', 'utf8')) <= 443;
    if (allowed && !with443) t.diagnostic(`port 443 not used: ${engine.out.stderr}`);
    if (with443) for (const s of SERVERS) assert.ok(await portAccepts(s.address, PROBE_PORT), `${s.address}:443`);
    else assert.match(engine.out.stderr, /port 443/);
  });

  test('a second server engine refuses to start beside the first', async (t) => {
    if (!engine) { t.skip('server engine started elsewhere'); return; }
    const second = startChild(process.execPath, [SERVER_ENGINE]);
    const r = await within(second.exited, 10_000);
    if (!r) await second.stop();
    assert.equal(r?.code, 1);
    assert.match(second.out.stderr, /is not free .*another server engine running/);
    assert.ok(engine.running);
  });

  for (const server of PICKS) {
    test(`a file (HTTP proxy, SOCKS5) and a datagram (SOCKS5 UDP) through the tunnel, ${server.protocol} (${server.transport}${server.method ? ' ' + server.method : ''}) via ${server.address}`, async (t) => {
      if (!(await portFree('127.0.0.1', 10808)) || !(await portFree('127.0.0.1', 10809))) {
        t.skip('127.0.0.1:10808 or :10809 is in use by another program; the tunnel test needs both');
        return;
      }
      const r = await call(`${svc.api}/config/server/${server.id}`, { token });
      assert.equal(r.status, 200, r.text);
      const configPath = path.join(work, `config-${server.id}.json`);
      fs.writeFileSync(configPath, JSON.stringify(r.json.config_json), { mode: 0o600 });
      const client = startChild(WRAPPER, ['run', '-c', configPath],
        { env: { ...process.env, XRAY_LOCATION_ASSET: path.join(work, 'assets') } });
      try {
        await waitFor('the engine ports', async () => !client.running ||
          ((await portAccepts('127.0.0.1', 10808)) && (await portAccepts('127.0.0.1', 10809))), 5000);
        assert.ok(client.running, `engine ended: ${client.out.stderr}`);
        seen.length = 0;

        const viaHttp = await httpProxyGet(fileUrl);
        assert.equal(viaHttp.status, 200);
        assert.ok(viaHttp.body.equals(BLOB), `HTTP proxy: ${viaHttp.body.length} bytes`);

        const viaSocks = await socksGet(fileUrl);
        assert.equal(viaSocks.status, 200);
        assert.ok(viaSocks.body.equals(BLOB), `SOCKS5: ${viaSocks.body.length} bytes`);

        // The file server saw both requests come from the server's own address.
        assert.deepEqual(seen, [server.address, server.address]);

        // UDP through the SOCKS5 endpoint (what the adapter program sends DNS through).
        const echo = await socksUdpEcho(udpEcho, Buffer.from(`datagram via ${server.protocol}`));
        assert.equal(echo.reply.toString(), `datagram via ${server.protocol}`);
        assert.equal(echo.from, server.address);
      } finally {
        await client.stop();
        await waitFor('10808/10809 to be released', async () =>
          (await portFree('127.0.0.1', 10808)) && (await portFree('127.0.0.1', 10809)), 5000);
      }
    });
  }

  test('SIGTERM stops the server engine and its engine, and cleans up', async (t) => {
    if (!engine) { t.skip('server engine started elsewhere'); return; }
    const enginePid = Number(/pid (\d+)/.exec(engine.out.stdout)[1]);
    const before = engineDirs();
    const r = await engine.stop('SIGTERM', 5000);
    assert.equal(r.code, 0, engine.out.stderr);
    assert.throws(() => process.kill(enginePid, 0), { code: 'ESRCH' });
    assert.ok(await portFree(SERVERS[0].address, PROXY_PORT));
    assert.ok(before.length > engineDirs().length, 'its temporary folder is removed');
    engine = null;
  });
});

// GET through the HTTP proxy on 127.0.0.1:10809.
function httpProxyGet(url) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = http.request({ host: '127.0.0.1', port: 10809, method: 'GET', path: url, agent: false,
      headers: { Host: u.host, Connection: 'close' }, timeout: 10_000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('HTTP proxy request timed out')));
    req.on('error', reject);
    req.end();
  });
}

// GET through the SOCKS5 endpoint on 127.0.0.1:10808 (no authentication, CONNECT to an IPv4
// address), then a plain HTTP/1.1 exchange on the tunnelled connection.
function socksGet(url) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port: 10808 });
    sock.setTimeout(10_000, () => sock.destroy(new Error('SOCKS5 request timed out')));
    let buf = Buffer.alloc(0);
    let stage = 'greeting';
    sock.once('connect', () => sock.write(Buffer.from([5, 1, 0])));
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (stage === 'greeting' && buf.length >= 2) {
        if (buf[0] !== 5 || buf[1] !== 0) { sock.destroy(new Error(`SOCKS5 greeting refused: ${buf.subarray(0, 2).toString('hex')}`)); return; }
        buf = buf.subarray(2);
        stage = 'connect';
        const port = Buffer.alloc(2);
        port.writeUInt16BE(Number(u.port));
        sock.write(Buffer.concat([Buffer.from([5, 1, 0, 1, ...u.hostname.split('.').map(Number)]), port]));
      }
      if (stage === 'connect' && buf.length >= 5) {
        const addrLen = buf[3] === 1 ? 4 : buf[3] === 4 ? 16 : 1 + buf[4];
        if (buf.length < 4 + addrLen + 2) return;
        if (buf[1] !== 0) { sock.destroy(new Error(`SOCKS5 connect failed: ${buf[1]}`)); return; }
        buf = buf.subarray(4 + addrLen + 2);
        stage = 'http';
        sock.write(`GET ${u.pathname} HTTP/1.1\r\nHost: ${u.host}\r\nConnection: close\r\n\r\n`);
      }
    });
    // The answer is complete once the announced length has arrived; the tunnel may keep the
    // connection open a little longer than the file server does.
    const finish = (final) => {
      const split = buf.indexOf('\r\n\r\n');
      if (stage !== 'http' || split < 0) {
        if (final) reject(new Error(`no HTTP answer (${stage})`));
        return;
      }
      const head = buf.subarray(0, split).toString('latin1');
      const status = Number(/^HTTP\/1\.[01] (\d{3})/.exec(head)?.[1]);
      const body = buf.subarray(split + 4);
      const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1]);
      if (body.length < length && !final) return;
      sock.destroy();
      if (length !== body.length) reject(new Error(`body ${body.length} bytes, announced ${length}`));
      else resolve({ status, body });
    };
    sock.on('data', () => finish(false));
    sock.on('end', () => finish(true));
    sock.on('error', reject);
  });
}

async function startUdpEcho() {
  const socket = dgram.createSocket('udp4');
  const state = { socket, port: 0, senders: [] };
  socket.on('message', (msg, rinfo) => {
    state.senders.push(rinfo.address);
    socket.send(msg, rinfo.port, rinfo.address);
  });
  await new Promise((r) => socket.bind(0, '127.0.0.1', r));
  state.port = socket.address().port;
  return state;
}

// Sends one datagram to the echo server through a SOCKS5 UDP association on 10808 and waits
// for the echo; answers the reply and the address the echo server saw it come from.
function socksUdpEcho(echo, payload) {
  const { port } = echo;
  return new Promise((resolve, reject) => {
    const ctl = net.connect({ host: '127.0.0.1', port: 10808 });
    const udp = dgram.createSocket('udp4');
    const finish = (err, value) => {
      clearTimeout(timer);
      ctl.destroy();
      udp.close();
      if (err) reject(err); else resolve(value);
    };
    const timer = setTimeout(() => finish(new Error('SOCKS5 UDP echo timed out')), 10_000);
    let buf = Buffer.alloc(0);
    let stage = 'greeting';
    ctl.once('connect', () => ctl.write(Buffer.from([5, 1, 0])));
    ctl.on('error', (err) => finish(err));
    ctl.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (stage === 'greeting' && buf.length >= 2) {
        buf = buf.subarray(2);
        stage = 'associate';
        ctl.write(Buffer.from([5, 3, 0, 1, 0, 0, 0, 0, 0, 0]));
      }
      if (stage === 'associate' && buf.length >= 10) {
        if (buf[1] !== 0 || buf[3] !== 1) { finish(new Error(`UDP associate refused: ${buf.toString('hex')}`)); return; }
        const relayHost = [...buf.subarray(4, 8)].join('.');
        const relayPort = buf.readUInt16BE(8);
        stage = 'udp';
        const header = Buffer.from([0, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff]);
        udp.on('message', (msg) => {
          if (msg.length < 10 || msg[3] !== 1) return;
          finish(null, { reply: msg.subarray(10), from: echo.senders.at(-1) });
        });
        udp.bind(0, '127.0.0.1', () => udp.send(Buffer.concat([header, payload]), relayPort,
          relayHost === '0.0.0.0' ? '127.0.0.1' : relayHost));
      }
    });
  });
}
