import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

export default defineConfig({
  plugins: [react()],
  resolve: {
    // The generated-UI icons load from one chunk, not one script file per icon.
    alias: [{ find: /^lucide-react\/dynamicIconImports\.mjs$/, replacement: fileURLToPath(new URL("src/coach/genui/iconImports.ts", import.meta.url)) }],
  },
  build: {
    outDir: "dist",
    manifest: true,
    // Images stay files: the page's policy admits no data: images.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: { input: "src/main.tsx" },
  },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "unit", include: ["tests/unit/**/*.test.{ts,tsx}"], environment: "jsdom", setupFiles: ["tests/support/texts.ts"] },
      },
      {
        extends: true,
        test: {
          name: "e2e",
          include: ["tests/e2e/**/*.test.ts"],
          environment: "node",
          testTimeout: 60000,
          hookTimeout: 60000,
          fileParallelism: false,
          // A poll bounds a hang; it does not pace the test. On a loaded machine a page can take seconds to
          // make its first request or draw an answer, far past expect.poll's own 1 s.
          expect: { poll: { timeout: 20000 } },
        },
      },
      {
        extends: true,
        test: { name: "figures", include: ["bench/**/*.figures.ts"], environment: "node", testTimeout: 120000, hookTimeout: 60000 },
      },
    ],
  },
});
