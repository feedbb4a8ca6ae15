// The engine wrapper (dev/engine/xray) and the data-file generator (dev/engine/make-geodata).
// Uses no fixed ports.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { DEV_DIR, within, tempDir, startChild, freePort, portAccepts, waitFor, haveProgram } from './helpers.mjs';

const WRAPPER = path.join(DEV_DIR, 'engine', 'xray');
const MAKE_GEODATA = path.join(DEV_DIR, 'engine', 'make-geodata');

async function runToEnd(cmd, args, env, timeoutMs = 10_000) {
  const p = startChild(cmd, args, { env });
  const r = await within(p.exited, timeoutMs);
  if (!r) {
    await p.stop('SIGKILL');
    throw new Error(`${cmd} ${args.join(' ')} did not end within ${timeoutMs} ms`);
  }
  return { ...r, ...p.out, pid: p.child.pid };
}

describe('engine wrapper', () => {
  let dir;
  let fake;
  let config;
  before(() => {
    dir = tempDir();
    // Stands in for v2ray: reports its pid, arguments, asset variable and standard input.
    fake = path.join(dir, 'fake-v2ray');
    fs.writeFileSync(fake, '#!/bin/sh\necho "pid=$$"\nfor a in "$@"; do echo "arg=$a"; done\n' +
      'echo "asset=${V2RAY_LOCATION_ASSET-unset}"\necho "stdin=$(readlink /proc/self/fd/0)"\n', { mode: 0o755 });
    fs.mkdirSync(path.join(dir, 'with space'));
    config = path.join(dir, 'with space', 'config.json');
    fs.writeFileSync(config, '{}');
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const baseEnv = () => {
    const env = { ...process.env, TAVRISOL_V2RAY: fake };
    delete env.V2RAY_LOCATION_ASSET;
    delete env.XRAY_LOCATION_ASSET;
    return env;
  };

  test('run -c becomes -config, the asset folder is passed on, stdin is /dev/null, the engine is the same process', async () => {
    const r = await runToEnd(WRAPPER, ['run', '-c', config], { ...baseEnv(), XRAY_LOCATION_ASSET: '/some/asset dir' });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, [`pid=${r.pid}`, `arg=-config=${config}`, 'asset=/some/asset dir',
      'stdin=/dev/null', ''].join('\n'));
  });

  test('without XRAY_LOCATION_ASSET nothing is set; other spellings of the option are accepted', async () => {
    for (const args of [['run', '-config', config], ['run', `--config=${config}`], ['run', `-c=${config}`]]) {
      const r = await runToEnd(WRAPPER, args, baseEnv());
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, new RegExp(`^arg=-config=${config}$`, 'm'));
      assert.match(r.stdout, /^asset=unset$/m);
    }
    const v = await runToEnd(WRAPPER, ['version'], baseEnv());
    assert.match(v.stdout, /^arg=-version$/m);
  });

  const badUsage = [
    [[], 2, /missing command/],
    [['start', '-c', 'x'], 2, /unknown command: start/],
    [['run'], 2, /no configuration file given/],
    [['run', '-c'], 2, /-c needs a file name/],
    [['run', '-c', '/nonexistent/config.json'], 1, /cannot read configuration file: \/nonexistent\/config.json/],
    [['run', '-c', 'CONFIG', '-c', 'CONFIG'], 2, /only one configuration file/],
    [['run', '-c', 'CONFIG', '-test'], 2, /unsupported argument: -test/],
  ];
  for (const [args, code, message] of badUsage) {
    test(`bad usage: xray ${args.join(' ') || '(nothing)'}`, async () => {
      const r = await runToEnd(WRAPPER, args.map((a) => (a === 'CONFIG' ? config : a)), baseEnv());
      assert.equal(r.code, code);
      assert.match(r.stderr, message);
      assert.equal(r.stdout, '', 'the engine was not started');
    });
  }

  test('a missing engine program is named', async () => {
    const r = await runToEnd(WRAPPER, ['run', '-c', config], { ...baseEnv(), TAVRISOL_V2RAY: path.join(dir, 'none') });
    assert.equal(r.code, 127);
    assert.match(r.stderr, /engine program not found/);
  });
});

describe('geodata files with the real engine', { skip: !haveProgram('v2ray') && 'v2ray is not installed (apt-get install -y v2ray)' }, () => {
  let dir;
  let geo;
  before(() => {
    dir = tempDir();
    geo = path.join(dir, 'assets');
    const out = execFileSync(MAKE_GEODATA, [geo], { encoding: 'utf8', timeout: 10_000 });
    assert.match(out, /geoip\.dat .*geosite\.dat/);
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  async function startWith(rules, assetDir) {
    const port = await freePort();
    const file = path.join(dir, `config-${port}.json`);
    fs.writeFileSync(file, JSON.stringify({
      log: { loglevel: 'warning' },
      inbounds: [{ listen: '127.0.0.1', port, protocol: 'socks', settings: { auth: 'noauth' } }],
      outbounds: [{ tag: 'direct', protocol: 'freedom', settings: {} },
        { tag: 'block', protocol: 'blackhole', settings: {} }],
      routing: { domainStrategy: 'AsIs', rules },
    }));
    const env = { ...process.env, XRAY_LOCATION_ASSET: assetDir };
    delete env.V2RAY_LOCATION_ASSET;
    return { p: startChild(WRAPPER, ['run', '-c', file], { env }), port };
  }

  test('a configuration with geoip:private and geosite:private rules loads and serves', async () => {
    const { p, port } = await startWith([
      { type: 'field', ip: ['geoip:private'], outboundTag: 'direct' },
      { type: 'field', domain: ['geosite:private'], outboundTag: 'block' },
    ], geo);
    try {
      await waitFor('the engine to listen', async () => !p.running || portAccepts('127.0.0.1', port), 5000);
      assert.ok(p.running, p.out.stderr);
    } finally {
      await p.stop();
    }
  });

  for (const [name, rules, assets, message] of [
    ['an entry the files do not hold', [{ type: 'field', ip: ['geoip:zz'], outboundTag: 'direct' }], 'GEO',
      /failed to load geoip: zz/i],
    ['an asset folder without the files', [{ type: 'field', ip: ['geoip:private'], outboundTag: 'direct' }], '/nonexistent',
      /open \/nonexistent\/geoip\.dat/],
  ]) {
    test(`the engine refuses ${name}`, async () => {
      const { p } = await startWith(rules, assets === 'GEO' ? geo : assets);
      const r = await within(p.exited, 5000);
      if (!r) await p.stop('SIGKILL');
      assert.ok(r && r.code !== 0, 'exits non-zero');
      assert.match(p.out.stdout + p.out.stderr, message);
    });
  }

  test('make-geodata refuses a missing folder argument', async () => {
    const r = await runToEnd(MAKE_GEODATA, [], process.env);
    assert.equal(r.code, 2);
    assert.match(r.stderr, /usage: make-geodata <output-folder>/);
  });
});
