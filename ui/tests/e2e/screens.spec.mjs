// Home, server list, subscription and settings screens in a plain browser (the tunnel is
// simulated without the shell), against the local account service.
//
//   npm run test:e2e -- screens        (from ui/)

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { buildSettings } from '../../scripts/build-settings.mjs';
import { axeFindings } from './a11y.spec.mjs';
import { forgetSavedConfigs, latenciesShown, settled } from './harness.mjs';

// The application window's size; screenshots of these screens use it.
const WINDOW = { width: 900, height: 620 };
// The router server addresses the interface under test was built with.
const ROUTERS = buildSettings(process.env).routerServers;
const routerFile = (address) => `tavrisol-${address.replaceAll('.', '-')}.conf`;
const GREEN = 'rgb(0, 230, 118)';
const ORANGE = 'rgb(255, 171, 64)';
const RED = 'rgb(255, 82, 82)';

async function start(t, opts = {}) {
  await t.page.setViewportSize(WINDOW);
  await t.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: t.ui });
  const consoleLines = [];
  t.page.on('console', (msg) => consoleLines.push(`${msg.type()}: ${msg.text()}`));
  await t.signIn(opts);
  return consoleLines;
}

const goTo = (t, label) => t.page.locator(`.sidebar-btn[title="${label}"]`).click();
const text = (locator) => locator.innerText();
const colour = (locator) => locator.evaluate((el) => getComputedStyle(el).color);

async function shot(t, name) {
  // The resting look: no hover, the entry animations played out.
  await t.page.mouse.move(0, WINDOW.height - 1);
  await settled(t.page);
  await t.screenshot(`screens-${name}`);
}

async function pickServer(t, name) {
  await goTo(t, 'Серверы');
  await latenciesShown(t.page);
  await t.page.locator('.server-item', { hasText: name }).first().click();
  await t.page.locator('.connect-btn').waitFor();
}

/**
 * Records, with the page's own clock, every change of the watched elements (class, text,
 * disabled; null while absent), so that what a state showed and how long it lasted do not
 * depend on how quickly the test process looks.
 */
async function watch(page, selectors) {
  await page.evaluate((sels) => {
    const log = [];
    window.__watch = log;
    const snap = () =>
      JSON.stringify(
        sels.map((sel) => {
          const el = document.querySelector(sel);
          return el ? { cls: el.className, text: el.textContent, disabled: el.disabled === true } : null;
        }),
      );
    const note = () => {
      const v = snap();
      if (!log.length || log[log.length - 1][1] !== v) log.push([performance.now(), v]);
    };
    note();
    new MutationObserver(note).observe(document.body, {
      attributes: true, childList: true, subtree: true, characterData: true,
    });
  }, selectors);
}

async function watched(page) {
  const log = await page.evaluate(() => window.__watch);
  return log.map(([time, v]) => ({ time, els: JSON.parse(v) }));
}

/** The first stretch in which the first watched element satisfied `pred`: its length and ends. */
function span(log, pred, what) {
  const i = log.findIndex((e) => pred(e.els[0]));
  assert.ok(i >= 0, `never ${what}: ${JSON.stringify(log)}`);
  const j = log.findIndex((e, k) => k > i && !pred(e.els[0]));
  assert.ok(j > i, `${what} never ended: ${JSON.stringify(log)}`);
  return { ms: log[j].time - log[i].time, during: log[i].els, after: log[j].els };
}

/** Notes the statistics as first drawn, in the page, before any poll can change them. */
function catchFirstStats(page) {
  return page.evaluate(() => {
    window.__firstStats = null;
    new MutationObserver(() => {
      const values = [...document.querySelectorAll('.stat-card .value')].map((e) => e.textContent);
      if (values.length && !window.__firstStats) window.__firstStats = values;
    }).observe(document.body, { childList: true, subtree: true });
  });
}

/** The flag box shows the bundled image of `country`, drawn (not a missing picture). */
async function flagShown(card, country) {
  const img = card.locator('.server-flag img');
  assert.equal(await text(card.locator('.server-flag')), '');
  const { src, width } = await img.evaluate(async (el) => {
    await el.decode();
    return { src: el.getAttribute('src'), width: el.naturalWidth };
  });
  assert.match(src, /^data:image\/svg\+xml/, `flag of ${country}`);
  assert.ok(width > 0, `the flag of ${country} is drawn`);
}

const statValues = (page) => page.locator('.stat-card .value').allInnerTexts();

export const tests = [
  // ---- home ----------------------------------------------------------------------------------
  {
    name: 'home without a chosen server: globe, prompt, disabled button; the card opens the list',
    async run(t) {
      await start(t);
      const { page } = t;
      const card = page.locator('.selected-server');
      // The globe is a drawn icon, not an emoji that needs a font.
      assert.equal(await text(card.locator('.server-flag')), '');
      assert.equal(await card.locator('.server-flag svg').count(), 1);
      assert.equal(await text(card.locator('.server-name')), 'Выберите сервер');
      assert.equal(await card.locator('.server-meta').count(), 0);
      const button = page.locator('.connect-btn');
      assert.equal(await button.getAttribute('class'), 'connect-btn disconnected');
      assert.ok(await button.isDisabled());
      assert.equal(await text(button), 'Подключиться');
      assert.equal(await text(page.locator('.connection-status')), 'Выберите сервер для подключения');
      assert.equal(await page.locator('.stats-grid').count(), 0);
      await shot(t, 'home-no-server');

      await card.click();
      await page.locator('.server-list').waitFor();
      assert.equal(await page.locator('.sidebar-btn.active').getAttribute('title'), 'Серверы');
    },
  },

  {
    name: 'home connect toggle: connecting, then connected with changing statistics',
    async run(t) {
      await start(t);
      const { page } = t;
      await pickServer(t, 'Amsterdam #1');
      const card = page.locator('.selected-server');
      await flagShown(card, 'nl');
      assert.equal(await text(card.locator('.server-name')), 'Amsterdam #1');
      assert.equal(await text(card.locator('.server-meta')), 'Amsterdam, NL · vless reality');
      const button = page.locator('.connect-btn');
      assert.ok(await button.isEnabled());
      assert.equal(await page.locator('.connection-status').count(), 0);
      await watch(page, ['.connect-btn', '.connection-status']);
      await catchFirstStats(page);

      await button.click();
      await page.locator('.connect-btn.connecting').waitFor({ timeout: 2000 });
      await t.screenshot('screens-home-connecting'); // best effort: the state lasts 1.5 s

      await page.locator('.connect-btn.connected').waitFor({ timeout: 6000 });
      const connecting = span(await watched(page), (b) => b?.cls === 'connect-btn connecting', 'connecting');
      // While connecting: its label, disabled, no status line.
      assert.deepEqual(connecting.during, [{ cls: 'connect-btn connecting', text: 'Подключение...', disabled: true }, null]);
      assert.equal(connecting.after[0].cls, 'connect-btn connected');
      assert.ok(connecting.ms >= 1450 && connecting.ms < 5000, `simulated connect took ${connecting.ms} ms`);
      assert.equal(await text(button), 'Отключиться');
      assert.match(await text(page.locator('.connection-status.connected')), /^00:00:0\d$/);

      assert.equal(await page.locator('.stats-grid .stat-card').count(), 4);
      const labels = await page.locator('.stat-card .label').allInnerTexts();
      assert.deepEqual(labels.map((l) => l.trim().toLowerCase()), ['скачивание', 'загрузка', 'пинг', 'трафик']);
      assert.equal(await page.locator('.stat-card .label svg').count(), 4);
      // Right after connecting: the record as it stood at the click (all zero).
      assert.deepEqual(await page.evaluate(() => window.__firstStats), ['0 B/s', '0 B/s', '0 мс', '0 B']);

      // The poll brings the simulated figures once a second.
      await page.waitForFunction(
        () => document.querySelector('.stat-card .value')?.textContent !== '0 B/s',
        null,
        { timeout: 5000 },
      );
      const first = await statValues(page);
      // The simulated download runs from 1 000 000 B/s, just under 1 MB/s (1 048 576), upwards.
      assert.match(first[0], /^\d+\.\d (KB|MB)\/s$/);
      assert.match(first[1], /^\d+\.\d (KB|MB)\/s$/);
      const ping = Number(first[2].replace(' мс', ''));
      assert.ok(ping >= 25 && ping <= 64, `latency ${first[2]}`);
      assert.match(first[3], /^\d+\.\d MB$/);
      await page.waitForFunction(
        (old) => document.querySelectorAll('.stat-card .value')[3]?.textContent !== old,
        first[3],
        { timeout: 5000 },
      );
      await page.waitForFunction(
        () => /^00:00:0[2-9]$/.test(document.querySelector('.connection-status')?.textContent ?? ''),
        null,
        { timeout: 5000 },
      );
      await shot(t, 'home-connected');
    },
  },

  {
    name: 'home connect toggle: disconnect hides the statistics; connecting again starts from zero',
    async run(t) {
      await start(t);
      const { page } = t;
      await pickServer(t, 'Helsinki');
      const button = page.locator('.connect-btn');
      await button.click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 6000 });
      await page.waitForFunction(
        () => document.querySelectorAll('.stat-card .value')[3]?.textContent.endsWith('MB'),
        null,
        { timeout: 5000 },
      );

      await button.click();
      await page.locator('.connect-btn.disconnected').waitFor({ timeout: 3000 });
      assert.equal(await text(button), 'Подключиться');
      assert.equal(await page.locator('.stats-grid').count(), 0);
      assert.equal(await page.locator('.connection-status').count(), 0);

      // Connecting again starts from the zeroed record.
      await catchFirstStats(page);
      await button.click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 6000 });
      assert.deepEqual(await page.evaluate(() => window.__firstStats), ['0 B/s', '0 B/s', '0 мс', '0 B']);
      assert.match(await text(page.locator('.connection-status')), /^00:00:0\d$/);
    },
  },

  {
    name: 'home: a failing configuration request shows the error state for 3 s, then disconnected',
    async run(t) {
      const consoleLines = await start(t);
      const { page } = t;
      await pickServer(t, 'Frankfurt');
      // No configuration kept from earlier to fall back on.
      await forgetSavedConfigs(page);
      await t.service.failNext({ path: '/config/server/', status: 503, detail: 'Сервер недоступен' });
      await watch(page, ['.connect-btn', '.connection-status']);
      const button = page.locator('.connect-btn');
      await button.click();
      await page.locator('.connect-btn.error').waitFor({ timeout: 3000 });
      const line = page.locator('.connection-status');
      assert.equal(await colour(line), RED);
      // The service's message only goes to the console.
      assert.equal(await page.getByText('Сервер недоступен').count(), 0);
      assert.ok(consoleLines.some((l) => l.includes('Connect error:')), consoleLines.join('\n'));
      await shot(t, 'home-error');

      await page.locator('.connect-btn.disconnected').waitFor({ timeout: 6000 });
      const shown = span(await watched(page), (b) => b?.cls === 'connect-btn error', 'in error');
      // The error state: enabled button reading "Ошибка", the line under it.
      assert.deepEqual(shown.during, [
        { cls: 'connect-btn error', text: 'Ошибка', disabled: false },
        { cls: 'connection-status', text: 'Не удалось подключиться', disabled: false },
      ]);
      assert.equal(shown.after[0].cls, 'connect-btn disconnected');
      assert.ok(shown.ms >= 2950 && shown.ms < 4500, `error state shown for ${shown.ms} ms`);
      assert.equal(await text(button), 'Подключиться');
      assert.equal(await page.locator('.connection-status').count(), 0);
      // No command went anywhere: the next attempt works.
      await button.click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 6000 });
    },
  },

  {
    name: 'home inside the shell: commands, statistics from the core, polling only while the home page shows',
    async run(t) {
      await start(t, { bridge: true });
      const { page } = t;
      const since = new Date(Date.now() - (2 * 3600 + 3 * 60 + 4) * 1000).toISOString();
      await page.evaluate((s) => {
        window.__fakeBridge.answers.vpn_get_stats = {
          upload_speed: 1536, download_speed: 1048576, upload_total: 2048, download_total: 4096,
          connected_since: s, latency_ms: 42,
        };
      }, since);
      await pickServer(t, 'Frankfurt');
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 5000 });
      const calls = async () => (await t.bridgeCalls()).map((c) => c.cmd);
      const first = await t.bridgeCalls();
      // The page asked for the core's state when it loaded.
      const tunnel = first.filter((c) => c.cmd !== 'vpn_ping');
      assert.deepEqual(tunnel.slice(0, 3).map((c) => c.cmd), ['vpn_get_status', 'vpn_connect', 'proxy_enable']);
      const config = JSON.parse(tunnel[1].args.configJson);
      assert.ok(Array.isArray(config.outbounds), 'the engine configuration is passed as JSON text');

      // The first poll, a second after connecting, brings the core's record.
      await page.waitForFunction(() => document.querySelector('.stat-card .value')?.textContent === '1.0 MB/s', null, { timeout: 5000 });
      assert.deepEqual(await statValues(page), ['1.0 MB/s', '1.5 KB/s', '42 мс', '6.0 KB']);
      assert.match(await text(page.locator('.connection-status')), /^02:0[34]:\d\d$/);

      // The speed graph: its first sample takes the core's rates, the next ones the growth of
      // the counters, which this core does not change.
      const graphLabel = () => page.locator('.speed-graph-plot').getAttribute('aria-label');
      await t.eventually(async () => assert.match(await graphLabel(), /скачивание 1\.0 MB\/s, загрузка 1\.5 KB\/s$/));
      await t.eventually(async () => assert.match(await graphLabel(), /скачивание 0 B\/s, загрузка 0 B\/s$/), 5000);
      assert.equal(await page.locator('.speed-graph-line').count(), 2);

      // Away from the home page nothing is polled; back on it, polling resumes.
      await goTo(t, 'Серверы');
      await page.locator('.connect-btn').waitFor({ state: 'detached' });
      const away = (await calls()).filter((c) => c === 'vpn_get_stats').length;
      // Two and a half poll periods (one a second) without a poll.
      await page.waitForTimeout(2500);
      assert.equal((await calls()).filter((c) => c === 'vpn_get_stats').length, away);
      await goTo(t, 'Главная');
      await t.eventually(async () =>
        assert.ok((await calls()).filter((c) => c === 'vpn_get_stats').length > away), 5000);

      // A failing disconnect still ends in "disconnected", without proxy_disable.
      await page.evaluate(() => {
        window.__fakeBridge.answers.vpn_disconnect = { error: 'Failed to stop engine' };
      });
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.disconnected').waitFor({ timeout: 5000 });
      assert.equal(await page.locator('.stats-grid').count(), 0);
      const after = await calls();
      assert.ok(after.includes('vpn_disconnect'));
      assert.ok(!after.includes('proxy_disable'));
    },
  },

  {
    name: 'home: a server without city or flag emoji reads only the upper-cased country, with its bundled flag',
    async run(t) {
      await start(t);
      await pickServer(t, 'Stockholm');
      const card = t.page.locator('.selected-server');
      await flagShown(card, 'se');
      assert.equal(await text(card.locator('.server-meta')), 'SE · trojan');
    },
  },

  // ---- server list ---------------------------------------------------------------------------
  {
    name: 'servers: rows in name order 8 px apart, badges, load colours, the selection',
    async run(t) {
      await start(t);
      const { page } = t;
      await goTo(t, 'Серверы');
      assert.equal(await text(page.locator('.section-title')), 'Серверы');
      const count = page.locator('.section-header .badge.badge-blue');
      assert.equal(await count.textContent(), '10 серверов');

      const names = (loc) => loc.locator('.server-name').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
      assert.deepEqual(await names(page.locator('.server-list')), [
        'Almaty', 'Amsterdam #1', 'Amsterdam #2', 'Frankfurt', 'Helsinki', 'Istanbul', 'Paris', 'Rotterdam',
        'Stockholm', 'Warsaw',
      ]);
      // Rows stand 8 px apart (measured in one go, as the page may still be sliding in).
      const gaps = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('.server-list > .server-row')].slice(0, 3).map((r) => r.getBoundingClientRect());
        return [rows[1].top - rows[0].bottom, rows[2].top - rows[1].bottom].map(Math.round);
      });
      assert.deepEqual(gaps, [8, 8]);

      const row = (name) => page.locator('.server-item', { has: page.locator('.server-name', { hasText: name }) });
      const cases = [
        // name, PRO, location, badge classes, badge text, users, load colour
        ['Amsterdam #1', false, 'Amsterdam, NL', 'protocol-badge protocol-vless', 'VLESS', '58/250', GREEN],
        ['Frankfurt', false, 'Frankfurt am Main, DE', 'protocol-badge protocol-ss', 'SS', '114/200', ORANGE],
        ['Amsterdam #2', true, 'Amsterdam, NL', 'protocol-badge protocol-vless', 'WS', '100/200', ORANGE],
        ['Paris', true, 'Paris, FR', 'protocol-badge protocol-vless', 'VLESS', '300/300', RED],
        ['Stockholm', false, 'SE', 'protocol-badge', 'TROJAN', '160/200', RED],
        ['Warsaw', false, 'Warsaw, PL', 'protocol-badge protocol-vless', 'VLESS', '50/100', ORANGE], // exactly 50
        ['Almaty', true, 'Almaty, KZ', 'protocol-badge protocol-vless', 'WS', '49/100', GREEN],
        ['Istanbul', false, 'Istanbul, TR', 'protocol-badge protocol-ss', 'SS', '81/100', RED],
      ];
      for (const [name, pro, place, badgeClass, badgeText, users, fillColour] of cases) {
        const r = row(name);
        assert.equal(await r.locator('.badge.badge-orange').count(), pro ? 1 : 0, `${name} PRO`);
        if (pro) assert.equal(await r.locator('.badge-orange').textContent(), 'PRO');
        const meta = r.locator('.server-meta');
        assert.equal(await meta.evaluate((el) => el.firstChild.textContent), place, `${name} place`);
        const badge = meta.locator('.protocol-badge');
        assert.equal((await badge.getAttribute('class')).replace(' server-protocol', ''), badgeClass, `${name} badge`);
        assert.equal(await text(badge), badgeText, `${name} badge text`);
        assert.equal(await badge.locator('svg').count(), 1);
        assert.equal(await text(r.locator('.server-load-text')), users);
        const fill = r.locator('.server-load-fill');
        assert.equal(await fill.evaluate((el) => getComputedStyle(el).backgroundColor), fillColour, `${name} load colour`);
      }
      assert.equal(await row('Warsaw').locator('.server-load-fill').evaluate((el) => el.style.width), '50%');
      assert.equal(await row('Rotterdam').locator('.server-load-fill').evaluate((el) => el.style.width), '79%');
      assert.equal(await page.locator('.server-item.selected').count(), 0);

      // Any server may be picked, premium ones too; home shows it.
      await row('Paris').click();
      await page.locator('.connect-btn').waitFor();
      assert.equal(await text(page.locator('.selected-server .server-name')), 'Paris');
      await goTo(t, 'Серверы');
      assert.equal(await page.locator('.server-item.selected').count(), 1);
      assert.match(await text(page.locator('.server-item.selected .server-name')), /^Paris/);
      await page.locator('.server-item.selected').scrollIntoViewIfNeeded();
      await shot(t, 'servers');
    },
  },

  {
    name: 'servers: the protocol guide opens and closes with its three cards, closed again on return',
    async run(t) {
      await start(t);
      const { page } = t;
      await goTo(t, 'Серверы');
      const header = page.locator('.protocol-guide-header');
      assert.equal(await text(header), 'Чем отличаются протоколы?');
      assert.equal(await page.locator('.protocol-card').count(), 0);
      assert.equal(await header.locator('svg').count(), 2);
      await header.click();
      assert.equal(await page.locator('.protocol-card').count(), 3);
      assert.deepEqual(await page.locator('.protocol-card-name').allInnerTexts(), ['VLESS Reality', 'Shadowsocks', 'VLESS WebSocket']);
      assert.deepEqual(await page.locator('.protocol-card-tagline').allInnerTexts(), [
        'Максимальная невидимость', 'Скорость и лёгкость', 'Обход белых списков',
      ]);
      const desc = page.locator('.protocol-card-desc');
      assert.match(await text(desc.nth(0)),
        /^Маскирует VPN-трафик под обычное HTTPS-соединение с реальным сайтом \(например, [a-z0-9.-]+\)\. Система блокировок \(DPI\) не может отличить его от обычного трафика\.$/);
      assert.equal(await text(desc.nth(1)),
        'Лёгкий прокси-протокол с шифрованием. Потребляет меньше ресурсов и даёт минимальную задержку. Хорошо работает через CDN-сети.');
      assert.equal(await text(desc.nth(2)),
        'Трафик идёт через CDN Яндекса или другого провайдера из белого списка. Даже при жёстких ограничениях этот протокол продолжит работать.');
      assert.deepEqual(await page.locator('.protocol-card-advice').allInnerTexts(), [
        'Лучше всего: Для повседневного использования. Лучший баланс скорости и защиты от блокировок.',
        'Лучше всего: Для роутеров, мобильных устройств и ситуаций, где важна минимальная задержка.',
        'Лучше всего: Для ситуаций, когда доступ к интернету ограничен белым списком.',
      ]);
      assert.equal(await colour(page.locator('.protocol-card-best').first()), 'rgb(0, 212, 170)');
      await shot(t, 'servers-guide');
      await header.click();
      assert.equal(await page.locator('.protocol-card').count(), 0);
      await header.click();
      await goTo(t, 'Главная');
      await goTo(t, 'Серверы');
      assert.equal(await page.locator('.protocol-card').count(), 0);
    },
  },

  {
    name: 'servers: an empty list says so and "Обновить" fetches it again',
    async run(t) {
      await t.service.setServers([]);
      await start(t);
      await goTo(t, 'Серверы');
      const { page } = t;
      assert.equal(await page.locator('.section-header .badge-blue').textContent(), '0 серверов');
      const state = page.locator('.server-list .state-message');
      assert.equal(await text(state), 'Сейчас нет доступных серверов\nОбновить');
      assert.equal(await page.locator('.server-item').count(), 0);
      await t.service.setServers([{ id: 5, name: 'Paris', country: 'fr', city: 'Paris', flag_emoji: '', protocol: 'vless_reality',
        is_premium: false, current_users: 1, max_users: 10, load_percent: 10 }]);
      const asked = t.requests.filter((r) => r.url.endsWith('/servers/')).length;
      await state.getByRole('button', { name: 'Обновить' }).click();
      await page.locator('.server-item').first().waitFor({ timeout: 5000 });
      assert.equal(t.requests.filter((r) => r.url.endsWith('/servers/')).length, asked + 1);
      assert.equal(await page.locator('.section-header .badge-blue').textContent(), '1 сервер');
    },
  },

  {
    name: 'servers: an answer of the wrong shape does not blank the window; the list can be fetched again',
    async run(t) {
      await start(t);
      const { page } = t;
      // Records with a name that is an object are dropped, the rest shows.
      await t.service.setServers([
        { id: 1, name: { en: 'Berlin' }, country: 'de', city: '', flag_emoji: '', protocol: 'vless_reality', is_premium: false, current_users: 1, max_users: 2, load_percent: 1 },
        { id: 2, name: 'Paris', country: 'fr', city: 'Paris', flag_emoji: '', protocol: 'vless_reality', is_premium: false, current_users: 12345, max_users: 99999, load_percent: 12 },
      ]);
      await page.reload();
      await page.locator('.sidebar').waitFor();
      await goTo(t, 'Серверы');
      await page.locator('.server-item').first().waitFor();
      assert.deepEqual(await page.locator('.server-item .server-name').allInnerTexts(), ['Paris']);
      // A long load figure stays inside its row.
      const fits = await page.locator('.server-item').evaluate((row) => {
        const r = row.getBoundingClientRect();
        const t = row.querySelector('.server-load-text').getBoundingClientRect();
        return t.right <= r.right && t.left >= r.left;
      });
      assert.ok(fits, 'the load figure overflows its row');
    },
  },

  // ---- subscription --------------------------------------------------------------------------
  {
    name: 'subscription: the current plan and the plans with their features',
    async run(t) {
      const expires = new Date(Date.now() + 36 * 3600 * 1000).toISOString();
      await t.service.setSubscription({ email: t.demo.email, plan_id: 2, expires_at: expires });
      await start(t);
      const { page } = t;
      await goTo(t, 'Подписка');
      const current = page.locator('.plan-card.current.subscription-current');
      await current.waitFor();
      assert.equal(await text(current.locator('.plan-name')), 'Базовый');
      assert.equal(await current.locator('.badge.badge-green').textContent(), 'Активна');
      const expected = new Date(expires).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' });
      const facts = current.locator('.subscription-fact');
      assert.equal((await text(facts.nth(0))).replace(/\s+/g, ' '), `До ${expected} (2 дн.)`);
      assert.equal(await colour(current.locator('.subscription-days')), ORANGE);
      assert.equal(await text(facts.nth(1)), '2 устройства');
      assert.equal(await text(current.locator('.subscription-limit')), 'Лимит: 15 ГБ/день');
      assert.equal(await text(page.locator('.plans-heading')), 'Сменить тариф');

      const cards = page.locator('.plans-grid > .plan-card');
      assert.equal(await cards.count(), 5);
      assert.deepEqual(await page.locator('.plans-grid .plan-name').allInnerTexts(), ['Пробный', 'Базовый', 'Стандарт', 'Семейный', 'Годовой']);
      assert.equal(await page.locator('.plans-grid > .plan-card.current').count(), 1);
      assert.equal(await text(page.locator('.plans-grid > .plan-card.current .plan-name')), 'Базовый');
      assert.equal(await text(cards.nth(1).locator('.plan-price')), '149₽/мес');
      const features = (i) => cards.nth(i).locator('.plan-features li').allInnerTexts();
      assert.deepEqual(await features(0), ['1 устройство', 'Все серверы', '3 дня']);
      assert.equal(await text(cards.nth(0).locator('.plan-price')), '0₽/3 дня');
      assert.equal(await text(cards.nth(4).locator('.plan-price')), '2490₽/год');
      assert.deepEqual(await features(1), ['2 устройства', 'Все серверы', '30 дней']);
      assert.deepEqual(await features(2), ['5 устройств', 'Все серверы', '30 дней', 'Безлимитный трафик']); // limit 0
      assert.deepEqual(await features(3), ['10 устройств', 'Все серверы', '30 дней', 'Безлимитный трафик']); // no limit
      assert.deepEqual(await cards.nth(4).locator('.plan-actions .btn').evaluateAll((els) => els.map((e) => `${e.className}: ${e.textContent}`)),
        ['btn btn-primary: Картой', 'btn btn-secondary: Крипто']);
      await shot(t, 'subscription');
      await page.locator('.page-content').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await shot(t, 'subscription-plans');
    },
  },

  {
    name: 'subscription: an ended subscription shows as expired, not active; a zero limit shows no limit line',
    async run(t) {
      const ended = new Date(Date.now() - 3600e3).toISOString();
      await t.service.setSubscription({ email: t.demo.email, plan_id: 3, expires_at: ended });
      await start(t);
      const { page } = t;
      await goTo(t, 'Подписка');
      const current = page.locator('.subscription-current');
      await current.waitFor();
      assert.equal(await current.locator('.badge').textContent(), 'Истекла');
      assert.equal(await current.locator('.badge-green').count(), 0);
      assert.equal(await current.locator('.subscription-days').count(), 0);
      const date = new Date(ended).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' });
      assert.equal((await text(current.locator('.subscription-fact').nth(0))).replace(/\s+/g, ' '), `Закончилась ${date}`);
      assert.equal(await current.locator('.subscription-limit').count(), 0);
      assert.equal(await page.locator('.plan-card.current').count(), 0);
      assert.equal(await text(page.locator('.plans-heading')), 'Выберите тариф');
    },
  },

  {
    name: 'subscription: without one, no current card and the heading asks to choose',
    async run(t) {
      await t.service.setSubscription({ email: t.demo.email, subscription: null });
      await start(t);
      const { page } = t;
      await goTo(t, 'Подписка');
      await page.locator('.plans-grid .plan-card').first().waitFor();
      assert.equal(await page.locator('.subscription-current').count(), 0);
      assert.equal(await page.locator('.plan-card.current').count(), 0);
      assert.equal(await text(page.locator('.plans-heading')), 'Выберите тариф');
    },
  },

  {
    name: 'subscription: both answers or neither; a failed load shows an error with a retry',
    async run(t) {
      const consoleLines = await start(t);
      const { page } = t;
      await t.service.failNext({ path: '/subscription/current', method: 'GET', status: 500 });
      await watch(page, ['.subscription-loading', '.plans-heading']);
      await goTo(t, 'Подписка');
      const failure = page.locator('.subscription-page .state-message.error');
      await failure.waitFor({ timeout: 5000 });
      // While loading, the line alone; then the page without it.
      const loading = span(await watched(page), (el) => el !== null, 'loading');
      assert.deepEqual(loading.during, [{ cls: 'subscription-loading', text: 'Загрузка...', disabled: false }, null]);
      assert.equal(await failure.getAttribute('role'), 'alert');
      assert.match(await text(failure), /^Не удалось загрузить тарифы: Внутренняя ошибка/);
      assert.equal(await page.locator('.plans-grid .plan-card').count(), 0);
      assert.equal(await page.locator('.plans-heading').count(), 0);
      assert.equal(await page.locator('.subscription-current').count(), 0);
      assert.ok(consoleLines.some((l) => l.startsWith('error:') && l.includes('Внутренняя ошибка')), consoleLines.join('\n'));
      // "Повторить" loads both.
      await failure.getByRole('button', { name: 'Повторить' }).click();
      await page.locator('.plans-grid .plan-card').first().waitFor();
      assert.equal(await page.locator('.subscription-current').count(), 1);
      assert.equal(await page.locator('.state-message').count(), 0);
      // A failing plan list keeps the subscription the store already had.
      await t.service.failNext({ path: '/subscription/plans', method: 'GET', status: 500 });
      await goTo(t, 'Главная');
      await goTo(t, 'Подписка');
      await failure.waitFor();
      assert.equal(await page.locator('.plans-grid .plan-card').count(), 0);
      assert.equal(await page.locator('.subscription-current').count(), 1);
    },
  },

  {
    name: 'subscription: a promo code typed in lower case is sent trimmed in upper case, Enter redeems, the card refreshes',
    async run(t) {
      await t.service.setSubscription({ email: t.demo.email, plan_id: 2, expires_at: new Date(Date.now() + 10 * 86400e3 - 60e3).toISOString() });
      await start(t);
      const { page } = t;
      await goTo(t, 'Подписка');
      const input = page.locator('.promo-input');
      const button = page.locator('.promo-btn');
      assert.equal(await input.getAttribute('placeholder'), 'Введите промокод');
      assert.equal(await text(page.locator('.promo-title')), 'Промокод');
      assert.equal(await text(button), 'Активировать');
      assert.ok(await button.isDisabled());
      await input.pressSequentially('   ');
      assert.ok(await button.isDisabled(), 'blanks only');
      await input.press('Enter');
      await input.fill('');
      await input.pressSequentially(' tavrisol7 ');
      assert.equal(await input.inputValue(), ' TAVRISOL7 ');
      assert.ok(await button.isEnabled());
      assert.equal(await text(page.locator('.subscription-days')), '(10 дн.)');

      const sent = page.waitForRequest((r) => r.url().endsWith('/promo/activate') && r.method() === 'POST');
      await input.press('Enter');
      assert.deepEqual((await sent).postDataJSON(), { code: 'TAVRISOL7' });
      const result = page.locator('.promo-result');
      await result.waitFor();
      assert.equal(await text(result), 'Промокод активирован: +7 дн. подписки');
      assert.equal(await result.getAttribute('class'), 'promo-result success');
      assert.equal(await colour(result), GREEN);
      assert.equal(await result.locator('svg').count(), 1);
      assert.equal(await input.inputValue(), '');
      await page.waitForFunction(() => document.querySelector('.subscription-days')?.textContent === '(17 дн.)', null, { timeout: 5000 });
      assert.equal(t.requests.filter((r) => r.url.endsWith('/promo/activate')).length, 1, 'blank Enter sent nothing');

      // The same code again: the service's message in red, the field kept.
      await input.fill('TAVRISOL7');
      await button.click();
      await page.locator('.promo-result.failure').waitFor();
      assert.equal(await text(result), 'Промокод уже использован');
      assert.equal(await colour(result), RED);
      assert.equal(await result.locator('svg').count(), 0);
      assert.equal(await input.inputValue(), 'TAVRISOL7');
      await shot(t, 'subscription-promo');
    },
  },

  {
    name: 'subscription: promo failures (unknown, HTML error page, refresh failing) and the busy button',
    async run(t) {
      await start(t);
      const { page } = t;
      await goTo(t, 'Подписка');
      const input = page.locator('.promo-input');
      const button = page.locator('.promo-btn');
      const result = page.locator('.promo-result');

      // Typing in the middle of a code keeps the caret where it is.
      await input.pressSequentially('abcd');
      await input.press('Home');
      await input.press('ArrowRight');
      await input.pressSequentially('xy');
      assert.equal(await input.inputValue(), 'AXYBCD');

      await input.fill('nosuchcode');
      const redeem = await t.hold('/promo/activate');
      await button.click();
      await page.waitForFunction(() => document.querySelector('.promo-btn')?.textContent === '...');
      assert.ok(await button.isDisabled());
      assert.equal(await result.count(), 0, 'the old result is cleared');
      redeem.release();
      await page.locator('.promo-result.failure').waitFor({ timeout: 5000 });
      assert.equal(await text(result), 'Промокод не найден');
      assert.equal(await text(button), 'Активировать');

      await input.fill('crash');
      await input.press('Enter');
      await page.waitForFunction(() => document.querySelector('.promo-result')?.textContent === 'Network error', null, { timeout: 5000 });

      // Success, then the refresh fails: the refresh's message in red, the field already emptied.
      await t.service.failNext({ path: '/subscription/current', method: 'GET', status: 502, detail: 'Шлюз недоступен' });
      await input.fill('WELCOME30');
      await input.press('Enter');
      await page.waitForFunction(() => document.querySelector('.promo-result')?.textContent === 'Шлюз недоступен', null, { timeout: 5000 });
      assert.equal(await result.getAttribute('class'), 'promo-result failure');
      assert.equal(await input.inputValue(), '');
    },
  },

  {
    name: 'subscription: payment without the shell opens the link in a new window, both methods',
    async run(t) {
      await start(t);
      const { page, context } = t;
      // Each of these replaces the demo's running plan: agreed to each time.
      const asked = [];
      page.on('dialog', (d) => {
        asked.push(`${d.type()}: ${d.message()}`);
        void d.accept();
      });
      await goTo(t, 'Подписка');
      const card = page.locator('.plans-grid > .plan-card').nth(2);
      await card.waitFor();
      for (const [label, method] of [['Картой', 'pally'], ['Крипто', 'cryptobot']]) {
        const sent = page.waitForRequest((r) => r.url().endsWith('/payment/create'));
        const popup = context.waitForEvent('page', { timeout: 8000 });
        await card.getByRole('button', { name: label }).click();
        assert.deepEqual((await sent).postDataJSON(), { plan_id: 3, method });
        const win = await popup;
        await win.waitForLoadState();
        assert.match(win.url(), new RegExp(`^${t.service.url}/pay/${method}/[0-9a-f]{32}$`));
        await win.close();
      }
      // The trial is activated without a payment link: nothing opens.
      let opened = 0;
      context.on('page', () => opened++);
      const answered = page.waitForResponse((r) => r.url().endsWith('/payment/create'));
      const before = t.requests.length;
      await page.locator('.plans-grid > .plan-card').nth(0).getByRole('button', { name: 'Картой' }).click();
      assert.equal((await answered).status(), 200);
      // Without a link the subscription is read again instead of opening a page.
      await t.eventually(async () =>
        assert.ok(t.requests.slice(before).some((r) => r.method === 'GET' && r.url.endsWith('/subscription/current'))));
      await t.quiet();
      assert.equal(opened, 0);
      assert.equal(asked.length, 3);
      assert.equal(asked[0],
        'confirm: Тариф «Базовый» действует ещё 23 дня. Тариф «Стандарт» заменит его, оставшиеся дни пропадут. Продолжить?');
    },
  },

  {
    name: 'subscription: payment inside the shell goes to the bridge; failures show a message box',
    async run(t) {
      await start(t, { bridge: true });
      const { page, context } = t;
      await goTo(t, 'Подписка');
      const card = page.locator('.plans-grid > .plan-card').nth(1);
      await card.waitFor();
      let popups = 0;
      context.on('page', () => popups++);
      await card.getByRole('button', { name: 'Крипто' }).click();
      await page.waitForFunction(() => window.__fakeBridge.opened.length === 1, null, { timeout: 5000 });
      assert.match(await page.evaluate(() => window.__fakeBridge.opened[0]), /\/pay\/cryptobot\/[0-9a-f]{32}$/);
      assert.equal(popups, 0);

      for (const [failure, message] of [
        [{ status: 400, detail: 'Оплата временно недоступна' }, 'Оплата временно недоступна'],
        [{ status: 500, kind: 'empty' }, 'HTTP 500'],
      ]) {
        await t.service.failNext({ path: '/payment/create', ...failure });
        const dialog = page.waitForEvent('dialog');
        // The click is awaited only after the message box is closed: an alert that opens
        // while the click still waits for the page to settle would block it.
        const click = card.getByRole('button', { name: 'Картой' }).click();
        const d = await dialog;
        assert.equal(d.type(), 'alert');
        assert.equal(d.message(), message);
        await d.accept();
        await click;
      }
      assert.equal(await page.evaluate(() => window.__fakeBridge.opened.length), 1);
    },
  },

  // ---- settings ------------------------------------------------------------------------------
  {
    name: 'settings: the account rows, copying the subscription address, the version, sign-out',
    async run(t) {
      await start(t);
      const { page } = t;
      await goTo(t, 'Настройки');
      assert.equal(await text(page.locator('.section-title')), 'Настройки');
      const headings = await page.locator('.settings-section h3').evaluateAll((els) => els.map((e) => e.textContent));
      assert.deepEqual(headings, ['Аккаунт', 'Подключение', 'Роутер (WireGuard)', 'Система']);
      assert.equal(await page.locator('.settings-section h3 svg').count(), 1);
      const account = page.locator('.settings-section').nth(0).locator('.setting-row');
      assert.equal(await text(account.nth(0).locator('.setting-label')), t.demo.username);
      assert.equal(await text(account.nth(0).locator('.setting-desc')), t.demo.email);
      assert.equal(await text(account.nth(1).locator('.setting-label')), 'Subscription URL');
      const me = await (await fetch(`${t.api}/auth/me`, {
        headers: { Authorization: `Bearer ${await page.evaluate(() => localStorage.getItem('vpn_token'))}` },
      })).json();
      assert.equal(await text(account.nth(1).locator('.setting-desc')), `/api/v1/config/sub/${me.sub_token}`);
      await account.nth(1).getByRole('button', { name: 'Копировать' }).click();
      await t.eventually(async () =>
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${t.api}/config/sub/${me.sub_token}`));
      assert.equal(await text(account.nth(1).getByRole('button')), 'Копировать', 'no confirmation');
      const version = page.locator('.setting-row', { hasText: 'Версия' });
      assert.equal(await text(version.locator('.setting-desc')), 'Tavrisol v1.0.0');
      assert.equal(await version.locator('button').count(), 0);
      await shot(t, 'settings');

      await account.nth(0).getByRole('button', { name: 'Выйти' }).click();
      await page.locator('.sidebar').waitFor({ state: 'detached', timeout: 3000 });
      await page.locator('.auth-container').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('vpn_token')), null);
    },
  },

  {
    name: 'settings: the four switches, their defaults and storage keys',
    async run(t) {
      await start(t);
      const { page } = t;
      await goTo(t, 'Настройки');
      const sw = (label) => page.locator('.setting-row', { has: page.locator('.setting-label', { hasText: label }) }).locator('.toggle');
      const labels = ['Автоподключение', 'Системный прокси', 'Kill Switch', 'Запуск при старте системы'];
      const keys = ['vpn_auto_connect', 'vpn_system_proxy', 'vpn_kill_switch', 'vpn_launch_startup'];
      const states = () => Promise.all(labels.map(async (l) => (await sw(l).getAttribute('class')) === 'toggle active'));
      assert.deepEqual(await states(), [false, true, false, false]);
      assert.deepEqual(
        await page.locator('.setting-row', { has: page.locator('.toggle') }).locator('.setting-desc').allInnerTexts(),
        ['Подключаться при запуске', 'Настраивать прокси в системе', 'Блокировать трафик при разрыве VPN',
          'Российские сайты и локальная сеть — без VPN', 'Автозапуск с Windows'],
      );
      const stored = () => page.evaluate((ks) => ks.map((k) => localStorage.getItem(k)), keys);
      assert.deepEqual(await stored(), [null, null, null, null], 'nothing is written before a click');
      for (const l of labels) await sw(l).click();
      assert.deepEqual(await states(), [true, false, true, true]);
      assert.deepEqual(await stored(), ['true', 'false', 'true', 'true']);
      await sw('Kill Switch').click();
      assert.deepEqual(await stored(), ['true', 'false', 'false', 'true']);

    },
  },

  {
    name: 'settings: the switches read what is stored when the page opens',
    async run(t) {
      // "Системный прокси" is off only for "false"; the others are on only for "true".
      await start(t, {
        storage: { vpn_auto_connect: 'TRUE', vpn_system_proxy: 'false', vpn_kill_switch: 'true', vpn_launch_startup: '1' },
      });
      await goTo(t, 'Настройки');
      const toggles = t.page.locator('.toggle');
      await toggles.first().waitFor();
      assert.deepEqual(await toggles.evaluateAll((els) => els.map((e) => e.className)),
        ['toggle', 'toggle', 'toggle active', 'toggle', 'toggle']);
      await t.page.evaluate(() => localStorage.setItem('vpn_system_proxy', 'yes'));
      assert.equal(await toggles.nth(1).getAttribute('class'), 'toggle', 'read once, when the page opens');
      await goTo(t, 'Главная');
      await goTo(t, 'Настройки');
      assert.equal(await toggles.nth(1).getAttribute('class'), 'toggle active');
    },
  },

  {
    name: 'settings: "Системный прокси" off shows the local proxy addresses; the server picked is selected after a reload',
    async run(t) {
      await start(t, { storage: { vpn_system_proxy: 'false' } });
      const { page } = t;
      await pickServer(t, 'Amsterdam #1');
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 6000 });
      assert.deepEqual(await page.locator('.local-proxy > div').allInnerTexts(),
        ['HTTP 127.0.0.1:10809', 'SOCKS5 127.0.0.1:10808']);
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.disconnected').waitFor({ timeout: 6000 });
      assert.equal(await page.locator('.local-proxy').count(), 0);

      await page.reload();
      await page.locator('.selected-server .server-name').waitFor();
      assert.equal(await text(page.locator('.selected-server .server-name')), 'Amsterdam #1');
    },
  },

  {
    name: 'settings: router configuration fetched, then copied with "Скопировано" for 2 s',
    async run(t) {
      await start(t);
      const { page } = t;
      await goTo(t, 'Настройки');
      const row = page.locator('.setting-row.router-row');
      assert.equal(await text(row.locator('.setting-label')), 'Конфиг для роутера');
      assert.equal(await text(row.locator('.setting-desc')), 'Скачайте WireGuard-конфиг и импортируйте на роутере (TP-Link, Keenetic, OpenWrt)');
      const buttons = page.locator('.router-servers .btn');
      const classes = () => buttons.evaluateAll((els) => els.map((e) => e.className));
      assert.deepEqual(await buttons.allInnerTexts(), ['NL Netherlands (Amsterdam)', 'FR France (Paris)']);
      assert.deepEqual(await classes(), ['btn btn-secondary', 'btn btn-secondary']);
      assert.equal(await page.locator('.router-config').count(), 0);

      const held = await t.hold('/wireguard/config/');
      await buttons.nth(1).click();
      assert.ok((await held.sent).url().endsWith(`/wireguard/config/${ROUTERS[1]}`));
      await page.locator('.router-generating').waitFor({ timeout: 2000 });
      assert.equal(await text(page.locator('.router-generating')), 'Генерация...');
      assert.deepEqual(await classes(), ['btn btn-secondary', 'btn btn-primary']);
      held.release();
      const block = page.locator('pre.router-config');
      await block.waitFor({ timeout: 5000 });
      const config = await block.textContent();
      assert.match(config, /^\[Interface\]\nPrivateKey = /);
      assert.ok(config.includes(`Endpoint = ${ROUTERS[1]}:51820`));
      assert.equal(await page.locator('.router-generating').count(), 0);

      const copy = page.locator('.router-actions .btn.btn-secondary');
      assert.equal(await text(copy), 'Копировать');
      await watch(page, ['.router-actions .btn-secondary']);
      await copy.click();
      await page.waitForFunction(() => document.querySelector('.router-actions .btn-secondary')?.textContent === 'Скопировано', null, { timeout: 2000 });
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), config);
      await shot(t, 'settings-router');
      await page.waitForFunction(() => document.querySelector('.router-actions .btn-secondary')?.textContent === 'Копировать', null, { timeout: 5000 });
      const shown = span(await watched(page), (b) => b?.text === 'Скопировано', 'copied');
      assert.equal(shown.during[0].cls, 'btn btn-secondary');
      assert.ok(shown.ms >= 1950 && shown.ms < 3500, `confirmation shown for ${shown.ms} ms`);
    },
  },

  {
    name: 'settings: router configuration downloaded as a .conf file, refetched, forgotten on leave',
    async run(t) {
      await start(t);
      const { page } = t;
      await goTo(t, 'Настройки');
      const buttons = page.locator('.router-servers .btn');
      await buttons.nth(1).click();
      const block = page.locator('pre.router-config');
      await block.waitFor({ timeout: 5000 });
      const config = await block.textContent();

      const download = page.waitForEvent('download');
      await page.locator('.router-actions .btn.btn-primary', { hasText: 'Скачать .conf' }).click();
      const file = await download;
      assert.equal(file.suggestedFilename(), routerFile(ROUTERS[1]));
      assert.equal(fs.readFileSync(await file.path(), 'utf8'), config);

      // The same server again fetches again.
      const again = page.waitForRequest((r) => r.url().endsWith(`/wireguard/config/${ROUTERS[1]}`));
      await buttons.nth(1).click();
      await again;
      await block.waitFor();

      await goTo(t, 'Главная');
      await goTo(t, 'Настройки');
      assert.equal(await page.locator('.router-config').count(), 0);
      assert.equal(await page.locator('.router-servers .btn-primary').count(), 0);
    },
  },

  {
    name: 'settings: when router fetches overlap, only the last chosen server\'s configuration shows',
    async run(t) {
      await start(t);
      const { page } = t;
      await goTo(t, 'Настройки');
      const buttons = page.locator('.router-servers .btn');
      // The first click's answer is held until the second's shows.
      const first = await t.hold(`/wireguard/config/${ROUTERS[0]}`);
      const slow = page.waitForResponse((r) => r.url().endsWith(`/wireguard/config/${ROUTERS[0]}`));
      await buttons.nth(0).click();
      await first.sent;
      await buttons.nth(1).click();
      const block = page.locator('pre.router-config');
      await block.waitFor({ timeout: 5000 });
      assert.ok((await block.textContent()).includes(`Endpoint = ${ROUTERS[1]}:`));
      // The first answer, which comes last, is in and handled: the block is still the second's.
      first.release();
      await (await slow).finished();
      await t.quiet();
      assert.ok((await block.textContent()).includes(`Endpoint = ${ROUTERS[1]}:`));
      assert.deepEqual(await buttons.evaluateAll((els) => els.map((e) => e.className)), ['btn btn-secondary', 'btn btn-primary']);
      assert.equal(await page.locator('.router-generating').count(), 0);
    },
  },

  {
    name: 'settings: a failed router fetch shows "Error: " and the message as an error, with nothing to copy or save',
    async run(t) {
      await t.service.setSubscription({ email: t.demo.email, subscription: null });
      await start(t);
      const { page } = t;
      await goTo(t, 'Настройки');
      await page.locator('.router-servers .btn').nth(0).click();
      const block = page.locator('.router-error');
      await block.waitFor({ timeout: 5000 });
      assert.equal(await block.textContent(), 'Error: Для конфигурации роутера нужна активная подписка');
      assert.equal(await block.getAttribute('role'), 'alert');
      assert.equal(await colour(block), RED);
      assert.equal(await page.locator('pre.router-config').count(), 0);
      assert.equal(await page.locator('.router-actions').count(), 0);

      // A service that cannot be reached at all: a sentence, not the browser's own text.
      await t.context.route('**/wireguard/config/**', (route) => route.abort('connectionrefused'));
      await page.locator('.router-servers .btn').nth(1).click();
      await page.waitForFunction(() => document.querySelector('.router-error')?.textContent ===
        'Error: Сервис Tavrisol недоступен. Проверьте подключение к интернету и повторите попытку.', null, { timeout: 5000 });
      assert.equal(await page.locator('.router-actions').count(), 0);
    },
  },

  {
    name: 'settings: "Журнал" inside the shell: the core\'s lines, newest last, followed while open, copied; axe-core on it',
    async run(t) {
      await start(t, { bridge: true });
      const { page } = t;
      const lines = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => ({ seq: from + i, text: `[VPN] line ${from + i}` }));
      await page.evaluate((first) => { window.__fakeBridge.answers.log_read = { lines: first, next: 40 }; }, lines(1, 40));
      await goTo(t, 'Настройки');
      const logReads = async () => (await t.bridgeCalls()).filter((c) => c.cmd === 'log_read').map((c) => c.args);
      assert.deepEqual(await logReads(), [], 'nothing is read while the log is closed');
      await page.getByRole('button', { name: 'Показать' }).click();
      const box = page.getByRole('log', { name: 'Журнал' });
      await t.eventually(async () => assert.equal(await box.locator('.log-line').count(), 40));
      assert.deepEqual((await logReads())[0], {});

      // A new line: asked for after the last number, shown last, and in view.
      await page.evaluate((added) => { window.__fakeBridge.answers.log_read = { lines: added, next: 41 }; }, lines(41, 41));
      await t.eventually(async () => assert.equal(await box.locator('.log-line').last().textContent(), '[VPN] line 41'), 5000);
      assert.ok((await logReads()).some((a) => a?.since === 40), 'the follow asks after the last line');
      assert.equal(await box.locator('.log-line').count(), 41);
      const atEnd = await box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 4);
      assert.ok(atEnd, 'the newest line is in view');

      assert.deepEqual(await axeFindings(page, 'settings, log open'), []);

      await page.locator('.log-actions .btn').click();
      await t.eventually(async () => assert.equal(await text(page.locator('.log-actions .btn')), 'Скопировано'));
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(copied, lines(1, 41).map((l) => `${l.text}\n`).join(''));
      await t.screenshot('settings-log');

      await page.getByRole('button', { name: 'Скрыть' }).click();
      assert.equal(await page.locator('.log-lines').count(), 0);
    },
  },

  {
    name: 'settings: English chosen there shows every screen in English, is kept over a reload; axe-core on the choice',
    async run(t) {
      await start(t);
      const { page } = t;
      await goTo(t, 'Настройки');
      const choice = page.getByRole('group', { name: 'Язык' });
      assert.equal(await choice.locator('[aria-pressed="true"]').textContent(), 'Русский');
      await choice.getByRole('button', { name: 'English' }).click();
      await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('vpn_language')), 'en');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.deepEqual(await page.locator('.settings-section h3').evaluateAll((els) => els.map((e) => e.textContent)),
        ['Account', 'Connection', 'Router (WireGuard)', 'System']);
      assert.deepEqual(await axeFindings(page, 'settings in English'), []);

      await page.reload();
      await page.locator('.sidebar').waitFor();
      assert.deepEqual(await page.locator('.sidebar-btn').evaluateAll((els) => els.map((e) => e.title)),
        ['Home', 'Servers', 'Subscription', 'Settings']);
      await page.locator('.sidebar-btn[title="Servers"]').click();
      await page.locator('.server-item').first().waitFor();
      assert.equal(await text(page.locator('.protocol-guide-title')), 'How do the protocols differ?');
      assert.match(await text(page.locator('.servers-page .badge-blue')), /^\d+ servers?$/i);
      await page.locator('.server-item', { hasText: 'Frankfurt' }).click();
      await page.locator('.connect-btn').waitFor();
      assert.equal(await text(page.locator('.connect-label')), 'Connect');
      assert.equal(await text(page.locator('.protection-line')), 'Not protected');
      await t.screenshot('home-english');
    },
  },
];
