#!/usr/bin/env node
// Browser tests of the built interface against the local account service.
//
//   node tests/e2e/run.mjs [name filter ...]        (npm run test:e2e -- [filter ...])
//
// What it does, without a display and without any network but loopback:
//   1. for each of E2E_WORKERS lanes (default 3), all at once: starts
//      dev/account-service/server.mjs on a free port with its test hooks, builds the interface
//      into a temporary folder with TAVRISOL_API_BASE_URL pointing at it, and serves that build
//      from a static server on another free loopback port;
//   2. runs every test of tests/e2e/*.spec.mjs in headless Debian Chromium (playwright-core),
//      each in a fresh browser context after resetting its lane's service; the lanes take the
//      next test as they finish one, since most of a test's time is spent waiting on the page;
//   3. prints "N passed, N failed" and exits non-zero when a test failed.
//
// Screenshots go to ui/test-output/e2e/. Environment: CHROMIUM (default /usr/bin/chromium),
// E2E_TEST_TIMEOUT_MS (default 60000), E2E_WORKERS (lanes, default 3), E2E_UI_DIST (test a
// build made elsewhere instead of building; it must have been built against the same service
// port, so with E2E_WORKERS=1 and mostly for debugging).
//
// Spec files export `tests`: an array of { name, run: async (t) => {}, slow }; `t` is described
// in harness.mjs. Tests marked `slow: true` (many times as long as the others) start first, so
// that no lane is left running one alone at the end.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { startService, startStaticServer, buildInterface, makeTestContext, OUTPUT_DIR } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, '..', '..');
const TEST_TIMEOUT_MS = Number(process.env.E2E_TEST_TIMEOUT_MS) || 60_000;
const WORKERS = Math.max(1, Number(process.env.E2E_WORKERS) || 3);

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // No name outside loopback is ever resolved.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function specFiles() {
  return fs
    .readdirSync(here)
    .filter((f) => f.endsWith('.spec.mjs'))
    .sort();
}

async function loadSpecs(files, filters) {
  const all = [];
  for (const file of files) {
    const mod = await import(pathToFileURL(path.join(here, file)).href);
    if (!Array.isArray(mod.tests)) throw new Error(`${file}: exports no "tests" array`);
    for (const test of mod.tests) {
      const fullName = `${file.replace(/\.spec\.mjs$/, '')} › ${test.name}`;
      if (filters.length && !filters.some((f) => fullName.includes(f))) continue;
      all.push({ ...test, fullName });
    }
  }
  return all;
}

async function main() {
  const filters = process.argv.slice(2);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrisol-ui-e2e-'));
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  for (const f of fs.readdirSync(OUTPUT_DIR)) {
    if (f.startsWith('FAILED-')) fs.rmSync(path.join(OUTPUT_DIR, f), { force: true });
  }
  const cleanups = [];
  let failed = 0;
  let passed = 0;
  const failures = [];

  try {
    const specs = await loadSpecs(specFiles(), filters);
    if (specs.length === 0) throw new Error(`no test matches ${filters.join(' ')}`);
    specs.sort((a, b) => Number(b.slow === true) - Number(a.slow === true));

    // Each lane has its own service, so that one test's reset or injected failure never
    // reaches another's; the build bakes its service's address in. The lanes are set up at
    // once (each build in a process of its own), and the browser starts meanwhile.
    const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
    if (!fs.existsSync(executablePath)) {
      throw new Error(`Chromium not found at ${executablePath} (apt-get install -y chromium, or set CHROMIUM)`);
    }
    const launched = chromium
      .launch({ executablePath, headless: true, args: CHROMIUM_FLAGS, timeout: 30_000 })
      .then((b) => {
        cleanups.push(() => b.close());
        return b;
      });
    const setUpLane = async (i) => {
      const laneDir = path.join(tmp, `lane-${i}`);
      fs.mkdirSync(laneDir);
      const service = await startService(laneDir);
      cleanups.push(() => service.stop());
      let dist = process.env.E2E_UI_DIST;
      if (!dist) {
        dist = path.join(laneDir, 'dist');
        const t0 = Date.now();
        await buildInterface(uiDir, dist, `${service.url}/api/v1`);
        console.log(`lane ${i}: account service ${service.url}, interface built in ${Date.now() - t0} ms`);
      }
      const web = await startStaticServer(dist);
      cleanups.push(() => web.stop());
      return { service, web };
    };
    const settledLanes = await Promise.allSettled(
      Array.from({ length: Math.min(WORKERS, specs.length) }, (_, i) => setUpLane(i)),
    );
    const settledBrowser = await Promise.allSettled([launched]);
    const failedSetUp = [...settledLanes, ...settledBrowser].find((r) => r.status === 'rejected');
    if (failedSetUp) throw failedSetUp.reason;
    const lanes = settledLanes.map((r) => r.value);
    const browser = settledBrowser[0].value;
    console.log(`browser: Chromium ${browser.version()}, ${lanes.length} lanes\n`);

    const runOne = async (test, { service, web }) => {
      const started = Date.now();
      const t = await makeTestContext({ browser, service, web, name: test.fullName });
      let error = null;
      try {
        await service.reset();
        await withTimeout(test.run(t), TEST_TIMEOUT_MS, 'test');
        t.assertClean();
      } catch (err) {
        error = err;
      }
      if (error) {
        await t.screenshot(`FAILED-${test.fullName}`).catch(() => {});
      }
      await t.close().catch(() => {});
      const ms = Date.now() - started;
      if (error) {
        failed++;
        failures.push({ name: test.fullName, error });
        const where = String(error.stack ?? '').split('\n').find((l) => l.includes('.spec.mjs')) ?? '';
        const detail = `${String(error.message ?? error).split('\n').slice(0, 40).join('\n      ')}\n      ${where.trim()}`;
        console.log(`  ✗ ${test.fullName} (${ms} ms)\n      ${detail}`);
      } else {
        passed++;
        console.log(`  ✓ ${test.fullName} (${ms} ms)`);
      }
    };
    let next = 0;
    await Promise.all(
      lanes.map(async (lane) => {
        while (next < specs.length) await runOne(specs[next++], lane);
      }),
    );
  } catch (err) {
    failed++;
    failures.push({ name: '(set-up)', error: err });
    console.error(`set-up failed: ${err.stack || err}`);
  } finally {
    for (const fn of cleanups.reverse()) {
      await Promise.resolve()
        .then(fn)
        .catch((e) => console.error(`clean-up: ${e.message}`));
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  }

  console.log('');
  if (failures.length) {
    console.log('Failed:');
    for (const f of failures) console.log(`  - ${f.name}: ${String(f.error?.message ?? f.error).split('\n')[0]}`);
  }
  console.log(`screenshots: ${path.relative(process.cwd(), OUTPUT_DIR) || OUTPUT_DIR}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main();
