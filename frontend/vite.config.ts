import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    // "/assets/" holds the logo; the build's own files go to a folder of their own.
    assetsDir: "static",
    outDir: "dist",
    emptyOutDir: true,
    // Vite's module-preload polyfill would be an inline script; the web view has native support.
    modulePreload: { polyfill: false },
  },
  ssr: {
    noExternal: ["sonner"],
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/support/setup.ts"],
    restoreMocks: true,
  },
});
