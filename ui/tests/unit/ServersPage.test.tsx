import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { accountClient } from '../../src/api';
import { ServersPage } from '../../src/screens/ServersPage';
import { useAppStore } from '../../src/store';

const initial = useAppStore.getState();
beforeEach(() => {
  useAppStore.setState(initial, true);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(cleanup);

const FRANKFURT = {
  id: 1, name: 'Frankfurt', country: 'de', city: 'Frankfurt', flag_emoji: '🇩🇪',
  protocol: 'vless', is_premium: false, current_users: 1, max_users: 10, load_percent: 10,
};

const FAILED = 'Не удалось загрузить список серверов';
const EMPTY = 'Сейчас нет доступных серверов';

describe('ServersPage with a misbehaving service answer', () => {
  it.each([
    ['an error record', { detail: 'Internal error' }, 0, FAILED],
    ['null', null, 0, FAILED],
    ['an empty list', [], 0, EMPTY],
    ['a list with holes and records of the wrong shape',
      [null, FRANKFURT, 'x', { ...FRANKFURT, id: 2, name: { ru: 'Берлин' } }, { ...FRANKFURT, id: undefined }], 1, null],
    ['numbers as texts and a load past 100', [{ ...FRANKFURT, current_users: '7', load_percent: 250 }], 1, null],
  ])('%s renders instead of failing', (_name, answer, items, state) => {
    useAppStore.getState().setServers(answer);
    const { container } = render(<ServersPage />);
    expect(container.querySelectorAll('.server-item').length).toBe(items);
    expect(container.querySelector('.state-message')?.firstChild?.textContent ?? null).toBe(state);
    if (items) expect(container.querySelector('.server-load-fill')?.getAttribute('style')).toMatch(/width: (10|100)%/);
  });

  it('the badge counts in Russian plural forms', () => {
    const forms: Array<[number, string]> = [[1, '1 сервер'], [2, '2 сервера'], [5, '5 серверов'], [21, '21 сервер']];
    for (const [n, expected] of forms) {
      useAppStore.getState().setServers(Array.from({ length: n }, (_, i) => ({ ...FRANKFURT, id: i + 1 })));
      const { container } = render(<ServersPage />);
      expect(container.querySelector('.badge-blue')?.textContent).toBe(expected);
      cleanup();
    }
  });

  it('"Обновить" asks the service again and shows the list it answers', async () => {
    useAppStore.getState().setServers({ detail: 'down' });
    const getServers = vi.spyOn(accountClient, 'getServers')
      .mockRejectedValueOnce(new Error('still down'))
      .mockResolvedValueOnce([FRANKFURT]);
    const { container, findByText } = render(<ServersPage />);
    const retry = () => act(async () => (container.querySelector('.state-message button') as HTMLButtonElement).click());
    await retry();
    await findByText(FAILED);
    await retry();
    await findByText('Frankfurt');
    expect(getServers).toHaveBeenCalledTimes(2);
    expect(container.querySelectorAll('button.server-item').length).toBe(1);
  });
});
