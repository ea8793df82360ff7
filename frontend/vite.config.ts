/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The built page is embedded into the program from ../dist; the shell serves
// it from its own origin, so every asset path is absolute from the root.
export default defineConfig({
  base: '/',
  // Automatic JSX runtime straight through esbuild: no Babel pass is needed
  // for a production bundle.
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // The program serves every file as is; a report of gzip sizes only
    // slows the build down.
    reportCompressedSize: false,
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'happy-dom',
    // Files run in fresh VM contexts of reused workers: the page's environment
    // is not set up again in a new worker for every file (a third of the time).
    pool: 'vmThreads',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/testing/setup.ts'],
  },
});
