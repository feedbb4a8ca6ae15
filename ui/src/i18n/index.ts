// The interface's one message catalogue: every text a screen shows is a key here, with its
// Russian text (the default, ru.ts) and its English one (en.ts, which must hold every key).
// The language is the user's choice in Settings, kept in local storage; without one, the
// system's language picks English when it is English and Russian otherwise.
import { create } from 'zustand';
import { en } from './en';
import { ru, type MessageKey } from './ru';

export type { MessageKey } from './ru';

export type Language = 'ru' | 'en';
export const LANGUAGES: readonly Language[] = ['ru', 'en'];
/** Where the choice is kept. */
export const LANGUAGE_KEY = 'vpn_language';

const CATALOGUES: Record<Language, Record<MessageKey, string>> = { ru, en };
/** The locale each language formats dates and numbers in. */
export const LOCALES: Record<Language, string> = { ru: 'ru-RU', en: 'en-GB' };

function storage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

function isLanguage(value: unknown): value is Language {
  return value === 'ru' || value === 'en';
}

/** The stored choice; else English for an English system language; else Russian. */
export function detectLanguage(): Language {
  let stored: string | null = null;
  try {
    stored = storage()?.getItem(LANGUAGE_KEY) ?? null;
  } catch {
    // Storage refused: the system's language decides.
  }
  if (isLanguage(stored)) return stored;
  const system = typeof navigator !== 'undefined' ? navigator.language ?? '' : '';
  return /^en\b/i.test(system) ? 'en' : 'ru';
}

interface LanguageState {
  language: Language;
  setLanguage: (language: Language) => void;
}

/** The page's own language attribute follows, for screen readers and hyphenation. */
function markDocument(language: Language): void {
  if (typeof document !== 'undefined') document.documentElement.lang = language;
}

/** The language shown now; a change redraws every screen that reads texts through `useT`. */
export const useLanguage = create<LanguageState>()((set) => {
  const language = detectLanguage();
  markDocument(language);
  return {
    language,
    setLanguage: (chosen) => {
      try {
        storage()?.setItem(LANGUAGE_KEY, chosen);
      } catch {
        // Not kept: the choice holds until the page is loaded again.
      }
      markDocument(chosen);
      set({ language: chosen });
    },
  };
});

export type Params = Record<string, string | number>;

/** The text of `key` in `language`, with each "{name}" replaced by its parameter. */
export function translate(language: Language, key: MessageKey, params?: Params): string {
  const text = CATALOGUES[language][key] ?? ru[key];
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

/** The text of `key` in the language shown now (for code outside the screens). */
export function t(key: MessageKey, params?: Params): string {
  return translate(useLanguage.getState().language, key, params);
}

/** The translating function of the language shown now; the screen redraws when it changes. */
export function useT(): (key: MessageKey, params?: Params) => string {
  const language = useLanguage((s) => s.language);
  return (key, params) => translate(language, key, params);
}

/**
 * A count with its word in the right form: the message holds the forms separated by "|"
 * (Russian: one, few, many; English: one, other), e.g. "5 устройств", "5 devices".
 */
export function countOf(n: number, key: MessageKey, language: Language = useLanguage.getState().language): string {
  const forms = translate(language, key).split('|');
  const rule = new Intl.PluralRules(LOCALES[language]).select(n);
  const index = language === 'ru' ? (rule === 'one' ? 0 : rule === 'few' ? 1 : 2) : rule === 'one' ? 0 : 1;
  return `${n} ${forms[Math.min(index, forms.length - 1)]}`;
}
