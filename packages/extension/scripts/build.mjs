// Builds the extension into dist/: the three scripts bundled by esbuild (no runtime dependency
// remains), the pages, styles and manifest copied, and the icons drawn.
import { build } from "esbuild";
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { drawIcon } from "./icon.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(root, "dist");
rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, "icons"), { recursive: true });

await build({
  entryPoints: ["background", "popup", "options"].map((n) => join(root, "src", `${n}.ts`)),
  bundle: true,
  format: "iife",
  // Functions run in web pages are sent as their source text, so names stay as written.
  minify: false,
  target: ["chrome121", "firefox121"],
  outdir: dist,
  logLevel: "warning",
});

cpSync(join(root, "static"), dist, { recursive: true });
const manifest = JSON.parse(readFileSync(join(root, "static", "manifest.json"), "utf8"));
manifest.version = JSON.parse(readFileSync(join(root, "package.json"), "utf8")).version;
writeFileSync(join(dist, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");
for (const size of [16, 32, 48, 128]) writeFileSync(join(dist, "icons", `icon-${size}.png`), drawIcon(size));
