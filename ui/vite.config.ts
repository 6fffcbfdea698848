/// <reference types="vitest" />
import { defineConfig } from "vite";
import { notices } from "./notices.mjs";

// The page runs under a content security policy that admits only the inline theme script (by hash)
// and script files of the asset table, so the build must not add inline scripts of its own.
export default defineConfig({
  base: "/",
  // React's automatic runtime straight from esbuild; no framework plugin is needed.
  esbuild: { jsx: "automatic" },
  plugins: [notices()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    // Fonts and images stay files: the table serves them, and data: URLs would hide them from it.
    assetsInlineLimit: 0,
    // The polyfill would be an extra script; WebKitGTK knows modulepreload.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      onwarn(warning, warn) {
        // Libraries marked "use client" for server rendering; meaningless in a page bundle.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}", "notices.test.mjs", "lint.test.mjs"],
    restoreMocks: true,
    // A test's limit is there to catch a hang: beside other builds a test that takes a few hundred
    // milliseconds on a quiet machine may take several seconds.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
