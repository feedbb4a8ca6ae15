// "Российские сайты напрямую": disabled with its reason when the engine's geoip.dat has no
// "ru" entry (or the core cannot say), usable otherwise, and sent with the connect when on.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { RU_DIRECT_UNAVAILABLE, SettingsPage } from '../../src/screens/SettingsPage';
import { useAppStore } from '../../src/store';
import { translate } from '../../src/i18n';
import { PREFERENCES } from '../../src/preferences';
import { CONFIG_JSON, SERVER, fakeShell, storeWith } from './fakeCore';

const initial = useAppStore.getState();

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  useAppStore.setState(initial, true);
});
afterEach(cleanup);

const toggle = () => screen.getByRole('switch', { name: translate('ru', PREFERENCES.ruDirect.label) });

describe('"Российские сайты напрямую"', () => {
  it.each([
    ['geoip.dat with "ru"', () => ({ ru_geoip: true, ru_geosite: false }), false],
    ['geoip.dat without "ru"', () => ({ ru_geoip: false, ru_geosite: true }), true],
    ['a core without engine_info', () => { throw new Error('Unknown command: no command named "engine_info" exists'); }, true],
  ])('%s', async (_name, engineInfo, unavailable) => {
    localStorage.setItem(PREFERENCES.ruDirect.key, 'true');
    useAppStore.setState({ core: fakeShell({ engine_info: engineInfo }).core });
    render(<SettingsPage />);
    await vi.waitFor(() => expect(toggle().getAttribute('aria-busy')).toBeNull());
    expect(toggle().hasAttribute('disabled')).toBe(unavailable);
    expect(screen.queryByText(RU_DIRECT_UNAVAILABLE) !== null).toBe(unavailable);
    expect(toggle().getAttribute('aria-checked')).toBe(String(!unavailable));
  });

  it('is off by default, and a flip on goes with the next connect', async () => {
    const { core, log, invoke } = fakeShell({ engine_info: () => ({ ru_geoip: true, ru_geosite: true }) });
    useAppStore.setState({ core });
    render(<SettingsPage />);
    await vi.waitFor(() => expect(toggle().hasAttribute('disabled')).toBe(false));
    expect(toggle().getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle());
    expect(localStorage.getItem(PREFERENCES.ruDirect.key)).toBe('true');

    const store = storeWith(core, log);
    store.setState({ selectedServer: SERVER });
    await store.getState().connect();
    const connect = invoke.mock.calls.find(([cmd]) => cmd === 'vpn_connect');
    expect(connect?.[1]).toEqual({
      configJson: JSON.stringify(CONFIG_JSON), systemProxy: true, killSwitch: false, ruDirect: true,
    });
  });
});
