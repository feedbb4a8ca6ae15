import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { ServersPage } from '../../src/screens/ServersPage';
import { useAppStore, type Server } from '../../src/store';

const initial = useAppStore.getState();
beforeEach(() => useAppStore.setState(initial, true));
afterEach(cleanup);

const FRANKFURT = {
  id: 1, name: 'Frankfurt', country: 'de', city: 'Frankfurt', flag_emoji: '🇩🇪',
  protocol: 'vless', is_premium: false, current_users: 1, max_users: 10, load_percent: 10,
};

describe('ServersPage with a misbehaving service answer', () => {
  it.each([
    ['an error record', { detail: 'Internal error' }, 0, true],
    ['null', null, 0, true],
    ['a list with holes', [null, FRANKFURT, 'x'], 1, false],
  ])('%s renders instead of failing', (_name, answer, items, empty) => {
    useAppStore.getState().setServers(answer as unknown as Server[]);
    const { container } = render(<ServersPage />);
    expect(container.querySelector('.badge-blue')?.textContent).toBe(`${items} серверов`);
    expect(container.querySelectorAll('.server-item').length).toBe(items);
    expect(container.querySelector('.server-list-empty') !== null).toBe(empty);
  });
});
