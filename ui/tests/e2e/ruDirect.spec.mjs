// "Российские сайты напрямую" on the settings screen with the shell bridge scripted: disabled
// with its reason while the engine's geoip.dat has no "ru" entry, usable with one, and no
// serious or critical axe-core finding in either state.
//
//   npm run test:e2e -- ruDirect        (from ui/)

import assert from 'node:assert/strict';
import { axeFindings } from './a11y.spec.mjs';

const LABEL = 'Российские сайты напрямую';
const goTo = (t, label) => t.page.locator(`.sidebar-btn[title="${label}"]`).click();
const engineInfo = (t, value) =>
  t.page.evaluate((v) => { window.__fakeBridge.answers.engine_info = v; }, value);
const settled = (t, disabled) =>
  t.page.waitForFunction(([label, want]) => {
    const el = document.querySelector(`[role="switch"][aria-label="${label}"]`);
    return el !== null && el.getAttribute('aria-busy') === null && el.disabled === want;
  }, [LABEL, disabled]);

export const tests = [
  {
    name: '"Российские сайты напрямую": disabled with its reason without a "ru" entry, usable with one',
    async run(t) {
      const { page } = t;
      const findings = [];
      await t.signIn({ bridge: true });
      await engineInfo(t, { ru_geoip: false, ru_geosite: true });
      await goTo(t, 'Настройки');
      await settled(t, true);
      await page.getByText('Недоступно: в файле geoip.dat движка нет российских адресов (ru)').waitFor();
      findings.push(...(await axeFindings(page, 'settings, Russian sites direct unavailable')));

      await engineInfo(t, { ru_geoip: true, ru_geosite: true });
      await goTo(t, 'Главная');
      await goTo(t, 'Настройки');
      await settled(t, false);
      const toggle = page.getByRole('switch', { name: LABEL });
      assert.equal(await toggle.getAttribute('aria-checked'), 'false');
      await toggle.click();
      assert.equal(await toggle.getAttribute('aria-checked'), 'true');
      assert.equal(await page.evaluate(() => localStorage.getItem('vpn_ru_direct')), 'true');
      findings.push(...(await axeFindings(page, 'settings, Russian sites direct on')));
      assert.deepEqual(findings, []);
    },
  },
];
