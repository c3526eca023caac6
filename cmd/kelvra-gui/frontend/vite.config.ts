/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';

// outDir stays overridable: the CMake build passes --outDir and --emptyOutDir.
export default defineConfig({
  plugins: [tailwindcss(), svelte()],
  build: {
    target: 'es2020',
    // The page is embedded into the binary: one script, one style sheet, no preload helper.
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: true,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
