import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The cloud addresses are the core's build settings: the program's build hands over the values
// it configured (STUDIO_CLOUD_ADDRESSES), a frontend built on its own takes their defaults.
const cloudAddressesFile =
  process.env.STUDIO_CLOUD_ADDRESSES || fileURLToPath(new URL("../cmake/cloud_addresses.json", import.meta.url));
const cloudAddresses = JSON.parse(readFileSync(cloudAddressesFile, "utf8"));
// The core's setup percent tables, which the core compiles in from the same file.
const setupPercents = JSON.parse(
  readFileSync(fileURLToPath(new URL("../src/services/setup/setup_percents.json", import.meta.url)), "utf8"),
);

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __STUDIO_CLOUD_ADDRESSES__: JSON.stringify(cloudAddresses),
    __STUDIO_SETUP_PERCENTS__: JSON.stringify(setupPercents),
  },
  build: {
    // "/assets/" holds the logo; the build's own files go to a folder of their own.
    assetsDir: "static",
    outDir: "dist",
    emptyOutDir: true,
    // No preload links at all: the web view answers a preload as a classic script and fetches
    // the module again, warning that the preload went unused; a page's chunks come from the
    // program's own origin, so loading them as their imports are met costs next to nothing.
    modulePreload: false,
  },
  ssr: {
    noExternal: ["sonner"],
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/support/setup.ts"],
    restoreMocks: true,
    // A loaded two-core machine renders the bigger pages slowly; a test still fails on what it awaits.
    testTimeout: 30000,
  },
});
