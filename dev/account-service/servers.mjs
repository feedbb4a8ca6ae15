// The server table shared by the local account service and the local server engine,
// and the engine configurations built from it.
//
// Every server lives on a loopback address of its own (127.0.0.10, 127.0.0.11, ...) so that
// the servers look like different hosts. The server engine always listens on PROXY_PORT of
// each address and, where the system allows binding it, also on port 443 (the port the
// client's latency probe measures). Issued client configurations point at PROXY_PORT, which
// works in both cases.
//
// Credentials (user ids, passwords) are not built in: they are generated once per checkout
// into a state file readable by the owner only, which both processes read.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PROXY_PORT = 18443;
export const PROBE_PORT = 443;
export const SOCKS_PORT = 10808;
export const HTTP_PORT = 10809;
export const WS_PATH = '/tavrisol-ws';

// Router servers for the WireGuard generator. The interface's build setting
// TAVRISOL_ROUTER_SERVERS names the same addresses; the service reads the same variable.
export const DEFAULT_ROUTER_SERVERS = ['127.0.0.2', '127.0.0.3'];

// `transport` is how this stand-in actually carries the protocol with the engine at hand:
// "vless_reality" servers run plain VLESS over TCP (the engine here has no REALITY).
export const SERVERS = Object.freeze([
  { id: 1, name: 'Amsterdam #1', country: 'nl', city: 'Amsterdam', flag_emoji: '🇳🇱',
    protocol: 'vless_reality', is_premium: false, current_users: 58, max_users: 250,
    address: '127.0.0.10', transport: 'vless-tcp' },
  { id: 2, name: 'Frankfurt', country: 'de', city: 'Frankfurt am Main', flag_emoji: '🇩🇪',
    protocol: 'shadowsocks', is_premium: false, current_users: 114, max_users: 200,
    address: '127.0.0.11', transport: 'ss', method: 'aes-128-gcm' },
  { id: 3, name: 'Amsterdam #2', country: 'nl', city: 'Amsterdam', flag_emoji: '🇳🇱',
    protocol: 'vless_ws', is_premium: true, current_users: 100, max_users: 200,
    address: '127.0.0.12', transport: 'vless-ws' },
  { id: 4, name: 'Helsinki', country: 'fi', city: '', flag_emoji: '🇫🇮',
    protocol: 'shadowsocks', is_premium: false, current_users: 0, max_users: 150,
    address: '127.0.0.13', transport: 'ss', method: 'chacha20-poly1305' },
  { id: 5, name: 'Paris', country: 'fr', city: 'Paris', flag_emoji: '🇫🇷',
    protocol: 'vless_reality', is_premium: true, current_users: 300, max_users: 300,
    address: '127.0.0.14', transport: 'vless-tcp' },
  { id: 6, name: 'Rotterdam', country: 'nl', city: 'Rotterdam', flag_emoji: '🇳🇱',
    protocol: 'vless_reality', is_premium: false, current_users: 79, max_users: 100,
    address: '127.0.0.15', transport: 'vless-tcp' },
  { id: 7, name: 'Stockholm', country: 'se', city: '', flag_emoji: '',
    protocol: 'trojan', is_premium: false, current_users: 160, max_users: 200,
    address: '127.0.0.16', transport: 'trojan' },
  { id: 8, name: 'Almaty', country: 'kz', city: 'Almaty', flag_emoji: '🇰🇿',
    protocol: 'vless_ws', is_premium: true, current_users: 49, max_users: 100,
    address: '127.0.0.17', transport: 'vless-ws' },
  { id: 9, name: 'Istanbul', country: 'tr', city: 'Istanbul', flag_emoji: '🇹🇷',
    protocol: 'shadowsocks', is_premium: false, current_users: 81, max_users: 100,
    address: '127.0.0.18', transport: 'ss', method: 'chacha20-poly1305' },
  { id: 10, name: 'Warsaw', country: 'pl', city: 'Warsaw', flag_emoji: '',
    protocol: 'vless_reality', is_premium: false, current_users: 50, max_users: 100,
    address: '127.0.0.19', transport: 'vless-tcp' },
].map((s) => Object.freeze({ ...s, load_percent: loadPercent(s) })));

function loadPercent(s) {
  if (!s.max_users) return 0;
  return Math.max(0, Math.min(100, Math.round((s.current_users * 100) / s.max_users)));
}

// The record the service lists: the public fields only.
export function publicServer(s) {
  const { id, name, country, city, flag_emoji, protocol, is_premium, current_users, max_users,
    load_percent } = s;
  return { id, name, country, city, flag_emoji, protocol, is_premium, current_users, max_users,
    load_percent };
}

export function findServer(id) {
  const text = String(id);
  if (!/^[0-9]{1,9}$/.test(text)) return null;
  return SERVERS.find((s) => s.id === Number(text)) ?? null;
}

// ---- credentials --------------------------------------------------------------------------

const here = path.dirname(fileURLToPath(import.meta.url));

export function defaultStateDir() {
  return process.env.TAVRISOL_DEV_STATE_DIR || path.join(here, '..', '.state');
}

// Reads (or creates once) the per-checkout secrets file. Creation is atomic: the file is
// written under a temporary name and linked into place, so two processes starting together
// agree on one set of secrets.
export function loadSecrets(stateDir = defaultStateDir()) {
  const file = path.join(stateDir, 'server-secrets.json');
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    if (err.code !== 'ENOENT') throw new Error(`cannot read ${file}: ${err.message}`);
  }
  fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  const secrets = {
    seed: crypto.randomBytes(32).toString('hex'),
    created_at: new Date().toISOString(),
  };
  const tmp = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}`;
  fs.writeFileSync(tmp, JSON.stringify(secrets, null, 2) + '\n', { mode: 0o600 });
  try {
    fs.linkSync(tmp, file);
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
  } finally {
    fs.unlinkSync(tmp);
  }
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function derive(secrets, label, bytes) {
  return crypto.createHmac('sha256', Buffer.from(secrets.seed, 'hex')).update(label).digest()
    .subarray(0, bytes);
}

function uuidFrom(buf) {
  const b = Buffer.from(buf);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = b.toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20, 32)}`;
}

export function serverCredentials(secrets, server) {
  return {
    uuid: uuidFrom(derive(secrets, `server:${server.id}:uuid`, 16)),
    password: derive(secrets, `server:${server.id}:password`, 24).toString('base64url'),
  };
}

// WireGuard key pair of a router server (x25519, derived from the seed so it stays the same
// from one start to the next).
export function routerServerKeys(secrets, address) {
  return x25519FromSeed(derive(secrets, `router:${address}:key`, 32));
}

export function x25519FromSeed(seed32) {
  // PKCS#8 wrapper for a raw X25519 private key.
  const prefix = Buffer.from('302e020100300506032b656e04220420', 'hex');
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([prefix, seed32]), format: 'der', type: 'pkcs8',
  });
  return wgKeyPair(privateKey);
}

export function newWireGuardKeyPair() {
  return wgKeyPair(crypto.generateKeyPairSync('x25519').privateKey);
}

function wgKeyPair(privateKey) {
  const priv = privateKey.export({ format: 'jwk' }).d;
  const pub = crypto.createPublicKey(privateKey).export({ format: 'jwk' }).x;
  return {
    privateKey: Buffer.from(priv, 'base64url').toString('base64'),
    publicKey: Buffer.from(pub, 'base64url').toString('base64'),
  };
}

// ---- client configuration ----------------------------------------------------------------

function proxyOutbound(server, creds) {
  const target = { address: server.address, port: PROXY_PORT };
  switch (server.transport) {
    case 'vless-tcp':
    case 'vless-ws':
      return {
        tag: 'proxy',
        protocol: 'vless',
        settings: {
          vnext: [{ ...target, users: [{ id: creds.uuid, encryption: 'none', level: 0 }] }],
        },
        streamSettings: server.transport === 'vless-ws'
          ? { network: 'ws', security: 'none', wsSettings: { path: WS_PATH } }
          : { network: 'tcp', security: 'none' },
      };
    case 'ss':
      return {
        tag: 'proxy',
        protocol: 'shadowsocks',
        settings: {
          servers: [{ ...target, method: server.method, password: creds.password, level: 0 }],
        },
        streamSettings: { network: 'tcp', security: 'none' },
      };
    case 'trojan':
      return {
        tag: 'proxy',
        protocol: 'trojan',
        settings: { servers: [{ ...target, password: creds.password, level: 0 }] },
        streamSettings: { network: 'tcp', security: 'none' },
      };
    default:
      throw new Error(`unknown transport ${server.transport}`);
  }
}

// The configuration the client hands to its engine: SOCKS5 on 127.0.0.1:10808 (UDP on), an
// HTTP proxy on 127.0.0.1:10809, and the server as the first outbound. `listen` lets the
// router variant share the two ports with a home network.
export function clientConfig(server, secrets, { listen = '127.0.0.1' } = {}) {
  const creds = serverCredentials(secrets, server);
  return {
    log: { loglevel: 'warning' },
    inbounds: [
      {
        tag: 'socks-in', listen, port: SOCKS_PORT, protocol: 'socks',
        settings: { auth: 'noauth', udp: true, ip: '127.0.0.1' },
        sniffing: { enabled: true, destOverride: ['http', 'tls'] },
      },
      {
        tag: 'http-in', listen, port: HTTP_PORT, protocol: 'http',
        settings: { allowTransparent: false },
      },
    ],
    outbounds: [
      proxyOutbound(server, creds),
      { tag: 'direct', protocol: 'freedom', settings: {} },
      { tag: 'block', protocol: 'blackhole', settings: {} },
    ],
    routing: { domainStrategy: 'AsIs', rules: [] },
  };
}

// A subscription line (share link) per server, as subscription clients read them.
export function shareLink(server, secrets) {
  const creds = serverCredentials(secrets, server);
  const label = encodeURIComponent(`${server.flag_emoji ? server.flag_emoji + ' ' : ''}${server.name}`);
  const hostPort = `${server.address}:${PROXY_PORT}`;
  switch (server.transport) {
    case 'vless-tcp':
      return `vless://${creds.uuid}@${hostPort}?encryption=none&security=none&type=tcp#${label}`;
    case 'vless-ws':
      return `vless://${creds.uuid}@${hostPort}?encryption=none&security=none&type=ws&path=${encodeURIComponent(WS_PATH)}#${label}`;
    case 'ss': {
      const user = Buffer.from(`${server.method}:${creds.password}`).toString('base64url');
      return `ss://${user}@${hostPort}#${label}`;
    }
    case 'trojan':
      return `trojan://${encodeURIComponent(creds.password)}@${hostPort}?security=none&type=tcp#${label}`;
    default:
      return '';
  }
}

// ---- server engine configuration ---------------------------------------------------------

function serverInbound(server, creds, port, tag) {
  const base = { tag, listen: server.address, port };
  switch (server.transport) {
    case 'vless-tcp':
    case 'vless-ws':
      return {
        ...base,
        protocol: 'vless',
        settings: { clients: [{ id: creds.uuid, level: 0 }], decryption: 'none' },
        streamSettings: server.transport === 'vless-ws'
          ? { network: 'ws', security: 'none', wsSettings: { path: WS_PATH } }
          : { network: 'tcp', security: 'none' },
      };
    case 'ss':
      return {
        ...base,
        protocol: 'shadowsocks',
        settings: { method: server.method, password: creds.password, network: 'tcp,udp', level: 0 },
      };
    case 'trojan':
      return {
        ...base,
        protocol: 'trojan',
        settings: { clients: [{ password: creds.password, level: 0 }] },
        streamSettings: { network: 'tcp', security: 'none' },
      };
    default:
      throw new Error(`unknown transport ${server.transport}`);
  }
}

// The server side: one inbound per server and port, and one freedom outbound per server that
// sends from the server's own address, so a destination sees the server as the client.
export function serverEngineConfig(secrets, { withProbePort = false, servers = SERVERS } = {}) {
  const inbounds = [];
  const outbounds = [];
  const rules = [];
  for (const server of servers) {
    const creds = serverCredentials(secrets, server);
    const tags = [`in-${server.id}`];
    inbounds.push(serverInbound(server, creds, PROXY_PORT, tags[0]));
    if (withProbePort) {
      tags.push(`in-${server.id}-443`);
      inbounds.push(serverInbound(server, creds, PROBE_PORT, tags[1]));
    }
    outbounds.push({
      tag: `out-${server.id}`, protocol: 'freedom', sendThrough: server.address, settings: {},
    });
    rules.push({ type: 'field', inboundTag: tags, outboundTag: `out-${server.id}` });
  }
  return {
    log: { loglevel: 'warning' },
    inbounds,
    outbounds: [{ tag: 'direct', protocol: 'freedom', settings: {} }, ...outbounds],
    routing: { domainStrategy: 'AsIs', rules },
  };
}
