// "Включить полную защиту" on the settings screen with the shell bridge scripted: offered
// while the helper service is missing, busy while the administrator prompt is open, the
// core's text when the install fails, gone once the service answers; no serious or critical
// axe-core finding in any of those states, and nothing out of reach in the smallest window.
//
//   npm run test:e2e -- fullProtection        (from ui/)

import assert from 'node:assert/strict';
import { axeFindings, unreachable } from './a11y.spec.mjs';

const BUTTON = 'Включить полную защиту';
const MISSING = 'The helper service is not installed';
const DECLINED = 'Administrator rights were not given: full-system protection was not installed';
const goTo = (t, label) => t.page.locator(`.sidebar-btn[title="${label}"]`).click();

export const tests = [
  {
    name: '"Включить полную защиту": offered without the service, busy at the prompt, its failure, gone once installed',
    async run(t) {
      const { page } = t;
      const findings = [];
      await t.signIn({ bridge: true });
      // Each install waits until the test ends it with window.__endInstall(error or state).
      await page.evaluate(([missing]) => {
        const answers = window.__fakeBridge.answers;
        answers.full_system_service_get = { service: true, available: false, reason: missing };
        answers.full_system_service_install = () =>
          new Promise((resolve, reject) => {
            window.__endInstall = (error, state) => (error ? reject(new Error(error)) : resolve(state));
          });
      }, [MISSING]);
      await goTo(t, 'Настройки');
      const button = page.getByRole('button', { name: BUTTON });
      await button.waitFor();
      await page.getByText(MISSING).waitFor();
      findings.push(...(await axeFindings(page, 'settings, full protection offered')));
      // The row's long texts wrap in the smallest window.
      await page.setViewportSize({ width: 700, height: 500 });
      assert.deepEqual(await unreachable(page), []);
      await page.setViewportSize({ width: 960, height: 680 });

      await button.click();
      await page.getByRole('status').filter({ hasText: 'Подтвердите запрос администратора…' }).waitFor();
      assert.equal(await button.isDisabled(), true);
      findings.push(...(await axeFindings(page, 'settings, full protection installing')));
      await page.evaluate((error) => window.__endInstall(error), DECLINED);
      await page.getByRole('alert').filter({ hasText: DECLINED }).waitFor();
      assert.equal(await button.isDisabled(), false);
      findings.push(...(await axeFindings(page, 'settings, full protection failed')));

      await page.evaluate(() => { window.__endInstall = null; });
      await button.click();
      await page.waitForFunction(() => typeof window.__endInstall === 'function');
      assert.equal(await page.getByRole('alert').count(), 0);
      await page.evaluate(() => window.__endInstall(null, { service: true, available: true, reason: null }));
      await button.waitFor({ state: 'detached' });
      const installs = await page.evaluate(
        () => window.__fakeBridge.calls.filter((c) => c.cmd === 'full_system_service_install').length,
      );
      assert.equal(installs, 2);
      assert.deepEqual(findings, []);
    },
  },
];
