// Start-up check, layouts, navigation and the visual style of the frame.
import assert from 'node:assert/strict';
import { axeFindings } from './a11y.spec.mjs';
import { settled } from './harness.mjs';

// Notes whether the splash was ever drawn.
const WATCH_SPLASH = `
  window.__sawSplash = false;
  new MutationObserver(() => {
    if (document.querySelector('.splash')) window.__sawSplash = true;
  }).observe(document, { childList: true, subtree: true });
`;

const storedToken = (page) => page.evaluate(() => localStorage.getItem('vpn_token'));

export const tests = [
  {
    name: 'start-up without a token: the sign-in screen comes at once, no splash',
    async run(t) {
      await t.context.addInitScript(WATCH_SPLASH);
      await t.open();
      await t.page.locator('.auth-container').waitFor();
      assert.equal(await t.page.evaluate(() => window.__sawSplash), false);
      assert.equal(t.requests.length, 0, 'nothing is sent without a token');
    },
  },

  {
    name: 'start-up with a valid token: splash during the check, then the main layout',
    async run(t) {
      const { page } = t;
      const token = await t.service.token();
      const check = await t.hold('/auth/me');
      await t.open({ storage: { vpn_token: token } });
      await page.locator('.splash').waitFor();
      assert.equal(await page.getAttribute('.splash .sidebar-logo img', 'alt'), 'Tavrisol');
      assert.equal(await page.locator('.splash .splash-spinner').count(), 1);
      assert.equal(await page.locator('.titlebar').count(), 0);
      const spin = await page.$eval('.splash-spinner', (el) => {
        const cs = getComputedStyle(el);
        return [cs.animationName, cs.animationDuration, cs.animationTimingFunction, cs.animationIterationCount];
      });
      assert.deepEqual(spin, ['spin', '1s', 'linear', 'infinite']);
      await settled(page); // the fade-in played out
      await t.screenshot('splash');

      check.release();
      await page.locator('.sidebar').waitFor();
      assert.equal(await page.locator('.splash').count(), 0);
      assert.equal(await storedToken(page), token);
      const auth = t.requests.filter((r) => r.url.endsWith('/auth/me') || r.url.endsWith('/servers/'));
      assert.equal(auth.length, 2);
      assert.match(await page.getAttribute('.sidebar-btn.active', 'title'), /Главная/);
      await t.screenshot('main-home');
    },
  },

  {
    name: 'start-up with a refused token: the token is removed and the sign-in screen shows',
    async run(t) {
      await t.open({ storage: { vpn_token: 'not-a-valid-token' } });
      await t.page.locator('.auth-container').waitFor();
      assert.equal(await t.page.locator('.sidebar').count(), 0);
      assert.equal(await storedToken(t.page), null);
    },
  },

  // Only a refused token ends the session; with nothing of the account kept yet, the
  // screen says the service cannot be reached and offers a retry.
  ...[
    ['a server error on the server list', async (t) => {
      await t.service.failNext({ path: '/servers', status: 500 });
      return { vpn_token: await t.service.token() };
    }, async () => {}],
    ['an unreachable service', async (t) => {
      await t.page.route(`${t.api}/**`, (route) => route.abort('connectionrefused'));
      return { vpn_token: await t.service.token() };
    }, (t) => t.page.unroute(`${t.api}/**`)],
  ].map(([what, prepare, heal]) => ({
    name: `start-up with ${what}: the token is kept, the service is said to be down, a retry opens the account`,
    async run(t) {
      const storage = await prepare(t);
      await t.open({ storage });
      await t.page.getByRole('heading', { name: 'Сервис Tavrisol недоступен' }).waitFor();
      assert.equal(await t.page.locator('.sidebar').count(), 0);
      assert.equal(await storedToken(t.page), storage.vpn_token);
      await t.page.emulateMedia({ reducedMotion: 'reduce' }); // axe-core judges the page at rest at once
      assert.deepEqual(await axeFindings(t.page, 'service down at start-up'), []);
      await heal(t);
      await t.page.getByRole('button', { name: 'Повторить' }).click();
      await t.page.locator('.sidebar').waitFor();
    },
  })),

  {
    name: 'navigation: four buttons with tooltips, the active mark follows the page',
    async run(t) {
      const { page } = t;
      await t.signIn();
      const buttons = page.locator('.sidebar-btn');
      assert.deepEqual(
        await buttons.evaluateAll((els) => els.map((e) => e.getAttribute('title'))),
        ['Главная', 'Серверы', 'Подписка', 'Настройки'],
      );
      assert.equal(await page.getAttribute('.sidebar .sidebar-logo img', 'alt'), '');
      const pages = [
        ['Серверы', 'servers', 'Серверы'],
        ['Подписка', 'subscription', 'Подписка'],
        ['Настройки', 'settings', 'Настройки'],
        ['Главная', 'home', null],
      ];
      for (const [label, shot, title] of pages) {
        await page.click(`.sidebar-btn[title="${label}"]`);
        await t.eventually(async () => {
          const active = await page.locator('.sidebar-btn.active').evaluateAll((els) => els.map((e) => e.title));
          assert.deepEqual(active, [label]);
        });
        if (title) {
          await t.eventually(async () => assert.equal(await t.text('.page-content .section-title'), title));
        }
        await settled(page); // the page has slid in
        await t.screenshot(`page-${shot}`);
      }
      // The active button carries its accent bar.
      const bar = await page.$eval('.sidebar-btn.active', (el) => {
        const cs = getComputedStyle(el, '::before');
        return [cs.width, cs.height, cs.backgroundColor];
      });
      assert.deepEqual(bar, ['3px', '20px', 'rgb(0, 212, 170)']);
    },
  },

  {
    name: 'style: tokens, title strip, bundled Inter, logo, background layer',
    async run(t) {
      const { page } = t;
      await t.signIn();
      const tokens = await page.evaluate(() => {
        const cs = getComputedStyle(document.documentElement);
        const names = ['--bg-primary', '--bg-secondary', '--bg-glass', '--text-primary', '--text-muted',
          '--accent', '--accent-glow', '--accent-2', '--red', '--orange', '--cyan', '--border',
          '--border-hover', '--radius', '--radius-sm', '--shadow', '--blur'];
        // The minifier may drop a leading zero: compare in one form.
        return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim().replace(/([ (,])0\./g, '$1.')]));
      });
      assert.deepEqual(tokens, {
        '--bg-primary': '#05080f',
        '--bg-secondary': '#0a1020',
        '--bg-glass': 'rgba(10, 20, 45, .5)',
        '--text-primary': '#e8edf5',
        '--text-muted': '#7687b0', // lighter than first drawn, for 4.5:1 contrast
        '--accent': '#00d4aa',
        '--accent-glow': 'rgba(0, 212, 170, .25)',
        '--accent-2': '#6c5ce7',
        '--red': '#ff5252',
        '--orange': '#ffab40',
        '--cyan': '#00e5ff',
        '--border': 'rgba(255, 255, 255, .06)',
        '--border-hover': 'rgba(0, 212, 170, .3)',
        '--radius': '16px',
        '--radius-sm': '10px',
        '--shadow': '0 8px 32px rgba(0, 0, 0, .3)',
        '--blur': 'blur(20px)',
      });

      const frame = await page.evaluate(() => {
        const body = getComputedStyle(document.body);
        const bg = getComputedStyle(document.body, '::before');
        const title = getComputedStyle(document.querySelector('.titlebar'));
        const sidebar = getComputedStyle(document.querySelector('.sidebar'));
        return {
          font: body.fontFamily,
          bodyOverflow: body.overflow,
          userSelect: body.userSelect,
          bgAnimation: `${bg.animationName} ${bg.animationDuration}`,
          bgPosition: bg.position,
          titleTransform: title.textTransform,
          titleHeight: title.height,
          titleSpacing: title.letterSpacing,
          titleRegion: title.getPropertyValue('-webkit-app-region') || title.getPropertyValue('app-region'),
          sidebarWidth: sidebar.width,
          lang: document.documentElement.lang,
          title: document.title,
        };
      });
      assert.match(frame.font, /^Inter, -apple-system, BlinkMacSystemFont, sans-serif$/);
      assert.equal(frame.bodyOverflow, 'hidden');
      assert.equal(frame.userSelect, 'none');
      assert.equal(frame.bgAnimation, 'bgShift 20s');
      assert.equal(frame.bgPosition, 'fixed');
      assert.equal(frame.titleTransform, 'uppercase');
      assert.equal(frame.titleHeight, '38px');
      assert.equal(frame.titleSpacing, '2px');
      assert.equal(frame.titleRegion, 'drag');
      assert.equal(frame.sidebarWidth, '68px');
      assert.equal(frame.lang, 'ru');
      assert.equal(frame.title, 'Tavrisol');

      // Inter comes from the style sheet itself, in the four weights, Latin and Cyrillic.
      const fonts = await page.evaluate(async () => {
        await document.fonts.ready;
        const weights = ['400', '500', '600', '700'];
        const ok = [];
        for (const w of weights) {
          await document.fonts.load(`${w} 14px Inter`, 'Tavrisol Подключиться ₽');
          ok.push(document.fonts.check(`${w} 14px Inter`, 'Tavrisol Подключиться ₽'));
        }
        const loaded = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded');
        return { ok, loaded: loaded.length };
      });
      assert.deepEqual(fonts.ok, [true, true, true, true]);
      assert.ok(fonts.loaded >= 4, `Inter faces loaded: ${fonts.loaded}`);

      const logo = await page.$eval('.sidebar .sidebar-logo img', (img) => ({
        w: img.naturalWidth, h: img.naturalHeight, fit: getComputedStyle(img).objectFit, src: img.getAttribute('src'),
      }));
      assert.deepEqual([logo.w, logo.h, logo.fit], [128, 128, 'cover']);
      assert.match(logo.src, /^\/assets\/logo-[\w-]+\.png$/);
      const sheets = await page.evaluate(() => ({
        scripts: [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src')),
        styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((s) => s.getAttribute('href')),
      }));
      assert.equal(sheets.scripts.length, 1);
      assert.equal(sheets.styles.length, 1);
      assert.match(sheets.scripts[0], /^\/assets\/.+\.js$/);
      assert.match(sheets.styles[0], /^\/assets\/.+\.css$/);
    },
  },
];
