// Sign-in and registration screen against the local account service.
import assert from 'node:assert/strict';

const EMAIL = 'input[type="email"]';
const USERNAME = 'input[name="username"]';
const PASSWORD = 'input[type="password"]';
const SUBMIT = '.auth-form button[type="submit"]';
const SWITCH = '.auth-form .btn-link';

function authRequests(t, what) {
  return t.requests.filter((r) => r.url.endsWith(`/auth/${what}`) && r.method === 'POST');
}

async function fill(t, { email, username, password }) {
  if (email !== undefined) await t.page.fill(EMAIL, email);
  if (username !== undefined) await t.page.fill(USERNAME, username);
  if (password !== undefined) await t.page.fill(PASSWORD, password);
}

async function errorText(t) {
  await t.page.locator('.error-text').waitFor();
  return t.text('.error-text');
}

export const tests = [
  {
    name: 'sign-in: layout, a refused password shows the service message, then signing in opens home',
    async run(t) {
      const { page } = t;
      await t.open();
      await page.locator('.auth-container').waitFor();
      assert.equal(await t.text('.auth-title'), 'Tavrisol');
      assert.equal(await t.text('.auth-subtitle'), 'Невидимость начинается здесь');
      assert.equal(await page.getAttribute('.auth-logo img', 'alt'), 'Tavrisol');
      assert.equal(await page.locator('.sidebar').count(), 0);
      assert.equal(await t.text('.titlebar'), 'Tavrisol');
      assert.deepEqual(
        await page.locator('.input-group > span').allTextContents(),
        ['Email', 'Пароль'],
      );
      assert.equal(await page.locator(USERNAME).count(), 0);
      assert.equal(await page.getAttribute(PASSWORD, 'placeholder'), '••••••••');
      assert.equal(await t.text(SUBMIT), 'Войти');
      assert.equal(await t.text(SWITCH), 'Нет аккаунта? Зарегистрироваться');
      assert.equal(await page.getAttribute(SWITCH, 'type'), 'button');
      await t.screenshot('auth-sign-in');

      await fill(t, { email: t.demo.email, password: 'wrong-password' });
      await page.click(SUBMIT);
      assert.equal(await errorText(t), 'Неверный email или пароль');
      assert.equal(await page.inputValue(EMAIL), t.demo.email);
      assert.equal(await page.inputValue(PASSWORD), 'wrong-password');
      assert.equal(await t.text(SUBMIT), 'Войти');
      assert.equal(await page.evaluate(() => localStorage.getItem('vpn_token')), null);
      await t.screenshot('auth-sign-in-error');

      await fill(t, { password: t.demo.password });
      await page.press(PASSWORD, 'Enter');
      await page.locator('.sidebar').waitFor();
      assert.equal(await page.locator('.auth-container').count(), 0);
      assert.match(await page.getAttribute('.sidebar-btn.active', 'title'), /Главная/);
      const token = await page.evaluate(() => localStorage.getItem('vpn_token'));
      assert.ok(token && token.length > 10, 'token stored under vpn_token');
      const me = t.requests.filter((r) => r.url.endsWith('/auth/me'));
      const servers = t.requests.filter((r) => r.url.endsWith('/servers/'));
      assert.equal(me.length, 1);
      assert.equal(servers.length, 1);
    },
  },

  {
    name: 'sign-in: busy while the request runs, a second submit sends nothing',
    async run(t) {
      const { page } = t;
      const login = await t.hold('/auth/login');
      await t.open();
      await fill(t, { email: t.demo.email, password: t.demo.password });
      await page.click(SUBMIT);
      await t.eventually(async () => assert.equal(await t.text(SUBMIT), 'Подключение...'));
      assert.equal(await page.isDisabled(SUBMIT), true);
      await page.press(PASSWORD, 'Enter', { timeout: 2000 });
      await page.click(SUBMIT, { force: true, timeout: 2000 });
      assert.equal(await t.text(SUBMIT), 'Подключение...');
      await t.screenshot('auth-busy');
      login.release();
      await page.locator('.sidebar').waitFor();
      assert.equal(authRequests(t, 'login').length, 1);
    },
  },

  {
    name: 'registration: switching the mode keeps the fields and clears the error; a new account signs in',
    async run(t) {
      const { page } = t;
      await t.open();
      await fill(t, { email: t.demo.email, password: 'secret-1' });
      await page.click(SWITCH);
      await page.locator(USERNAME).waitFor();
      assert.equal(await t.text(SUBMIT), 'Создать аккаунт');
      assert.equal(await t.text(SWITCH), 'Уже есть аккаунт? Войти');
      assert.notEqual(await t.text('.auth-subtitle'), 'Невидимость начинается здесь');
      assert.deepEqual(
        await page.locator('.input-group > span').allTextContents(),
        ['Email', 'Имя пользователя', 'Пароль'],
      );
      assert.equal(await page.getAttribute(USERNAME, 'placeholder'), 'username');
      assert.equal(await page.inputValue(EMAIL), t.demo.email);
      assert.equal(await page.inputValue(PASSWORD), 'secret-1');

      // An e-mail that is taken: the service's message shows.
      await fill(t, { username: 'newcomer' });
      await page.click(SUBMIT);
      assert.equal(await errorText(t), 'Пользователь с таким email уже существует');
      await t.screenshot('auth-register-error');

      // Back to sign-in: error gone, texts kept, user name hidden but kept.
      await page.click(SWITCH);
      assert.equal(await page.locator('.error-text').count(), 0);
      assert.equal(await page.locator(USERNAME).count(), 0);
      assert.equal(await page.inputValue(EMAIL), t.demo.email);
      assert.equal(await page.inputValue(PASSWORD), 'secret-1');
      await page.click(SWITCH);
      assert.equal(await page.inputValue(USERNAME), 'newcomer');

      await fill(t, { email: 'newcomer@example.test' });
      await t.screenshot('auth-register');
      await page.click(SUBMIT);
      await page.locator('.sidebar').waitFor();
      const reg = authRequests(t, 'register');
      assert.equal(reg.length, 2);
      assert.deepEqual(JSON.parse(reg[1].body), {
        email: 'newcomer@example.test',
        username: 'newcomer',
        password: 'secret-1',
      });
    },
  },

  {
    name: 'sign-in never sends the user name typed in registration mode',
    async run(t) {
      const { page } = t;
      await t.open();
      await page.click(SWITCH);
      await fill(t, { email: t.demo.email, username: 'someone', password: t.demo.password });
      await page.click(SWITCH);
      await page.click(SUBMIT);
      await page.locator('.sidebar').waitFor();
      const login = authRequests(t, 'login');
      assert.equal(login.length, 1);
      assert.deepEqual(JSON.parse(login[0].body), { email: t.demo.email, password: t.demo.password });
    },
  },

  {
    name: 'the form check stops empty fields, a bad e-mail and short passwords in both modes',
    async run(t) {
      const { page } = t;
      await t.open();
      const attempts = [
        { email: '', password: '' },
        { email: 'not-an-email', password: 'long-enough' },
        { email: t.demo.email, password: '12345' },
      ];
      for (const a of attempts) {
        await fill(t, a);
        await page.click(SUBMIT);
      }
      await page.click(SWITCH);
      await fill(t, { email: 'x@example.test', username: 'x', password: '12345' });
      await page.click(SUBMIT);
      await fill(t, { username: '', password: '123456' });
      await page.click(SUBMIT);
      await t.quiet();
      assert.equal(authRequests(t, 'login').length + authRequests(t, 'register').length, 0);
      assert.equal(await page.locator('.error-text').count(), 0);
      assert.equal(await page.evaluate(() => document.querySelector('input[name="username"]').validity.valueMissing), true);
    },
  },

  {
    name: 'error texts: HTML page, detail list, bare status, unreachable service, failed profile load',
    async run(t) {
      const { page } = t;
      await t.open();
      await fill(t, { email: t.demo.email, password: t.demo.password });

      const cases = [
        [{ kind: 'html', status: 502 }, 'Network error'],
        [{ kind: 'list', status: 422, detail: 'Некорректный email' }, 'Некорректный email, Повторите попытку позже'],
        [{ kind: 'empty', status: 503 }, 'HTTP 503'],
      ];
      for (const [failure, expected] of cases) {
        await t.service.failNext({ path: '/auth/login', ...failure });
        await page.click(SUBMIT);
        await t.eventually(async () => assert.equal(await t.text('.error-text'), expected));
        assert.equal(await page.isDisabled(SUBMIT), false);
      }

      // The service cannot be reached at all: a sentence, never the browser's own text.
      await page.route(`${t.api}/**`, (route) => route.abort('connectionrefused'));
      await page.click(SUBMIT);
      await t.eventually(async () => assert.equal(await t.text('.error-text'),
        'Сервис Tavrisol недоступен. Проверьте подключение к интернету и повторите попытку.'));
      await page.unroute(`${t.api}/**`);

      // Signed in, but the profile cannot be loaded: the screen stays, the token is kept.
      await t.service.failNext({ path: '/servers', status: 500, detail: 'Внутренняя ошибка сервера' });
      await page.click(SUBMIT);
      await t.eventually(async () => assert.equal(await t.text('.error-text'), 'Внутренняя ошибка сервера'));
      assert.equal(await page.locator('.sidebar').count(), 0);
      assert.ok(await page.evaluate(() => localStorage.getItem('vpn_token')));
    },
  },
];
