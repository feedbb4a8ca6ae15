// The server list inside the (fake) shell: latencies from vpn_ping with each host's answer
// scripted, the quick choice with and without a subscription, search, order and stars, and
// the time one latency pass takes for 10 and 100 servers (measured and reported, not judged).
//
//   npm run test:e2e -- "server list"        (from ui/)

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { axeFindings, unreachable } from './a11y.spec.mjs';
import { OUTPUT_DIR, settled } from './harness.mjs';

const WINDOW = { width: 900, height: 620 };
const SMALLEST = { width: 700, height: 500 };
// The service's servers live on 127.0.0.10, .11, ... in id order; configurations name PROXY_PORT.
const PORT = 18443;
const hostOf = (id) => `127.0.0.${9 + id}`;

const goTo = (t, label) => t.page.locator(`.sidebar-btn[title="${label}"]`).click();
const row = (t, name) => t.page.locator('.server-row', { has: t.page.locator('.server-name', { hasText: name }) });
const latency = (t, name) => row(t, name).locator('.server-latency');
const noneMeasuring = (t) => t.eventually(async () => assert.equal(await t.page.locator('.server-latency.measuring').count(), 0), 15_000);

/**
 * vpn_ping answers by host: `ms[host]` milliseconds after `delay(host)` (or at once), an
 * `{ error }` to fail, a host missing from `ms` answers 50. `serial` answers one at a time,
 * as the core does under its manager lock. `held` hosts wait for window.__releasePings().
 */
function scriptPings(t, { ms = {}, delays = {}, serial = false, held = [] } = {}) {
  return t.page.evaluate(({ ms, delays, serial, held }) => {
    const stats = { running: 0, most: 0, asked: [] };
    let chain = Promise.resolve();
    const waiting = [];
    window.__pingStats = stats;
    window.__releasePings = () => waiting.splice(0).forEach((go) => go());
    window.__fakeBridge.answers.vpn_ping = ({ host, port }) => {
      stats.asked.push(`${host}:${port}`);
      const answer = async () => {
        stats.most = Math.max(stats.most, ++stats.running);
        try {
          if (held.includes(host)) await new Promise((go) => waiting.push(go));
          await new Promise((go) => setTimeout(go, delays[host] ?? 0));
          const a = ms[host] ?? 50;
          if (a && typeof a === 'object') throw new Error(a.error);
          return a;
        } finally {
          stats.running--;
        }
      };
      if (!serial) return answer();
      const mine = chain.then(answer);
      chain = mine.catch(() => {});
      return mine;
    };
  }, { ms, delays, serial, held });
}

const pingStats = (t) => t.page.evaluate(() => window.__pingStats);

export const tests = [
  {
    name: 'server list: each row\'s latency from vpn_ping to its configuration\'s address, a dash while measuring, "—" for a silent server, four at a time, kept a minute, measured again on refresh',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      await t.signIn({ bridge: true });
      const ms = Object.fromEntries([1, 2, 3, 5, 6, 7, 8, 9, 10].map((id) => [hostOf(id), 20 + id * 7]));
      ms[hostOf(4)] = { error: 'Timeout' }; // Helsinki
      await scriptPings(t, { ms, delays: Object.fromEntries(Object.keys(ms).map((h) => [h, 40])), held: [hostOf(10)] });

      await goTo(t, 'Серверы');
      // Warsaw's answer is held back: its row shows the dash until it comes.
      await t.eventually(async () => assert.equal(await latency(t, 'Frankfurt').textContent(), '34 мс'));
      assert.equal(await latency(t, 'Warsaw').getAttribute('class'), 'server-latency measuring');
      assert.equal(await latency(t, 'Warsaw').locator('[aria-hidden]').textContent(), '-');
      assert.deepEqual(await axeFindings(page, 'list while measuring'), []);
      await page.evaluate(() => window.__releasePings());
      await noneMeasuring(t);
      assert.equal(await latency(t, 'Warsaw').textContent(), '90 мс');
      assert.equal(await latency(t, 'Helsinki').locator('[aria-hidden]').textContent(), '—');
      assert.equal(await latency(t, 'Helsinki').getAttribute('title'), 'Сервер не ответил');

      const stats = await pingStats(t);
      assert.deepEqual([...stats.asked].sort(), Array.from({ length: 10 }, (_, i) => `${hostOf(i + 1)}:${PORT}`).sort());
      assert.equal(stats.most, 4);
      const configAsks = () => t.requests.filter((r) => /\/config\/server\/\d+$/.test(r.url)).map((r) => r.url.split('/').pop());
      assert.deepEqual(configAsks().sort((a, b) => a - b), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']);
      await t.screenshot('server-list-latency');

      // Back within the minute: the kept values, nothing asked.
      await goTo(t, 'Главная');
      await goTo(t, 'Серверы');
      await page.locator('.server-row').first().waitFor();
      assert.equal(await latency(t, 'Frankfurt').textContent(), '34 мс');
      assert.equal((await pingStats(t)).asked.length, 10);

      // Refresh: every server again; the configurations are not asked for again.
      await page.evaluate(() => { window.__fakeBridge.answers.vpn_ping = ({ host }) => (host === '127.0.0.13' ? 33 : 70); });
      await page.getByRole('button', { name: 'Обновить задержку' }).click();
      await t.eventually(async () => assert.equal(await latency(t, 'Helsinki').textContent(), '33 мс'));
      await noneMeasuring(t);
      assert.equal(configAsks().length, 10);
      assert.deepEqual(await axeFindings(page, 'list measured'), []);
    },
  },

  {
    name: 'server list: without a subscription the premium rows are locked with a hint and "Быстрый выбор" takes the fastest free server with room; with one it may take a premium server, never the full one',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      await t.service.setSubscription({ email: t.demo.email, subscription: null });
      await t.signIn({ bridge: true });
      // Paris (premium, full) answers fastest, then Almaty (premium), then Amsterdam #1.
      const ms = { [hostOf(5)]: 5, [hostOf(8)]: 8, [hostOf(1)]: 20, [hostOf(2)]: 60 };
      await scriptPings(t, { ms });
      await goTo(t, 'Серверы');
      await noneMeasuring(t);
      const quickNote = page.locator('.quick-choice-note');
      await t.eventually(async () => assert.equal(await quickNote.textContent(), 'Amsterdam #1 · 20 мс'));
      const locked = await page.locator('.server-row:has(.server-latency.locked) .server-name').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
      assert.deepEqual(locked, ['Almaty', 'Amsterdam #2', 'Paris']);
      assert.equal(await row(t, 'Paris').locator('.server-full').textContent(), 'Заполнен');

      // A locked server says why and leads to the subscription instead of failing at connect.
      await row(t, 'Almaty').locator('.server-item').click();
      const hint = page.getByRole('alert');
      assert.equal(await hint.textContent(), 'Сервер «Almaty» доступен только с подпиской.Оформить подписку');
      assert.deepEqual(await axeFindings(page, 'locked server hint'), []);
      await t.screenshot('server-list-locked');
      await page.getByRole('button', { name: 'Оформить подписку' }).click();
      await page.locator('.subscription-page').waitFor();

      await goTo(t, 'Серверы');
      await page.getByRole('button', { name: /Быстрый выбор/ }).click();
      await page.locator('.connect-btn').waitFor();
      assert.equal(await t.text('.selected-server .server-name'), 'Amsterdam #1');
      assert.ok(!(await t.bridgeCalls()).some((c) => c.cmd === 'vpn_connect'));

      // With a subscription the premium servers open, Paris stays out of the quick choice as full.
      await t.service.setSubscription({ email: t.demo.email, plan_id: 3, expires_at: new Date(Date.now() + 30 * 86400e3).toISOString() });
      await page.reload();
      await page.locator('.sidebar').waitFor();
      await scriptPings(t, { ms });
      await goTo(t, 'Серверы');
      await noneMeasuring(t);
      await t.eventually(async () => assert.equal(await quickNote.textContent(), 'Almaty · 8 мс'));
      assert.equal(await page.locator('.server-latency.locked').count(), 0);
      assert.equal(await latency(t, 'Paris').textContent(), '5 мс');
    },
  },

  {
    name: 'server list: search by Russian country name, order by load, a star kept for the account across a reload; all in reach at 700 x 500',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      await t.signIn({ bridge: true });
      await scriptPings(t);
      await goTo(t, 'Серверы');
      const names = () => page.locator('.server-list .server-name').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
      const search = page.getByRole('searchbox', { name: 'Поиск серверов' });
      await search.fill('нидерланды');
      assert.deepEqual(await names(), ['Amsterdam #1', 'Amsterdam #2', 'Rotterdam']);
      await search.fill('');
      await page.getByRole('combobox', { name: 'Сортировка' }).selectOption({ label: 'По загрузке' });
      assert.deepEqual((await names()).slice(0, 3), ['Helsinki', 'Amsterdam #1', 'Almaty']);
      await page.getByRole('button', { name: 'В избранное: Warsaw' }).click();
      assert.equal((await names())[0], 'Warsaw');
      await noneMeasuring(t);
      assert.deepEqual(await axeFindings(page, 'list with a star'), []);

      await page.reload();
      await page.locator('.sidebar').waitFor();
      await goTo(t, 'Серверы');
      await page.locator('.server-row').first().waitFor();
      assert.equal((await names())[0], 'Warsaw');
      assert.equal(await page.getByRole('button', { name: 'Убрать из избранного: Warsaw' }).getAttribute('aria-pressed'), 'true');
      assert.equal(await page.getByRole('combobox', { name: 'Сортировка' }).inputValue(), 'load');

      await page.setViewportSize(SMALLEST);
      await settled(page);
      assert.deepEqual(await unreachable(page), []);
      await search.fill('германия');
      await page.locator('.server-row').first().waitFor();
      assert.deepEqual(await unreachable(page), []);
      await search.fill('');
      await t.screenshot('server-list-small');
    },
  },

  {
    name: 'server list: the latency pass for 10 and 100 servers, measured (not judged)',
    slow: true,
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      // Per-host delays of 20 to 180 ms, spread evenly but fixed from run to run.
      const delayOf = (id) => 20 + ((id * 37) % 161);
      const results = [];
      for (const count of [10, 100]) {
        const servers = Array.from({ length: count }, (_, i) => ({
          id: i + 1, name: `Server ${String(i + 1).padStart(3, '0')}`, country: 'nl', city: 'Amsterdam',
          flag_emoji: '', protocol: 'vless_reality', is_premium: false, current_users: 1, max_users: 100, load_percent: 1,
        }));
        // Each server's last configuration is kept from earlier (the service knows only ten).
        const storage = Object.fromEntries(servers.map((s) => [`vpn_saved_config:${t.demo.email}:${s.id}`, JSON.stringify({
          outbounds: [{ protocol: 'vless', settings: { vnext: [{ address: `10.1.${s.id >> 8}.${s.id & 255}`, port: 443 }] } }],
        })]));
        const delays = Object.fromEntries(servers.map((s) => [`10.1.${s.id >> 8}.${s.id & 255}`, delayOf(s.id)]));
        const ms = Object.fromEntries(Object.entries(delays));
        await t.service.setServers(servers);
        for (const serial of [false, true]) {
          await page.goto(`${t.ui}/__blank`);
          await t.signIn({ bridge: true, storage });
          await scriptPings(t, { ms, delays, serial });
          const started = Date.now();
          await goTo(t, 'Серверы');
          await page.waitForFunction((n) => {
            const cells = document.querySelectorAll('.server-row .server-latency');
            return cells.length === n && [...cells].every((c) => /мс$/.test(c.textContent));
          }, count, { timeout: 120_000, polling: 'raf' });
          const elapsed = Date.now() - started;
          const { most } = await pingStats(t);
          results.push({ servers: count, bridge: serial ? 'one at a time (as the core)' : 'concurrent', ms: elapsed, most });
        }
      }
      fs.mkdirSync(OUTPUT_DIR, { recursive: true });
      fs.writeFileSync(path.join(OUTPUT_DIR, 'latency-pass.json'), JSON.stringify(results, null, 2) + '\n');
      for (const r of results) console.log(`    latency pass: ${r.servers} servers, bridge ${r.bridge}: ${r.ms} ms (at most ${r.most} at once)`);
    },
  },
];
