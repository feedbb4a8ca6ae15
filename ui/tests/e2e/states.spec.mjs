// States that must say the truth: plan changes that lose paid days, busy payment
// buttons, a subscription refreshed on return, and (inside the shell) the core's own
// status after a reload, a tunnel that ends by itself, a connect undone.
//
//   npm run test:e2e -- states        (from ui/)

import assert from 'node:assert/strict';
import { latenciesShown } from './harness.mjs';

const WINDOW = { width: 900, height: 620 };

const goTo = (t, label) => t.page.locator(`.sidebar-btn[title="${label}"]`).click();
const paymentRequests = (t) => t.requests.filter((r) => r.url.endsWith('/payment/create')).length;

async function subscriptionPage(t, opts = {}) {
  await t.page.setViewportSize(WINDOW);
  await t.signIn(opts);
  await goTo(t, 'Подписка');
  await t.page.locator('.plans-grid .plan-card').first().waitFor();
  return t.page.locator('.plans-grid > .plan-card');
}

export const tests = [
  {
    name: 'plan change: the trial over a running paid plan asks first; declining sends nothing',
    async run(t) {
      const cards = await subscriptionPage(t);
      const { page } = t;
      const trial = cards.nth(0).getByRole('button', { name: 'Картой' });
      const answers = ['dismiss', 'accept'];
      const asked = [];
      page.on('dialog', (d) => {
        asked.push(d.message());
        void (answers.shift() === 'accept' ? d.accept() : d.dismiss());
      });
      await trial.click();
      await t.eventually(async () => assert.equal(asked.length, 1));
      assert.match(asked[0], /^Тариф «Базовый» действует ещё 23 дня\. Тариф «Пробный» заменит его/);
      assert.equal(paymentRequests(t), 0);
      assert.equal(await page.locator('.subscription-current .plan-name').textContent(), 'Базовый');

      // Agreed: the trial starts and the card shows it at once.
      await trial.click();
      await page.locator('.subscription-current .plan-name', { hasText: 'Пробный' }).waitFor({ timeout: 5000 });
      assert.equal(paymentRequests(t), 1);
      // The running plan itself is renewed without a question.
      await t.service.setSubscription({ email: t.demo.email, plan_id: 2, expires_at: new Date(Date.now() + 5 * 86400e3).toISOString() });
      await goTo(t, 'Главная');
      await goTo(t, 'Подписка');
      await page.locator('.subscription-current .plan-name', { hasText: 'Базовый' }).waitFor();
      const popup = t.context.waitForEvent('page', { timeout: 8000 });
      await cards.nth(1).getByRole('button', { name: 'Картой' }).click();
      await (await popup).close();
      assert.equal(asked.length, 2);
    },
  },

  {
    name: 'payment buttons are busy while the request runs: a double click makes one payment',
    async run(t) {
      const cards = await subscriptionPage(t, { bridge: true });
      const { page } = t;
      const payment = await t.hold('/payment/create');
      const card = cards.nth(1);
      await card.getByRole('button', { name: 'Картой' }).dblclick();
      const buttons = card.locator('.plan-actions .btn');
      await t.eventually(async () => assert.deepEqual(
        await buttons.evaluateAll((els) => els.map((e) => [e.disabled, e.textContent])), [[true, '...'], [true, 'Крипто']]));
      payment.release();
      await page.waitForFunction(() => window.__fakeBridge.opened.length === 1, null, { timeout: 5000 });
      await t.eventually(async () => assert.deepEqual(
        await buttons.evaluateAll((els) => els.map((e) => [e.disabled, e.textContent])), [[false, 'Картой'], [false, 'Крипто']]));
      assert.equal(paymentRequests(t), 1);
    },
  },

  {
    name: 'the subscription is read again when the user comes back to the window',
    async run(t) {
      await subscriptionPage(t);
      const { page } = t;
      assert.equal(await page.locator('.subscription-current .plan-name').textContent(), 'Базовый');
      // Paid in the browser meanwhile.
      await t.service.setSubscription({ email: t.demo.email, plan_id: 4, expires_at: new Date(Date.now() + 30 * 86400e3).toISOString() });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.locator('.subscription-current .plan-name', { hasText: 'Семейный' }).waitFor({ timeout: 5000 });
    },
  },

  {
    name: 'inside the shell: a reloaded page shows the running tunnel and its server; one that ends by itself shows the error',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      await t.signIn({ bridge: true });
      await goTo(t, 'Серверы');
      await page.locator('.server-item', { hasText: 'Frankfurt' }).click();
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 5000 });

      await page.reload();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 10_000 });
      assert.match(await page.locator('.selected-server .server-name').textContent(), /^Frankfurt/);
      await page.locator('.stats-grid .value', { hasText: '1.0 MB/s' }).waitFor({ timeout: 5000 });

      // The engine died: the next poll reads "error" from the core.
      await page.evaluate(() => { window.__fakeBridge.status = 'error'; });
      await page.locator('.connect-btn.error').waitFor({ timeout: 5000 });
      assert.equal((await page.locator('.connection-status').textContent()).trim(), 'Соединение прервано');
      assert.equal(await page.locator('.stats-grid').count(), 0);

      // A reload while the core still says "error" shows it again.
      await page.reload();
      await page.locator('.connect-btn.error').waitFor({ timeout: 10_000 });
      // A click tries again.
      await goTo(t, 'Серверы');
      await page.locator('.server-item', { hasText: 'Frankfurt' }).click();
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 5000 });
    },
  },

  {
    name: 'inside the shell: when the proxy step fails after vpn_connect, the tunnel is stopped again',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      await t.signIn({ bridge: true });
      await page.evaluate(() => { window.__fakeBridge.answers.proxy_enable = { error: 'gsettings failed' }; });
      await goTo(t, 'Серверы');
      await latenciesShown(page);
      await page.locator('.server-item', { hasText: 'Frankfurt' }).click();
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.error').waitFor({ timeout: 5000 });
      assert.equal((await page.locator('.connection-status').textContent()).trim(), 'Не удалось подключиться');
      assert.equal(await t.text('.failure-reason'), 'Не удалось включить системный прокси: gsettings failed');
      const calls = (await t.bridgeCalls()).map((c) => c.cmd).filter((c) => c !== 'vpn_get_status' && c !== 'vpn_ping');
      assert.deepEqual(calls, ['vpn_connect', 'proxy_enable', 'vpn_disconnect', 'proxy_disable']);
      assert.equal(await page.evaluate(() => window.__fakeBridge.status), 'disconnected');
      await page.locator('.connect-btn.disconnected').waitFor({ timeout: 5000 });
    },
  },
];
