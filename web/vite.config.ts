import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const nodeModules = fileURLToPath(new URL('./node_modules/', import.meta.url));

// The world map is served by the app as "/world-110m.json"; it is taken from the world-atlas
// package at build time instead of keeping a copy in the tree.
function worldMap(): Plugin {
  const source = () => readFileSync(`${nodeModules}world-atlas/countries-110m.json`);
  return {
    name: 'corvane-world-map',
    configureServer(server) {
      server.middlewares.use('/world-110m.json', (_req, res) => {
        res.setHeader('Content-Type', 'application/json');
        res.end(source());
      });
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'world-110m.json', source: source() });
    },
  };
}

export default defineConfig({
  plugins: [worldMap()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  resolve: {
    alias: [
      { find: /^react$/, replacement: 'preact/compat' },
      { find: /^react-dom$/, replacement: 'preact/compat' },
      { find: '@fontsource', replacement: `${nodeModules}@fontsource` },
    ],
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts are inlined into the one stylesheet so the app embeds exactly one script, one
    // stylesheet, the page and the map.
    assetsInlineLimit: 1024 * 1024,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'happy-dom',
    // Tests never leave the page or touch the network.
    environmentOptions: {
      happyDOM: {
        settings: {
          navigation: {
            disableMainFrameNavigation: true,
            disableChildFrameNavigation: true,
            disableChildPageNavigation: true,
          },
        },
      },
    },
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
