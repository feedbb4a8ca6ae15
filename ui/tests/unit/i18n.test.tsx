// The message catalogue: both languages hold the same texts with the same parameters, every
// text of the sources goes through it, and the choice of language (stored, else the
// system's) switches the screens at once and is kept.
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { LANGUAGE_KEY, countOf, detectLanguage, translate, useLanguage, type MessageKey } from '../../src/i18n';
import { en } from '../../src/i18n/en';
import { ru } from '../../src/i18n/ru';
import { SettingsPage } from '../../src/screens/SettingsPage';
import { HomePage } from '../../src/screens/HomePage';
import { useAppStore } from '../../src/store';
import { engineReason, proxyReason } from '../../src/store/reasons';
import { formatExpiry, pricePeriod } from '../../src/format';

const KEYS = Object.keys(ru) as MessageKey[];
const params = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('the catalogue', () => {
  it('holds a non-empty English text with the same parameters for every Russian one', () => {
    const wrong = KEYS.filter((k) => !en[k] || !ru[k] || params(en[k]).join() !== params(ru[k]).join());
    expect(wrong).toEqual([]);
    expect(Object.keys(en).sort()).toEqual([...KEYS].sort());
  });

  it('gives counted words three Russian forms and two English ones', () => {
    for (const key of KEYS.filter((k) => k.startsWith('plural.'))) {
      expect(ru[key].split('|'), key).toHaveLength(3);
      expect(en[key].split('|'), key).toHaveLength(2);
    }
  });

  // Every Russian text in the sources lives in the catalogue (comments aside). The search's
  // Russian country names are what a typed query is matched against, never shown.
  it('has no Cyrillic text left in the sources outside it', () => {
    const src = path.resolve(__dirname, '../../src');
    const notTexts = [path.join(src, 'serverList.ts')];
    const files = (dir: string): string[] =>
      fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
        const full = path.join(dir, e.name);
        if (e.isDirectory()) return full.endsWith(`${path.sep}i18n`) ? [] : files(full);
        return /\.tsx?$/.test(e.name) && !notTexts.includes(full) ? [full] : [];
      });
    const found = files(src).flatMap((file) =>
      fs
        .readFileSync(file, 'utf8')
        .replace(/\/\*[\s\S]*?\*\//g, '')
        .split('\n')
        .filter((line) => /[\u0400-\u04FF]/.test(line.replace(/\/\/.*$/, '')))
        .map((line) => `${path.relative(src, file)}: ${line.trim()}`),
    );
    expect(found).toEqual([]);
  });

  it.each<[string, string, MessageKey, Record<string, string | number> | undefined, string]>([
    ['ru', 'a parameter', 'reason.engine', { text: 'XRay exited with code 1' }, 'Ошибка движка: XRay exited with code 1'],
    ['en', 'a parameter', 'reason.engine', { text: 'XRay exited with code 1' }, 'Engine error: XRay exited with code 1'],
    ['en', 'a parameter not given stays as written', 'home.modeNote', {}, 'Not all traffic could be protected: {note}'],
    ['en', 'several parameters', 'sub.confirmChange', { current: 'A', left: '3 days', next: 'B' },
      'The “A” plan runs for 3 days more. The “B” plan will replace it and the remaining days will be lost. Continue?'],
  ])('%s, %s', (language, _name, key, values, text) => {
    expect(translate(language as 'ru' | 'en', key, values)).toBe(text);
  });

  it.each([
    [1, 'ru', '1 устройство'], [3, 'ru', '3 устройства'], [11, 'ru', '11 устройств'], [21, 'ru', '21 устройство'],
    [1, 'en', '1 device'], [0, 'en', '0 devices'], [21, 'en', '21 devices'],
  ] as const)('countOf(%d) in %s = %s', (n, language, text) => {
    expect(countOf(n, 'plural.devices', language)).toBe(text);
  });
});

describe('the language chosen', () => {
  const initial = useAppStore.getState();
  let system = 'ru-RU';
  beforeEach(() => {
    localStorage.clear();
    vi.spyOn(navigator, 'language', 'get').mockImplementation(() => system);
    useAppStore.setState(initial, true);
  });
  afterEach(() => {
    cleanup();
    act(() => useLanguage.setState({ language: 'ru' }));
    system = 'ru-RU';
  });

  it.each([
    // [stored, system language, chosen]
    [null, 'ru-RU', 'ru'],
    [null, 'en-US', 'en'],
    [null, 'en', 'en'],
    // Russian stays the default for every other system language.
    [null, 'de-DE', 'ru'],
    [null, 'uk-UA', 'ru'],
    [null, '', 'ru'],
    ['en', 'ru-RU', 'en'],
    ['ru', 'en-US', 'ru'],
    ['fr', 'en-GB', 'en'],
  ])('stored %s, system %s: %s', (stored, lang, chosen) => {
    if (stored !== null) localStorage.setItem(LANGUAGE_KEY, stored);
    system = lang;
    expect(detectLanguage()).toBe(chosen);
  });

  it('switches the screens at once from Settings, keeps the choice, and marks the page', () => {
    render(<SettingsPage />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Настройки');
    const group = screen.getByRole('group', { name: 'Язык' });
    expect(group.querySelector('[aria-pressed="true"]')?.textContent).toBe('Русский');

    fireEvent.click(screen.getByRole('button', { name: 'English' }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Settings');
    expect(screen.getByRole('switch', { name: 'Kill Switch' })).toBeTruthy();
    expect(screen.getByRole('switch', { name: 'System proxy' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'English' }).getAttribute('aria-pressed')).toBe('true');
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe('en');
    expect(document.documentElement.lang).toBe('en');

    fireEvent.click(screen.getByRole('button', { name: 'Русский' }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Настройки');
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe('ru');
  });

  it('gives the core\'s failures and the dates in English through the catalogue', () => {
    act(() => useLanguage.getState().setLanguage('en'));
    expect(engineReason('XRay exited with code 23')).toEqual({ kind: 'engine', text: 'Engine error: XRay exited with code 23' });
    expect(engineReason('XRay not found at "/usr/bin/xray"')).toMatchObject({
      kind: 'engine-missing',
      text: expect.stringMatching(/^The Xray engine is not installed\. /),
      detail: 'XRay not found at "/usr/bin/xray"',
    });
    expect(proxyReason('gsettings failed')).toEqual({ kind: 'other', text: 'Could not switch the system proxy on: gsettings failed' });
    expect(formatExpiry('2026-12-15T12:00:00.000Z')).toBe('15 December 2026');
    expect([pricePeriod(30), pricePeriod(365), pricePeriod(3)]).toEqual(['/mo', '/yr', '/3 days']);

    useAppStore.setState({ status: 'error', errorCause: 'connect', reason: engineReason('XRay exited with code 23') });
    render(<HomePage />);
    expect(document.querySelector('.failure-reason')?.textContent).toBe('Engine error: XRay exited with code 23');
    expect(screen.getByRole('alert').textContent).toBe('Could not connect');
    expect(document.querySelector('.connect-label')?.textContent).toBe('Error');
  });
});
