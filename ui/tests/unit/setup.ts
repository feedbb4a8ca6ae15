// The unit tests run as on a Russian system (as the browser tests do, with the locale
// ru-RU): jsdom itself says "en-US", which would pick the English catalogue.
Object.defineProperty(window.navigator, 'language', { value: 'ru-RU', configurable: true });
