import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { App } from '../../src/App';
import { useAppStore, type PageId } from '../../src/store';

// The screens are stand-ins here: only which one the frame picks matters.
vi.mock('../../src/screens/HomePage', () => ({ HomePage: () => <p data-page="home" /> }));
vi.mock('../../src/screens/ServersPage', () => ({ ServersPage: () => <p data-page="servers" /> }));
vi.mock('../../src/screens/SubscriptionPage', () => ({ SubscriptionPage: () => <p data-page="subscription" /> }));
vi.mock('../../src/screens/SettingsPage', () => ({
  SettingsPage: () => {
    // Stands for a screen that fails while drawing an answer of an unexpected shape.
    if (useAppStore.getState().stats.latency_ms < 0) throw new TypeError('name.toUpperCase is not a function');
    return <p data-page="settings" />;
  },
}));

const initial = useAppStore.getState();
const USER = { username: 'demo', email: 'demo@tavrisol.app', sub_token: 's' };

beforeEach(() => useAppStore.setState(initial, true));
afterEach(cleanup);

function shown(container: HTMLElement) {
  return {
    page: container.querySelector('[data-page]')?.getAttribute('data-page') ?? null,
    active: [...container.querySelectorAll('.sidebar-btn.active')].map((b) => b.getAttribute('title')),
    auth: container.querySelector('.auth-container') !== null,
    titlebar: container.querySelector('.titlebar')?.textContent ?? null,
  };
}

describe('App', () => {
  it('without a user shows the sign-in screen under the title strip, without a sidebar', () => {
    const { container } = render(<App />);
    expect(shown(container)).toEqual({ page: null, active: [], auth: true, titlebar: 'Tavrisol' });
    expect(container.querySelector('.sidebar')).toBeNull();
    expect(container.querySelector('.splash')).toBeNull();
  });

  it.each<[string, string | null, string[]]>([
    ['home', 'home', ['Главная']],
    ['servers', 'servers', ['Серверы']],
    ['subscription', 'subscription', ['Подписка']],
    ['settings', 'settings', ['Настройки']],
    ['elsewhere', 'home', []],
  ])('page "%s" shows %s with %o marked', (page, expected, active) => {
    useAppStore.setState({ user: USER, currentPage: page as PageId });
    const { container } = render(<App />);
    expect(shown(container)).toEqual({ page: expected, active, auth: false, titlebar: 'Tavrisol' });
  });

  it('a navigation click sets the page; signing out swaps in the sign-in screen at once', () => {
    useAppStore.setState({ user: USER, status: 'connected' });
    const { container } = render(<App />);
    act(() => (container.querySelector('.sidebar-btn[title="Подписка"]') as HTMLButtonElement).click());
    expect(useAppStore.getState().currentPage).toBe('subscription');
    expect(shown(container).page).toBe('subscription');
    act(() => useAppStore.getState().setUser(null));
    expect(shown(container).auth).toBe(true);
    expect(useAppStore.getState().status).toBe('connected');
    expect(useAppStore.getState().currentPage).toBe('subscription');
  });
});

describe('a screen that fails while drawing', () => {
  it('shows a message with a way out instead of a blank window; signing out works', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem('vpn_token', 't');
    useAppStore.setState({ user: USER, currentPage: 'settings', stats: { ...useAppStore.getState().stats, latency_ms: -1 } });
    const { container } = render(<App />);
    const alert = container.querySelector('.fatal-error[role="alert"]');
    expect(alert?.textContent).toContain('Не удалось показать экран');
    expect(alert?.textContent).toContain('name.toUpperCase is not a function');
    expect(container.querySelector('.sidebar')).not.toBeNull();
    const signOut = [...container.querySelectorAll('.fatal-error button')].find((b) => b.textContent === 'Выйти');
    act(() => (signOut as HTMLButtonElement).click());
    expect(useAppStore.getState().user).toBeNull();
    expect(localStorage.getItem('vpn_token')).toBeNull();
    expect(container.querySelector('.auth-container')).not.toBeNull();
  });
});
