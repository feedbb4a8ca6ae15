// Reach and readability: an accessibility pass over every screen and state (axe-core),
// the keyboard alone from sign-in to a connected tunnel, reduced motion, and the
// smallest window (700 x 500) with nothing out of reach.
//
//   npm run test:e2e -- a11y        (from ui/)

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { latenciesShown, settled } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE = require.resolve('axe-core/axe.min.js');
const WINDOW = { width: 900, height: 620 };
const SMALLEST = { width: 700, height: 500 };

/** Serious and critical findings of axe-core on the page as it stands. */
export async function axeFindings(page, state) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  await settled(page);
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${state}: ${v.id} (${v.impact}) ${v.help} — ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
}

const goTo = (t, label) => t.page.locator(`.sidebar-btn[title="${label}"]`).click();

async function pickServer(t, name) {
  await goTo(t, 'Серверы');
  await latenciesShown(t.page);
  await t.page.locator('.server-item', { hasText: name }).first().click();
  await t.page.locator('.connect-btn').waitFor();
}

/**
 * Every element of the page that the user cannot reach: a box that sticks out of the
 * window, or out of an ancestor that clips it without scrolling, or text wider than its box.
 */
export function unreachable(page) {
  return page.evaluate(() => {
    const out = [];
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    const describe = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.textContent ?? '').trim().slice(0, 30)}"`;
    for (const el of document.querySelectorAll('#root *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const style = getComputedStyle(el);
      if (style.visibility === 'hidden' || style.position === 'fixed') continue;
      // Meant for screen readers only (the home screen's heading).
      if (style.clip === 'rect(0px, 0px, 0px, 0px)') continue;
      let scroller = null;
      let clip = null;
      for (let a = el.parentElement; a && a.id !== 'root'; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowY === 'auto' || s.overflowY === 'scroll') { scroller = a; break; }
        if (!clip && (s.overflowX === 'hidden' || s.overflowY === 'hidden')) clip = a;
      }
      const slack = 1;
      if (clip) {
        const c = clip.getBoundingClientRect();
        if (r.left < c.left - slack || r.right > c.right + slack || r.top < c.top - slack || r.bottom > c.bottom + slack) {
          out.push(`${describe(el)} clipped by ${describe(clip)}`);
          continue;
        }
      }
      if (r.left < -slack || r.right > vw + slack) out.push(`${describe(el)} outside the window's width`);
      else if (!scroller && (r.top < -slack || r.bottom > vh + slack)) out.push(`${describe(el)} below the window, nothing scrolls`);
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (ownText && style.display !== 'inline') {
        const range = document.createRange();
        range.selectNodeContents(el);
        const tr = range.getBoundingClientRect();
        if (tr.left < r.left - slack || tr.right > r.right + slack) out.push(`${describe(el)} text wider than its box`);
      }
    }
    return out;
  });
}

async function expired(t) {
  await t.service.setSubscription({ email: t.demo.email, plan_id: 3, expires_at: new Date(Date.now() - 3600e3).toISOString() });
}

export const tests = [
  {
    name: 'axe-core: no serious or critical finding on the sign-in and registration screens',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      const findings = [];
      const check = async (state) => findings.push(...(await axeFindings(page, state)));

      await t.open();
      await page.locator('.auth-form').waitFor();
      await check('sign-in');
      await page.getByRole('button', { name: 'Нет аккаунта? Зарегистрироваться' }).click();
      await check('registration');
      await page.locator('input[type=email]').fill('x@example.test');
      await page.locator('input[type=password]').fill('123456');
      await page.locator('input[name=username]').fill('x');
      await t.service.failNext({ path: '/auth/register', status: 400, detail: 'Email уже зарегистрирован' });
      await page.locator('.auth-form button[type=submit]').click();
      await page.locator('.error-text').waitFor();
      await check('registration error');
      assert.deepEqual(findings, []);
    },
  },

  {
    name: 'axe-core: no serious or critical finding on the home screen and the server list, in every state',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      const findings = [];
      const check = async (state) => findings.push(...(await axeFindings(page, state)));

      // Inside the (fake) shell, so that the core can report a tunnel that ended.
      await t.signIn({ bridge: true });
      await check('home without a server');
      await goTo(t, 'Серверы');
      await page.locator('.server-item').first().waitFor();
      await check('server list');
      await page.locator('.protocol-guide-header').click();
      await check('protocol guide open');
      await page.locator('.server-item', { hasText: 'Frankfurt' }).click();
      await page.locator('.connect-btn').waitFor();
      await check('home with a server');
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 10_000 });
      await page.locator('.stats-grid .value').first().waitFor();
      await check('home connected');
      // The tunnel ended by itself: the error state stays until the user acts.
      await page.evaluate(() => { window.__fakeBridge.status = 'error'; });
      await page.locator('.connect-btn.error').waitFor({ timeout: 5000 });
      await check('home, tunnel ended');

      await t.service.setServers([]);
      await page.reload();
      await page.locator('.sidebar').waitFor();
      await goTo(t, 'Серверы');
      await page.locator('.server-list .state-message').waitFor();
      await check('server list empty');
      assert.deepEqual(findings, []);
    },
  },

  {
    name: 'axe-core: no serious or critical finding on the subscription and settings screens, in every state',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      const findings = [];
      const check = async (state) => findings.push(...(await axeFindings(page, state)));

      await t.signIn();
      await goTo(t, 'Подписка');
      await page.locator('.plans-grid .plan-card').first().waitFor();
      await check('subscription');
      await page.locator('.promo-input').fill('NOPE');
      await page.locator('.promo-input').press('Enter');
      await page.locator('.promo-result').waitFor();
      await check('promo failure');
      await expired(t);
      await goTo(t, 'Главная');
      await goTo(t, 'Подписка');
      await page.locator('.subscription-current .badge-red').waitFor();
      await check('subscription expired');
      await t.service.failNext({ path: '/subscription/plans', method: 'GET', status: 500 });
      await goTo(t, 'Главная');
      await goTo(t, 'Подписка');
      await page.locator('.subscription-page .state-message').waitFor();
      await check('subscription load failed');

      await goTo(t, 'Настройки');
      await page.locator('.router-servers .btn').first().click();
      await page.locator('.router-error').waitFor();
      await check('settings, router fetch failed');
      assert.deepEqual(findings, []);
    },
  },

  {
    name: 'keyboard only: sign in, choose a server, connect; every stop shows the focus ring',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      await t.open();
      await page.locator('.auth-form').waitFor();
      const focused = () => page.evaluate(() => {
        const el = document.activeElement;
        const s = getComputedStyle(el);
        return { cls: el.className, text: el.textContent.trim(), tag: el.tagName, ring: `${s.outlineStyle} ${s.outlineWidth}` };
      });
      /** Presses Tab until `pred` holds for the focused element (at most 40 stops). */
      const tabTo = async (pred, what) => {
        for (let i = 0; i < 40; i++) {
          await page.keyboard.press('Tab');
          const f = await focused();
          if (pred(f)) return f;
        }
        throw new Error(`Tab never reached ${what}`);
      };
      const RING = 'solid 2px';
      // The ring may ease in with the control's own transition: wait for it to rest.
      const ringShown = () => t.eventually(async () => assert.equal((await focused()).ring, RING), 2000);

      await tabTo((f) => f.tag === 'INPUT', 'the e-mail field');
      await page.keyboard.type(t.demo.email);
      await tabTo((f) => f.tag === 'INPUT', 'the password field');
      await ringShown();
      await page.keyboard.type(t.demo.password);
      await page.keyboard.press('Enter');
      await page.locator('.sidebar').waitFor();

      await tabTo((f) => f.cls.includes('selected-server'), 'the server card');
      await ringShown();
      await page.keyboard.press('Enter');
      await page.locator('.server-item').first().waitFor();
      await tabTo((f) => f.cls.includes('server-item') && f.text.startsWith('Frankfurt'), 'the Frankfurt row');
      await ringShown();
      await page.keyboard.press('Space');
      await page.locator('.connect-btn').waitFor();
      assert.match(await page.locator('.selected-server .server-name').textContent(), /^Frankfurt/);
      await tabTo((f) => f.cls.includes('connect-btn'), 'the connect button');
      await ringShown();
      await page.keyboard.press('Enter');
      await page.locator('.connect-btn.connected').waitFor({ timeout: 10_000 });

      // The promo field has the same ring.
      await page.locator('.sidebar-btn[title="Подписка"]').focus();
      await page.keyboard.press('Enter');
      await tabTo((f) => f.cls.includes('promo-input'), 'the promo field');
      await ringShown();
    },
  },

  {
    name: 'home: the connect button\'s rings show outside it; figures keep their width as they change',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      await t.signIn();
      await pickServer(t, 'Frankfurt');
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 10_000 });
      await page.locator('.stats-grid .value').first().waitFor();
      const look = await page.evaluate(() => {
        const button = document.querySelector('.connect-btn');
        const ring = getComputedStyle(button, '::after');
        return {
          overflow: getComputedStyle(button).overflow,
          // The outer ring's width against the button's: it reaches well outside.
          ring: [parseFloat(ring.width) / button.offsetWidth > 1.5, ring.borderTopStyle],
          figures: [...document.querySelectorAll('.stat-card .value, .connection-status')]
            .map((el) => getComputedStyle(el).fontVariantNumeric),
        };
      });
      // The outer ring is 160% of the button: it can only show when nothing clips it.
      assert.deepEqual(look, {
        overflow: 'visible', ring: [true, 'solid'], figures: Array(5).fill('tabular-nums'),
      });
    },
  },

  {
    name: 'reduced motion: the background drift, the glows and the shine stop',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(WINDOW);
      const animations = () => page.evaluate(() => ({
        drift: getComputedStyle(document.body, '::before').animationName,
        glow: getComputedStyle(document.querySelector('.sidebar-logo')).animationName,
        shine: getComputedStyle(document.querySelector('.sidebar-logo'), '::after').animationName,
        running: document.getAnimations().filter((a) => a.playState === 'running').length,
      }));
      await t.signIn();
      const moving = await animations();
      assert.deepEqual([moving.drift, moving.glow, moving.shine], ['bgShift', 'logoGlow', 'logoShine']);

      await page.emulateMedia({ reducedMotion: 'reduce' });
      await pickServer(t, 'Frankfurt');
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 10_000 });
      const still = await animations();
      assert.deepEqual(still, { drift: 'none', glow: 'none', shine: 'none', running: 0 });
    },
  },

  {
    name: 'the smallest window, 700 x 500: every screen reachable, the connected home without scrolling',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(SMALLEST);
      const problems = [];
      const note = async (state) => {
        await settled(page);
        problems.push(...(await unreachable(page)).map((p) => `${state}: ${p}`));
      };

      await t.open();
      await page.locator('.auth-form').waitFor();
      await page.getByRole('button', { name: 'Нет аккаунта? Зарегистрироваться' }).click();
      await note('registration');
      // The submit button can be scrolled to and used.
      await page.locator('.auth-form button[type=submit]').scrollIntoViewIfNeeded();
      assert.ok(await page.locator('.auth-form button[type=submit]').isVisible());

      await t.signIn();
      await pickServer(t, 'Frankfurt');
      await page.locator('.connect-btn').click();
      await page.locator('.connect-btn.connected').waitFor({ timeout: 10_000 });
      await page.locator('.stats-grid').waitFor();
      await note('home connected');
      // Both rows of statistics in sight at once.
      const below = await page.locator('.stat-card').evaluateAll((cards) =>
        cards.filter((c) => c.getBoundingClientRect().bottom > window.innerHeight).length);
      assert.equal(below, 0, 'a statistics card is below the window');
      // The speed graph too, once the polls have drawn its lines.
      await page.locator('.speed-graph-line.down').waitFor();
      const graph = await page.locator('.speed-graph').boundingBox();
      assert.ok(graph && graph.y + graph.height <= 500, `the speed graph ends at ${graph?.y + graph?.height}, below the window`);
      await t.screenshot('small-home-connected');

      await goTo(t, 'Серверы');
      await page.locator('.server-item').first().waitFor();
      await page.locator('.protocol-guide-header').click();
      await note('server list');
      await goTo(t, 'Подписка');
      await page.locator('.plans-grid .plan-card').first().waitFor();
      await note('subscription');
      await goTo(t, 'Настройки');
      await page.locator('.router-servers .btn').first().click();
      await page.locator('.router-error, .router-config').first().waitFor();
      await note('settings');

      assert.deepEqual(problems, []);
    },
  },
];
