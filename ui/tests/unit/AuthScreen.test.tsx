import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { AuthScreen } from '../../src/screens/AuthScreen';
import { SERVICE_UNREACHABLE, accountClient } from '../../src/api';
import { useAppStore } from '../../src/store';

const initial = useAppStore.getState();

beforeEach(() => {
  useAppStore.setState(initial, true);
  accountClient.clearToken();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

async function submitWith(fetchImpl: () => Promise<Response>) {
  vi.stubGlobal('fetch', vi.fn(fetchImpl));
  const { container } = render(<AuthScreen />);
  const input = (sel: string) => container.querySelector(sel) as HTMLInputElement;
  fireEvent.change(input('input[type="email"]'), { target: { value: 'a@b.c' } });
  fireEvent.change(input('input[type="password"]'), { target: { value: 'secret1' } });
  await act(async () => {
    fireEvent.submit(container.querySelector('form')!);
  });
  return container;
}

describe('AuthScreen failures', () => {
  it.each<[string, () => Promise<Response>, string]>([
    // A request that cannot be sent shows one sentence, whatever the browser threw.
    ['a failure without message text', async () => Promise.reject(new Error('')), SERVICE_UNREACHABLE],
    ['a thrown non-error', async () => Promise.reject({}), SERVICE_UNREACHABLE],
    ['the browser network error', async () => Promise.reject(new TypeError('Failed to fetch')), SERVICE_UNREACHABLE],
    ['the service detail shows', async () => new Response(JSON.stringify({ detail: 'Неверный email или пароль' }), { status: 401 }), 'Неверный email или пароль'],
  ])('%s', async (_name, impl, message) => {
    const container = await submitWith(impl);
    expect(container.querySelector('.error-text')?.textContent).toBe(message);
    const button = container.querySelector('button[type="submit"]') as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe('Войти');
    expect(useAppStore.getState().user).toBeNull();
  });

  it('success stores the user and servers and opens home', async () => {
    useAppStore.setState({ currentPage: 'settings' });
    const answers: Record<string, unknown> = {
      '/auth/login': { access_token: 't-1' },
      '/auth/me': { username: 'ann', email: 'a@b.c', sub_token: 's' },
      '/servers/': [{ id: 1, name: 'A' }],
    };
    await submitWith(async (url?: unknown) => {
      const path = new URL(String(url)).pathname.replace('/api/v1', '');
      return new Response(JSON.stringify(answers[path]), { status: 200 });
    });
    const s = useAppStore.getState();
    expect(s.user?.username).toBe('ann');
    expect(s.servers).toHaveLength(1);
    expect(s.currentPage).toBe('home');
    expect(localStorage.getItem('vpn_token')).toBe('t-1');
  });
});
