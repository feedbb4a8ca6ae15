/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { buildSettings } from './scripts/build-settings.mjs';

const settings = buildSettings(process.env);

export default defineConfig({
  plugins: [react()],
  define: {
    __TAVRISOL_API_BASE_URL__: JSON.stringify(settings.apiBaseUrl),
    __TAVRISOL_ROUTER_SERVERS__: JSON.stringify(settings.routerServers),
    __TAVRISOL_APP_VERSION__: JSON.stringify(settings.appVersion),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    // The native build embeds exactly the page, one script, one style sheet and
    // the logo: fonts and flag images are inlined, the logo stays a file.
    assetsInlineLimit: (file: string) => {
      if (file.endsWith('.woff2') || file.endsWith('.woff') || file.endsWith('.svg')) return true;
      if (file.endsWith('.png')) return false;
      return undefined;
    },
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['tests/unit/setup.ts'],
    include: ['tests/unit/**/*.test.{ts,tsx}', 'tests/screens/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
