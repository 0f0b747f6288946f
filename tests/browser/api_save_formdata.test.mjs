// A real browser saves an item the way a page-capture page does: a page served by the program
// posts a FormData with a Blob file and JSON metadata to /api/save with the token it got from
// /api/register, and the item and its sidecar arrive in the inbox.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const BINARY = resolve(process.env.TAVRIN_BIN ?? join(REPO, "build", "asan", "tavrin"));
const TOKEN = "0123456789abcdef".repeat(4);

function freePort() {
  return new Promise((ok, fail) => {
    const srv = net.createServer();
    srv.on("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

// The program, placed (hard-linked) in a tree whose packages/web/dist holds our page, so the
// server serves it as its dashboard.
async function startTavrin(tree) {
  const dist = join(tree, "packages", "web", "dist");
  mkdirSync(dist, { recursive: true });
  writeFileSync(join(dist, "index.html"), "<!doctype html><title>capture</title><p>capture page</p>");
  mkdirSync(join(tree, "bin"));
  const exe = join(tree, "bin", "tavrin");
  try {
    linkSync(BINARY, exe);
  } catch {
    copyFileSync(BINARY, exe);
  }
  const home = join(tree, "home");
  const port = await freePort();
  const root = join(home, "Tavrin");
  mkdirSync(join(home, ".tavrin"), { recursive: true });
  writeFileSync(
    join(home, ".tavrin", "config.json"),
    JSON.stringify({ rootPath: root, port, token: TOKEN, ollamaUrl: "http://127.0.0.1:9",
      ollamaTextModel: "", ollamaVisionModel: "", ollamaEmbeddingModel: "", autostart: false }),
  );
  const env = { ...process.env, HOME: home, TAVRIN_LOG: "info" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(exe, ["--headless"], { env, stdio: ["ignore", "pipe", "inherit"] });
  let log = "";
  await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error("no listening line:\n" + log)), 30000);
    proc.stdout.on("data", (d) => {
      log += d.toString();
      if (log.includes("Server listening on")) {
        clearTimeout(timer);
        ok();
      }
    });
    proc.on("exit", (code) => fail(new Error(`exited ${code}:\n${log}`)));
  });
  return { proc, port, root };
}

test("a FormData with a Blob file and metadata arrives in the inbox", async () => {
  const tree = mkdtempSync(join(tmpdir(), "tavrin-browser-save-"));
  const profile = mkdtempSync(join(tmpdir(), "tavrin-chromium-"));
  const app = await startTavrin(tree);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await context.newPage();
    await page.goto(`http://localhost:${app.port}/capture`);
    assert.match(await page.textContent("p"), /capture page/);
    // The item's bytes: a small AVIF-named blob, read from the inbox at once below, before the
    // watcher takes it in (it waits for a file to settle).
    const answer = await page.evaluate(async () => {
      const { token } = await (await fetch("/api/register")).json();
      const form = new FormData();
      const bytes = new Uint8Array(4096).map((_, i) => i % 251);
      form.append("file", new Blob([bytes], { type: "image/avif" }), "Captured Picture.AVIF");
      form.append("metadata", JSON.stringify({
        pageUrl: location.href, pageTitle: document.title, fileSize: bytes.length, extra: "dropped",
      }));
      const res = await fetch("/api/save", { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: form });
      return { status: res.status, body: await res.json() };
    });
    assert.equal(answer.status, 200);
    assert.equal(answer.body.success, true);
    const item = join(app.root, "inbox", `${answer.body.id}.avif`);
    const bytes = readFileSync(item);
    assert.equal(bytes.length, 4096);
    assert.equal(bytes[250], 250);
    assert.equal(bytes[251], 0);
    const sidecar = readFileSync(`${item}.meta.json`, "utf8");
    assert.deepEqual(JSON.parse(sidecar), {
      fileSize: 4096, pageTitle: "capture", pageUrl: `http://localhost:${app.port}/capture`,
    });
    assert.ok(sidecar.startsWith('{\n  "fileSize": 4096,\n  "pageTitle"'));
    // Without the token the same post is refused and nothing more is written.
    const refused = await page.evaluate(async () => {
      const form = new FormData();
      form.append("file", new Blob(["x"]), "a.avif");
      return (await fetch("/api/save", { method: "POST", body: form })).status;
    });
    assert.equal(refused, 401);
  } finally {
    await context.close();
    app.proc.kill("SIGTERM");
    rmSync(profile, { recursive: true, force: true });
    rmSync(tree, { recursive: true, force: true });
  }
});
