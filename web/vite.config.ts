import { fileURLToPath } from "node:url";
import { searchForWorkspaceRoot } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const here = fileURLToPath(new URL(".", import.meta.url));

// Debian's Node 20 has no Map.groupBy, which the test runner's reporter calls when it prints a failure: without it a
// failing test shows up as a crash of the reporter instead of its own message.
if (typeof (Map as { groupBy?: unknown }).groupBy !== "function") {
  Object.defineProperty(Map, "groupBy", {
    configurable: true,
    writable: true,
    value<T, K>(items: Iterable<T>, key: (item: T, index: number) => K): Map<K, T[]> {
      const groups = new Map<K, T[]>();
      let index = 0;
      for (const item of items) {
        const k = key(item, index++);
        const group = groups.get(k);
        if (group) group.push(item);
        else groups.set(k, [item]);
      }
      return groups;
    },
  });
}

// The build output is embedded into the program whole, so names stay short and stable per content.
export default defineConfig({
  plugins: [react()],
  base: "/",
  // The mock reads the install seed from the program's source; a test in a browser-like environment loads it as a page
  // would, through the server's file check.
  server: { fs: { allow: [searchForWorkspaceRoot(here), fileURLToPath(new URL("../src/core", import.meta.url))] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/main-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // The files share one module graph per worker instead of each loading it again: the suite's CPU time went from
    // 34 to 10 s on two cores. A file that stubs a global unstubs it when it ends.
    isolate: false,
  },
});
