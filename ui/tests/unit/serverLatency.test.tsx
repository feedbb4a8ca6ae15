// The server list inside the shell: the bridge object is scripted per case (each host's
// ping answer, failures), the account service's configuration and subscription answers too.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, waitFor, within } from '@testing-library/react';

type PingAnswer = number | Error | Promise<number>;

const shell = vi.hoisted(() => {
  const state = {
    /** host -> answer; a host without one answers 50. */
    answers: {} as Record<string, PingAnswer | (() => PingAnswer)>,
    pings: [] as string[],
    running: 0,
    most: 0,
  };
  window.__TAVRISOL__ = {
    async invoke(cmd: string, args: Record<string, unknown> = {}) {
      if (cmd === 'vpn_get_state') throw new Error('Unknown command: vpn_get_state');
      if (cmd === 'vpn_get_status') return 'disconnected';
      if (cmd !== 'vpn_ping') return null;
      state.pings.push(`${args.host}:${args.port}`);
      state.most = Math.max(state.most, ++state.running);
      try {
        const a = state.answers[args.host as string] ?? 50;
        const answer = typeof a === 'function' ? a() : a;
        if (answer instanceof Error) throw answer;
        return await answer;
      } finally {
        state.running--;
      }
    },
    openUrl: async () => {},
  };
  return state;
});

import { accountClient } from '../../src/api';
import type { Server, Subscription } from '../../src/model';
import { ServersPage } from '../../src/screens/ServersPage';
import { useAppStore } from '../../src/store';
import { readSavedConfig } from '../../src/store/saved';
import { SORT_KEY, favouritesKey } from '../../src/store/serverList';

const row = (id: number, name: string, more: Partial<Server> = {}): Server => ({
  id, name, country: 'nl', city: '', flag_emoji: '', protocol: 'vless_reality', is_premium: false,
  current_users: 10, max_users: 100, load_percent: 10, ...more,
});
const AMS = row(1, 'Amsterdam #1', { city: 'Amsterdam' });
const FRA = row(2, 'Frankfurt', { country: 'de', city: 'Frankfurt am Main', load_percent: 57 });
const HEL = row(4, 'Helsinki', { country: 'fi' });
const PAR = row(5, 'Paris', { country: 'fr', is_premium: true, current_users: 300, max_users: 300, load_percent: 100 });
const ALM = row(8, 'Almaty', { country: 'kz', is_premium: true, load_percent: 49 });
const host = (id: Server['id']) => `10.0.0.${id}`;
const SUBSCRIPTION: Subscription = {
  expires_at: '2099-01-01T00:00:00Z', is_active: true,
  plan: { id: 1, name: 'Месяц', max_devices: 3, daily_traffic_limit_gb: null },
};

const initial = useAppStore.getState();
let accounts = 0;
let configAsks: Array<string | number> = [];
/** Server ids whose configuration the service refuses (premium without a subscription). */
let refused = new Set<string | number>();

/** A signed-in account of its own (the list keeps its latencies per account), with `servers`. */
function open(servers: Server[], subscription: Subscription | null = SUBSCRIPTION) {
  vi.spyOn(accountClient, 'getCurrentSubscription').mockResolvedValue(subscription);
  refused = new Set(subscription ? [] : servers.filter((s) => s.is_premium).map((s) => s.id));
  const email = `user${++accounts}@tavrisol.app`;
  useAppStore.setState({ user: { username: 'u', email, sub_token: '' } });
  useAppStore.getState().setServers(servers);
  return { email, ...render(<ServersPage />) };
}

const latencyOf = (container: HTMLElement, name: string) => {
  const item = within(container).getByText(name).closest('.server-row')!;
  return item.querySelector('.server-latency')!;
};
const names = (container: HTMLElement) =>
  [...container.querySelectorAll('.server-name')].map((el) => el.firstChild?.textContent);

beforeEach(() => {
  useAppStore.setState(initial, true);
  localStorage.clear();
  shell.answers = {};
  shell.pings = [];
  shell.most = 0;
  configAsks = [];
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(accountClient, 'getVPNConfig').mockImplementation(async (id) => {
    configAsks.push(id);
    if (id === 404) throw new Error('not found');
    if (refused.has(id)) throw new Error('Сервер доступен только с активной подпиской');
    return { config_json: { outbounds: [{ protocol: 'vless', settings: { vnext: [{ address: host(id), port: 18443 }] } }] } };
  });
});
afterEach(cleanup);

describe('latency in the server list', () => {
  it('a dash while measuring, then the ms, "—" for a failure; configurations asked once and kept; a minute without asking again; refresh asks', async () => {
    let answerAms!: (ms: number) => void;
    shell.answers[host(1)] = () => new Promise<number>((resolve) => (answerAms = resolve));
    shell.answers[host(2)] = 37;
    shell.answers[host(4)] = new Error('Timeout');
    const { container, email, unmount } = open([AMS, FRA, HEL]);

    await waitFor(() => expect(latencyOf(container, 'Frankfurt').textContent).toBe('37 мс'));
    expect(latencyOf(container, 'Helsinki').textContent).toBe('—Сервер не ответил');
    const ams = latencyOf(container, 'Amsterdam #1');
    expect([ams.className, ams.textContent]).toEqual(['server-latency measuring', '-Измерение задержки']);
    await act(async () => answerAms(120));
    expect(ams.textContent).toBe('120 мс');
    expect(shell.pings.sort()).toEqual(['10.0.0.1:18443', '10.0.0.2:18443', '10.0.0.4:18443']);
    expect(readSavedConfig(email, 2)).toMatchObject({ outbounds: [{ settings: { vnext: [{ address: host(2) }] } }] });

    // The list opens again within the minute: the kept values, no ping.
    unmount();
    const again = render(<ServersPage />);
    await act(async () => {});
    expect(latencyOf(again.container, 'Frankfurt').textContent).toBe('37 мс');
    expect(shell.pings.length).toBe(3);

    shell.answers[host(4)] = 61;
    shell.answers[host(1)] = 90;
    fireEvent.click(again.getByRole('button', { name: 'Обновить задержку' }));
    await waitFor(() => expect(latencyOf(again.container, 'Helsinki').textContent).toBe('61 мс'));
    expect(shell.pings.length).toBe(6);
    // The configuration came from the service once per server.
    expect(configAsks.sort()).toEqual([1, 2, 4]);
  });

  it('at most four pings at a time over a list of 12; a server whose configuration cannot be had reads "—"', async () => {
    const gates: Array<() => void> = [];
    for (let id = 10; id < 22; id++) {
      shell.answers[host(id)] = () => new Promise<number>((resolve) => gates.push(() => resolve(id)));
    }
    const servers = Array.from({ length: 12 }, (_, i) => row(10 + i, `S${10 + i}`));
    const { container } = open([...servers, row(404, 'Broken')]);
    for (let round = 0; round < 12 && container.querySelector('.measuring'); round++) {
      await waitFor(() => expect(gates.length).toBeGreaterThan(0));
      await act(async () => gates.splice(0).forEach((end) => end()));
    }
    await waitFor(() => expect(container.querySelectorAll('.measuring').length).toBe(0));
    expect(shell.most).toBe(4);
    expect(latencyOf(container, 'S21').textContent).toBe('21 мс');
    expect(latencyOf(container, 'Broken').textContent).toBe('—Сервер не ответил');
  });
});

describe('premium, full, and "Быстрый выбор"', () => {
  it.each<[string, Subscription | null, string, boolean]>([
    // [case, subscription, quick choice's pick, premium rows locked]
    ['without a subscription', null, 'Amsterdam #1 · 30 мс', true],
    ['with a subscription', SUBSCRIPTION, 'Almaty · 12 мс', false],
  ])('%s', async (_case, subscription, pick, locked) => {
    Object.assign(shell.answers, { [host(1)]: 30, [host(2)]: 45, [host(4)]: new Error('Timeout'), [host(5)]: 5, [host(8)]: 12 });
    const { container, getByRole, queryByRole } = open([AMS, FRA, HEL, PAR, ALM], subscription);
    const quick = getByRole('button', { name: /Быстрый выбор/ });
    await waitFor(() => expect(container.querySelector('.quick-choice-note')?.textContent).toBe(pick));
    await waitFor(() => expect(container.querySelectorAll('.measuring').length).toBe(0));
    expect(quick.getAttribute('aria-describedby')).toBe('quick-choice-note');
    // The full server is marked (and, though fastest, not the pick).
    expect(within(container).getByText('Paris').querySelector('.server-full')?.textContent).toBe('Заполнен');
    expect(container.querySelectorAll('.server-latency.locked').length).toBe(locked ? 2 : 0);
    // A locked server's configuration is not asked for (the service refuses it) once the subscription is known.
    if (locked) {
      configAsks = [];
      shell.pings = [];
      fireEvent.click(getByRole('button', { name: 'Обновить задержку' }));
      await waitFor(() => expect(container.querySelectorAll('.measuring').length).toBe(0));
      expect(configAsks).toEqual([]);
      expect(shell.pings.sort()).toEqual(['10.0.0.1:18443', '10.0.0.2:18443', '10.0.0.4:18443']);
    }

    fireEvent.click(within(container).getByText('Almaty').closest('button')!);
    if (locked) {
      expect(getByRole('alert').textContent).toBe('Сервер «Almaty» доступен только с подпиской.Оформить подписку');
      expect(useAppStore.getState().selectedServer).toBeNull();
      fireEvent.click(getByRole('button', { name: 'Оформить подписку' }));
      expect(useAppStore.getState().currentPage).toBe('subscription');
    } else {
      expect(queryByRole('alert')).toBeNull();
      expect(useAppStore.getState().selectedServer?.name).toBe('Almaty');
    }

    useAppStore.setState({ selectedServer: null, currentPage: 'servers' });
    fireEvent.click(quick);
    expect(useAppStore.getState().selectedServer?.name).toBe(pick.split(' · ')[0]);
    expect(useAppStore.getState().currentPage).toBe('home');
  });

  it('nothing answered: the quick choice is off and says why', async () => {
    shell.answers[host(1)] = new Error('Timeout');
    const { container, getByRole } = open([AMS, PAR]);
    await waitFor(() => expect(container.querySelectorAll('.measuring').length).toBe(0));
    expect((getByRole('button', { name: /Быстрый выбор/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(container.querySelector('.quick-choice-note')?.textContent).toBe('Нет доступного сервера, который ответил бы');
  });
});

describe('search, order and stars', () => {
  it('a star puts the server first and stays with the account; another account has its own', async () => {
    Object.assign(shell.answers, { [host(1)]: 80, [host(2)]: 20, [host(4)]: 50 });
    const first = open([AMS, FRA, HEL]);
    expect(names(first.container)).toEqual(['Amsterdam #1', 'Frankfurt', 'Helsinki']);
    const star = first.getByRole('button', { name: 'В избранное: Helsinki' });
    fireEvent.click(star);
    expect(star.getAttribute('aria-pressed')).toBe('true');
    expect(star.getAttribute('aria-label')).toBe('Убрать из избранного: Helsinki');
    expect(names(first.container)).toEqual(['Helsinki', 'Amsterdam #1', 'Frankfurt']);
    expect(JSON.parse(localStorage.getItem(favouritesKey(first.email))!)).toEqual(['4']);

    // By latency: the star first, then the fastest; the choice is kept.
    await waitFor(() => expect(first.container.querySelectorAll('.measuring').length).toBe(0));
    fireEvent.change(first.getByRole('combobox', { name: 'Сортировка' }), { target: { value: 'latency' } });
    expect(names(first.container)).toEqual(['Helsinki', 'Frankfurt', 'Amsterdam #1']);
    expect(localStorage.getItem(SORT_KEY)).toBe('latency');
    fireEvent.change(first.getByRole('searchbox', { name: 'Поиск серверов' }), { target: { value: 'германия' } });
    expect(names(first.container)).toEqual(['Frankfurt']);
    fireEvent.change(first.getByRole('searchbox', { name: 'Поиск серверов' }), { target: { value: 'Токио' } });
    expect(first.container.querySelector('.server-list')?.textContent).toBe('Ничего не найдено');
    cleanup();

    const other = open([AMS, FRA, HEL]);
    await act(async () => {});
    expect(other.container.querySelectorAll('.server-star.starred').length).toBe(0);
    cleanup();

    // The first account again (as after a restart): its star is back.
    useAppStore.setState({ user: { username: 'u', email: first.email, sub_token: '' } });
    const back = render(<ServersPage />);
    await act(async () => {});
    expect(back.container.querySelectorAll('.server-star.starred').length).toBe(1);
    expect(names(back.container)[0]).toBe('Helsinki');
  });
});
