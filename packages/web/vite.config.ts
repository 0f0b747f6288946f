import { defineConfig } from "vite";

// The program serves dist/ at the site root and hands index.html to every unknown path, so
// asset URLs are absolute from "/".
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // One chunk and no preload links: the loader for them would be dead weight.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    proxy: { "/api": process.env.TAVRIN_URL ?? "http://127.0.0.1:3210" },
  },
});
