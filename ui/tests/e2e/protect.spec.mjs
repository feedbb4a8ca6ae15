// Whether the user is protected, why not, and what to do: inside the (fake) shell, the
// status line in each mode, the kill switch's block with its two ways out, the reason of
// each failure, a cancelled connect, a server change while connected, a sign-out while
// connected, and a service that is down at start-up. axe-core judges each new state.
//
//   npm run test:e2e -- protect        (from ui/)

import assert from 'node:assert/strict';
import { axeFindings } from './a11y.spec.mjs';
import { forgetSavedConfigs, latenciesShown } from './harness.mjs';

const WINDOW = { width: 900, height: 620 };
const UNREACHABLE = 'Сервис Tavrisol недоступен. Проверьте подключение к интернету и повторите попытку.';

const goTo = (t, label) => t.page.locator(`.sidebar-btn[title="${label}"]`).click();
// The server list's latency pings are left out: they are not the tunnel's.
const commands = async (t) => (await t.bridgeCalls()).map((c) => c.cmd).filter((c) => c !== 'vpn_get_status' && c !== 'vpn_ping');
const answer = (t, cmd, value) => t.page.evaluate(([c, v]) => { window.__fakeBridge.answers[c] = v; }, [cmd, value]);

/** At rest at once: axe-core waits for running animations (the background's lasts 20 s). */
async function still(t, size = WINDOW) {
  await t.page.setViewportSize(size);
  await t.page.emulateMedia({ reducedMotion: 'reduce' });
}

/** Signed in inside the fake shell, with `name` chosen; the home screen shows. */
async function homeWith(t, name = 'Frankfurt', opts = {}) {
  await still(t);
  await t.signIn({ bridge: true, ...opts });
  await goTo(t, 'Серверы');
  await latenciesShown(t.page);
  await t.page.locator('.server-item', { hasText: name }).first().click();
  await t.page.locator('.connect-btn').waitFor();
}

async function connected(t) {
  await t.page.locator('.connect-btn').click();
  await t.page.locator('.connect-btn.connected').waitFor({ timeout: 5000 });
}

const statusLine = (t) => t.text('.protection-status .protection-line');

export const tests = [
  {
    name: 'protect: the status line says what is protected in each mode; the idle button does not take the connected look on hover',
    async run(t) {
      const { page } = t;
      await homeWith(t);
      assert.equal(await statusLine(t), 'Не защищено');
      assert.equal(await page.locator('[role=status] .protection-line').count(), 1);
      await page.locator('.connect-btn').hover();
      const ring = await page.locator('.connect-btn').evaluate((el) => getComputedStyle(el).borderColor);
      assert.notEqual(ring, 'rgb(0, 212, 170)');

      const findings = [];
      const cases = [
        [{ status: 'connected', mode: 'full_system', kill_switch_blocking: false, last_error: null }, 'true', 'Защищён весь трафик', null],
        [{ status: 'connected', mode: 'proxy', kill_switch_blocking: false, last_error: 'no helper at /run/tavrisol/helper.sock' }, 'true',
          'Защищены программы, использующие системный прокси', 'Весь трафик защитить не удалось: no helper at /run/tavrisol/helper.sock'],
        [{ status: 'connected', mode: 'proxy', kill_switch_blocking: false, last_error: null }, 'false',
          'Защищены только программы, настроенные на локальные адреса прокси', null],
        // Today's core does not know the command.
        [{ error: 'Unknown command: no command named "vpn_get_state" exists' }, 'true', 'Подключено: режим защиты неизвестен', null],
      ];
      for (const [state, systemProxy, line, note] of cases) {
        await answer(t, 'vpn_get_state', state);
        await page.evaluate((v) => localStorage.setItem('vpn_system_proxy', v), systemProxy);
        await connected(t);
        await t.eventually(async () => assert.equal(await statusLine(t), line));
        assert.equal(await page.locator('.protection-note').count(), note ? 1 : 0);
        if (note) assert.equal(await t.text('.protection-note'), note);
        assert.equal(await page.locator('.local-proxy').count(), systemProxy === 'false' ? 1 : 0);
        await t.screenshot(`protect-${state.mode ?? 'unknown'}-${systemProxy}`);
        findings.push(...(await axeFindings(page, line)));
        await page.locator('.connect-btn').click();
        await page.locator('.connect-btn.disconnected').waitFor({ timeout: 5000 });
        assert.equal(await statusLine(t), 'Не защищено');
      }
      assert.deepEqual(findings, []);
    },
  },

  {
    name: 'protect: a drop with the kill switch blocking offers reconnect and disconnect, never "Подключиться"; the disconnect lifts the block',
    async run(t) {
      const { page } = t;
      await homeWith(t, 'Frankfurt', { storage: { vpn_kill_switch: 'true' } });
      await connected(t);
      await answer(t, 'kill_switch_get', { enabled: true, blocking: true, rightsNote: '' });
      await answer(t, 'vpn_get_state', { status: 'error', mode: null, kill_switch_blocking: true, last_error: 'XRay exited with code 1' });
      await page.evaluate(() => { window.__fakeBridge.status = 'error'; });
      await page.getByRole('button', { name: 'Отключиться и снять блокировку' }).waitFor({ timeout: 5000 });
      assert.match(await t.text('.connection-status'), /^Соединение прервано\s*Kill Switch: трафик заблокирован до отключения$/);
      assert.equal(await statusLine(t), 'Не защищено: Kill Switch блокирует весь трафик');
      assert.equal(await t.text('.failure-reason'), 'Ошибка движка: XRay exited with code 1');
      await t.screenshot('protect-blocked');
      assert.deepEqual(await axeFindings(page, 'blocked'), []);

      // The reconnect fails: the block and both ways out stay.
      await answer(t, 'vpn_connect', { error: 'Failed to start XRay: exit 23' });
      await page.getByRole('button', { name: 'Переподключиться' }).click();
      await t.eventually(async () => assert.equal(await t.text('.failure-reason'), 'Ошибка движка: Failed to start XRay: exit 23'));
      assert.match(await t.text('.connection-status'), /^Не удалось подключиться\s*Kill Switch: трафик заблокирован до отключения$/);
      await page.getByRole('button', { name: 'Отключиться и снять блокировку' }).waitFor();
      assert.equal(await t.text('.connect-label'), 'Ошибка');

      await answer(t, 'kill_switch_get', { enabled: true, blocking: false, rightsNote: '' });
      const before = (await commands(t)).length;
      await page.getByRole('button', { name: 'Отключиться и снять блокировку' }).click();
      await page.locator('.connect-btn.disconnected').waitFor({ timeout: 5000 });
      assert.deepEqual((await commands(t)).slice(before), ['vpn_disconnect', 'proxy_disable', 'kill_switch_get']);
      assert.equal(await statusLine(t), 'Не защищено');
      assert.equal(await page.locator('.failure-reason').count(), 0);
    },
  },

  {
    name: 'protect: each failure gives its reason and next step; the reason outlasts the 3 s error',
    async run(t) {
      const { page } = t;
      // The subscription ends after Paris was chosen (the list locks premium servers without one).
      await homeWith(t, 'Paris');
      await t.service.setSubscription({ email: t.demo.email, subscription: null });
      await page.locator('.connect-btn').click();
      await t.eventually(async () => assert.equal(await t.text('.failure-reason div'), 'Сервер доступен только с активной подпиской'));
      assert.equal(await t.text('.connection-status'), 'Не удалось подключиться');
      assert.deepEqual(await axeFindings(page, 'reason: subscription'), []);
      await t.screenshot('protect-reason-subscription');
      // Back to "Подключиться" after its 3 s, the reason still there.
      await page.locator('.connect-btn.disconnected').waitFor({ timeout: 5000 });
      assert.equal(await t.text('.failure-reason div'), 'Сервер доступен только с активной подпиской');
      await page.getByRole('button', { name: 'Перейти к подписке' }).click();
      await page.locator('.subscription-page').waitFor();

      await goTo(t, 'Серверы');
      await page.locator('.server-item', { hasText: 'Frankfurt' }).click();
      // No configuration kept from earlier to fall back on: the service's failure shows.
      await forgetSavedConfigs(page);
      const cases = [
        [() => t.context.route('**/config/server/**', (r) => r.abort('connectionrefused')), UNREACHABLE],
        [async () => {
          await t.context.unroute('**/config/server/**');
          await answer(t, 'vpn_connect', { error: 'XRay not found at "/usr/local/bin/xray"' });
        }, /^Движок Xray не установлен\. Установите Xray .*\/usr\/bin\/xray\)\.XRay not found at "\/usr\/local\/bin\/xray"$/],
      ];
      for (const [arrange, reason] of cases) {
        await arrange();
        await page.locator('.connect-btn').click();
        await page.locator('.connect-btn.error').waitFor({ timeout: 5000 });
        await t.eventually(async () => assert.match(await t.text('.failure-reason'), reason instanceof RegExp ? reason : new RegExp(`^${reason.replace(/\./g, '\\.')}$`)));
        // The next click, still within the error's 3 s, tries again.
      }
      await t.screenshot('protect-reason-engine-missing');
      assert.equal(await page.getByText('Failed to fetch').count(), 0);
    },
  },

  {
    name: 'protect: "Отмена" during a connect sends vpn_disconnect; the tunnel the engine still makes is stopped again',
    async run(t) {
      const { page } = t;
      await homeWith(t);
      // vpn_connect answers only when the test says so, as a slow engine start would.
      await page.evaluate(() => {
        const bridge = window.__TAVRISOL__;
        const invoke = bridge.invoke.bind(bridge);
        bridge.invoke = (cmd, args) => cmd !== 'vpn_connect' ? invoke(cmd, args)
          : new Promise((resolve) => { window.__releaseConnect = () => resolve(invoke(cmd, args)); });
      });
      await page.locator('.connect-btn').click();
      await page.waitForFunction(() => typeof window.__releaseConnect === 'function', null, { timeout: 5000 });
      assert.equal(await t.text('.connect-label'), 'Подключение...');
      assert.equal(await statusLine(t), 'Не защищено');
      assert.deepEqual(await axeFindings(page, 'connecting with cancel'), []);
      await t.screenshot('protect-connecting-cancel');
      await page.getByRole('button', { name: 'Отмена' }).click();
      await page.locator('.connect-btn.disconnected').waitFor({ timeout: 5000 });
      await page.evaluate(() => window.__releaseConnect());
      await t.eventually(async () => assert.deepEqual(await commands(t),
        ['vpn_disconnect', 'proxy_disable', 'vpn_connect', 'vpn_disconnect', 'proxy_disable']));
      assert.equal(await page.evaluate(() => window.__fakeBridge.status), 'disconnected');
      assert.equal(await page.locator('.connect-btn.disconnected').count(), 1);
    },
  },

  {
    name: 'protect: picking another server while connected reconnects to it ("Переподключение…")',
    async run(t) {
      const { page } = t;
      await homeWith(t);
      const since = t.requests.length;
      await connected(t);
      await goTo(t, 'Серверы');
      const config = await t.hold('/config/server');
      const before = (await commands(t)).length;
      await page.locator('.server-item', { hasText: 'Helsinki' }).click();
      await t.eventually(async () => assert.equal(await statusLine(t), 'Переподключение…'));
      // The focus moved into the home screen, to its heading.
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Главная');
      await t.screenshot('protect-switching');
      config.release();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 5000 });
      assert.match(await t.text('.selected-server .server-name'), /^Helsinki/);
      assert.deepEqual((await commands(t)).slice(before).filter((c) => c !== 'vpn_get_state' && c !== 'vpn_get_stats'),
        ['vpn_disconnect', 'proxy_disable', 'vpn_connect', 'proxy_enable']);
      const configs = t.requests.slice(since).filter((r) => r.url.includes('/config/server/')).map((r) => r.url.split('/').pop());
      assert.deepEqual(configs, ['2', '4']);
    },
  },

  {
    name: 'protect: signing out while connected disconnects first and says so',
    async run(t) {
      const { page } = t;
      await homeWith(t);
      await connected(t);
      await goTo(t, 'Настройки');
      const before = (await commands(t)).length;
      await page.getByRole('button', { name: 'Выйти' }).click();
      await page.locator('.auth-form').waitFor();
      assert.equal(await t.text('.auth-note'), 'VPN отключён перед выходом из аккаунта');
      assert.deepEqual((await commands(t)).slice(before).filter((c) => c !== 'vpn_get_stats'), ['vpn_disconnect', 'proxy_disable']);
      assert.equal(await page.evaluate(() => window.__fakeBridge.status), 'disconnected');
      assert.deepEqual(await axeFindings(page, 'signed out after disconnect'), []);
    },
  },

  {
    name: 'protect: the service down at start-up keeps the session and connects with the saved configuration',
    async run(t) {
      const { page } = t;
      await homeWith(t);
      await connected(t);
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.disconnected').waitFor({ timeout: 5000 });

      await t.context.route(`${t.api}/**`, (r) => r.abort('connectionrefused'));
      await page.reload();
      await page.locator('.service-banner').waitFor({ timeout: 10_000 });
      assert.match(await t.text('.service-banner'), /^Сервис недоступен: показаны сохранённые данные/);
      assert.ok(await page.evaluate(() => localStorage.getItem('vpn_token')));
      await connected(t);
      assert.equal(await t.text('.protection-note'), 'Сервис недоступен: используется сохранённая конфигурация');
      await t.screenshot('protect-saved-config');
      assert.deepEqual(await axeFindings(page, 'service down, saved configuration'), []);
      await goTo(t, 'Серверы');
      assert.ok((await page.locator('.server-item').count()) > 1);

      // Back: the retry opens the account from the service again.
      await t.context.unroute(`${t.api}/**`);
      await page.getByRole('button', { name: 'Повторить' }).click();
      await page.locator('.service-banner').waitFor({ state: 'detached', timeout: 5000 });
    },
  },

  {
    name: 'protect: one top-level heading per screen, each page opens at its top, sign-in puts the focus on home',
    async run(t) {
      const { page } = t;
      await still(t, { width: 700, height: 500 });
      await t.open();
      await page.locator('input[type=email]').fill(t.demo.email);
      await page.locator('input[type=password]').fill(t.demo.password);
      await page.locator('.auth-form button[type=submit]').click();
      await page.locator('.sidebar').waitFor();
      await t.eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Главная'));
      for (const label of ['Главная', 'Серверы', 'Подписка', 'Настройки']) {
        await goTo(t, label);
        await t.eventually(async () => assert.equal(await page.locator('.page h1').count(), 1));
        assert.equal(await page.evaluate(() => document.querySelector('.page-content').scrollTop), 0, label);
        // The sidebar keeps the focus: only arriving (sign-in, a server pick) moves it.
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('title')), label);
        await page.evaluate(() => { const el = document.querySelector('.page-content'); el.scrollTop = el.scrollHeight; });
      }
    },
  },
];
