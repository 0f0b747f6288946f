// The settings page in real Chromium with a fake bridge the test controls.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.resolve(here, "../../../ui/settings");
const referencePng = path.join(here, "reference", "settings-connected.png");
const artifacts = process.env.TAVRIN_ARTIFACTS || path.resolve(here, "../../../test-artifacts");

const baseConfig = {
  autostart: true,
  ollamaEmbeddingModel: "",
  ollamaTextModel: "",
  ollamaUrl: "http://localhost:11434",
  ollamaVisionModel: "",
  port: 3210,
  rootPath: "/home/user/Tavrin",
  token: "0123456789abcdef".repeat(4),
};

let server, baseUrl, browser;

before(async () => {
  const types = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript" };
  server = http.createServer((req, res) => {
    const name = path.basename(new URL(req.url, "http://x").pathname) || "index.html";
    const file = path.join(pageDir, name);
    if (!fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  baseUrl = `http://127.0.0.1:${server.address().port}/index.html`;
  // playwright gives the browser a fresh profile folder of its own.
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--font-render-hinting=none",
    ],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// Opens the page with the fake bridge set up by `setup` (run in the page before its scripts).
async function open(config, setup = {}) {
  const page = await browser.newPage({ viewport: { width: 480, height: 860 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.addInitScript({ path: path.join(here, "fake_bridge.js") });
  await page.addInitScript(
    ({ config, setup }) => {
      window.__fake.config = config;
      Object.assign(window.__fake, setup);
    },
    { config: { ...baseConfig, ...config }, setup },
  );
  await page.goto(baseUrl);
  await page.waitForSelector("#app:not([hidden])");
  page.errors = errors;
  return page;
}

const calls = (page, name) =>
  page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name);
const fakeConfig = (page) => page.evaluate(() => window.__fake.config);
const badge = (page) => page.locator("#test-badge");
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

async function selectState(page) {
  return page.evaluate(() =>
    ["text-model", "vision-model", "embedding-model"].map((id) => {
      const s = document.getElementById(id);
      return { disabled: s.disabled, first: s.options[0].textContent, value: s.value, count: s.options.length };
    }),
  );
}

test("nothing is drawn while get_config has not answered", async () => {
  const page = await browser.newPage();
  await page.addInitScript({ path: path.join(here, "fake_bridge.js") });
  await page.goto(baseUrl);
  await settle(page);
  assert.equal(await page.locator("#app").isHidden(), true);
  await page.close();
});

test("an empty address runs no test and leaves the selects waiting", async () => {
  const page = await open({ ollamaUrl: "" });
  await settle(page);
  assert.equal((await calls(page, "test_ollama_connection")).length, 0);
  for (const s of await selectState(page)) {
    assert.equal(s.disabled, true);
    assert.equal(s.first, "Connect to Ollama first");
    assert.equal(s.count, 1);
  }
  assert.equal(await badge(page).isHidden(), true);
  assert.equal(await page.locator("#test-button").textContent(), "Test");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the badge counts models, singular for exactly one", async () => {
  for (const [models, text] of [
    [["llava"], "Connected \u2014 1 model available"],
    [["llava", "nomic-embed-text"], "Connected \u2014 2 models available"],
    [[], "Connected \u2014 0 models available"],
  ]) {
    const page = await open({}, { testResult: { ok: true, value: models } });
    await page.waitForSelector("#test-badge.connected");
    assert.equal(await badge(page).textContent(), text);
    assert.equal((await calls(page, "test_ollama_connection")).length, 1);
    await page.close();
  }
});

test("Testing... disables the button until the answer", async () => {
  const page = await open({}, { deferTests: true, testResult: { ok: true, value: ["a"] } });
  await page.waitForFunction(() => window.__fake.deferred.length === 1);
  assert.equal(await page.locator("#test-button").textContent(), "Testing...");
  assert.equal(await page.locator("#test-button").isDisabled(), true);
  await page.evaluate(() => window.__fake.settleTests());
  await page.waitForSelector("#test-badge.connected");
  assert.equal(await page.locator("#test-button").textContent(), "Test");
  assert.equal(await page.locator("#test-button").isDisabled(), false);
  await page.close();
});

test("a failed test after a successful one empties and disables the selects", async () => {
  const page = await open(
    { ollamaTextModel: "llava", ollamaEmbeddingModel: "nomic-embed-text" },
    { testResult: { ok: true, value: ["llava", "nomic-embed-text"] } },
  );
  await page.waitForSelector("#test-badge.connected");
  let selects = await selectState(page);
  assert.deepEqual(selects.map((s) => s.disabled), [false, false, false]);
  assert.deepEqual(selects.map((s) => s.value), ["llava", "", "nomic-embed-text"]);
  assert.equal(selects[0].first, "Select a model");

  await page.evaluate(() => {
    window.__fake.testResult = { ok: false, error: "Connection refused \u2014 is Ollama running?" };
  });
  await page.click("#test-button");
  await page.waitForSelector("#test-badge.error");
  assert.equal(await badge(page).textContent(), "Connection refused \u2014 is Ollama running?");
  // The chosen names stay on show (the server could not be asked), the menus disabled.
  selects = await selectState(page);
  assert.deepEqual(selects.map((s) => s.value), ["llava", "", "nomic-embed-text"]);
  assert.deepEqual(selects.map((s) => s.count), [2, 1, 2]);
  for (const s of selects) {
    assert.equal(s.disabled, true);
    assert.equal(s.first, "Connect to Ollama first");
  }
  // The stored names are untouched: the only change sent is the address itself.
  const updates = await calls(page, "update_config");
  assert.deepEqual(updates.map((u) => u.args.partial), [{ ollamaUrl: "http://localhost:11434" }]);
  const config = await fakeConfig(page);
  assert.equal(config.ollamaTextModel, "llava");
  assert.equal(config.ollamaEmbeddingModel, "nomic-embed-text");
  await page.close();
});

test("Test sends the typed address before testing; a new address tests again", async () => {
  const page = await open({}, { testResult: { ok: true, value: ["a"] } });
  await page.waitForSelector("#test-badge.connected");
  await page.evaluate(() => (window.__fake.calls.length = 0));
  await page.fill("#ollama-url", "http://gpu-box:11434/");
  await page.click("#test-button");
  await page.waitForSelector("#test-badge.connected");
  const names = (await calls(page)).map((c) => c.name);
  assert.equal(names[0], "update_config");
  assert.deepEqual((await calls(page, "update_config"))[0].args, {
    partial: { ollamaUrl: "http://gpu-box:11434/" },
  });
  // One test for the changed address, one for the button.
  assert.equal(names.filter((n) => n === "test_ollama_connection").length, 2);
  await page.close();
});

test("choosing an option sends that member; the first option stores an empty name", async () => {
  const page = await open({ ollamaVisionModel: "llava" }, { testResult: { ok: true, value: ["llava", "bakllava"] } });
  await page.waitForSelector("#test-badge.connected");
  await page.selectOption("#vision-model", "bakllava");
  await page.selectOption("#vision-model", "");
  const updates = (await calls(page, "update_config")).map((u) => u.args.partial);
  assert.deepEqual(updates, [{ ollamaVisionModel: "bakllava" }, { ollamaVisionModel: "" }]);
  assert.equal((await fakeConfig(page)).ollamaVisionModel, "");
  assert.equal(await page.locator("#vision-model option:checked").textContent(), "Select a model");
  await page.close();
});

test("config-changed reloads the copy without testing an unchanged address", async () => {
  const page = await open({}, { testResult: { ok: true, value: ["a"] } });
  await page.waitForSelector("#test-badge.connected");
  await page.evaluate(() => {
    window.__fake.config.rootPath = "/srv/library";
    window.__fake.config.port = 4321;
    window.__fake.emit("config-changed", null);
  });
  await page.waitForFunction(() => document.getElementById("root-path").value === "/srv/library");
  assert.equal(await page.locator("#port").textContent(), "4321");
  assert.equal((await calls(page, "test_ollama_connection")).length, 1);
  await page.close();
});

test("Browse: a cancelled picker sends nothing; a chosen folder moves the library", async () => {
  const page = await open({}, { pickResult: null });
  await page.click("#browse-button");
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "#pickFolder"));
  await settle(page);
  assert.equal((await calls(page, "set_root_path")).length, 0);
  assert.equal((await calls(page, "update_config")).length, 0);

  // set_root_path fails: nothing more happens.
  await page.evaluate(() => {
    window.__fake.pickResult = "/media/disk/Library";
    window.__fake.setRootResult = { ok: false, error: "Permission denied (os error 13)" };
  });
  await page.click("#browse-button");
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "set_root_path"));
  await settle(page);
  assert.equal((await calls(page, "update_config")).length, 0);
  assert.equal(await page.inputValue("#root-path"), "/home/user/Tavrin");

  await page.evaluate(() => (window.__fake.setRootResult = { ok: true }));
  await page.click("#browse-button");
  await page.waitForFunction(() => document.getElementById("root-path").value === "/media/disk/Library");
  assert.deepEqual((await calls(page, "set_root_path")).map((c) => c.args), [
    { path: "/media/disk/Library" },
    { path: "/media/disk/Library" },
  ]);
  assert.deepEqual((await calls(page, "update_config")).map((c) => c.args.partial), [
    { rootPath: "/media/disk/Library" },
  ]);
  await page.close();
});

test("a configuration file that could not be read is shown until it is dealt with", async () => {
  const page = await open();
  await settle(page);
  assert.equal(await page.locator("#config-problem").isHidden(), true);
  await page.close();

  const file = "/home/user/.tavrin/config.json";
  const problem = { file, reason: "`port`: expected an integer", setAside: null };
  const broken = await open({}, { configProblem: problem });
  const box = broken.locator("#config-problem");
  await box.waitFor();
  assert.equal(await box.getAttribute("role"), "alert");
  assert.equal(await box.locator(".problem-title").textContent(), "Settings file could not be read");
  const text = await broken.locator("#config-problem-text").textContent();
  assert.ok(text.startsWith(file + " could not be read (`port`: expected an integer). Tavrin is using default settings."), text);
  assert.ok(text.includes("left as it is until a setting is changed"), text);
  fs.mkdirSync(artifacts, { recursive: true });
  fs.writeFileSync(path.join(artifacts, "settings-config-problem.png"), await broken.screenshot());

  // A change sets the file aside; config-changed brings the new place.
  const aside = "/home/user/.tavrin/config.corrupt-20261215T130000Z.json";
  await broken.evaluate((aside) => {
    window.__fake.configProblem.setAside = aside;
    window.__fake.emit("config-changed", null);
  }, aside);
  await broken.waitForFunction(
    (aside) => document.getElementById("config-problem-text").textContent.includes("kept as " + aside),
    aside,
  );
  assert.deepEqual(broken.errors, []);
  await broken.close();
});

test("launch at login: the toggle reverts when switching fails", async () => {
  const page = await open({ autostart: true }, { autostartOk: false });
  const toggle = page.locator("#autostart-toggle");
  assert.equal(await toggle.getAttribute("aria-checked"), "true");
  await toggle.click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "#setAutostart"));
  await settle(page);
  assert.equal(await toggle.getAttribute("aria-checked"), "true");
  assert.equal((await calls(page, "update_config")).length, 0);

  await page.evaluate(() => (window.__fake.autostartOk = true));
  await toggle.click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "update_config"));
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  assert.deepEqual((await calls(page, "#setAutostart")).map((c) => c.args.enabled), [false, false]);
  assert.deepEqual((await calls(page, "update_config")).map((c) => c.args.partial), [{ autostart: false }]);
  await page.close();
});

test("rebuild: refused without a model, then progress until complete", async () => {
  const page = await open({ ollamaEmbeddingModel: "" });
  await page.click("#rebuild-button");
  await page.waitForSelector("#rebuild-badge:not([hidden])");
  assert.equal(await page.locator("#rebuild-badge").textContent(), "No embedding model configured");
  assert.equal(await page.locator("#rebuild-progress").isHidden(), true);

  await page.evaluate(() => (window.__fake.config.ollamaEmbeddingModel = "nomic-embed-text"));
  await page.click("#rebuild-button");
  await page.waitForSelector("#rebuild-progress:not([hidden])");
  assert.equal(await page.locator("#rebuild-badge").isHidden(), true);
  assert.equal(await page.locator("#rebuild-button").isDisabled(), true);
  const width = () => page.evaluate(() => parseFloat(document.querySelector(".progress-bar").style.width));
  await page.evaluate(() => window.__fake.emit("embedding-progress", { current: 1, total: 4 }));
  assert.equal(await width(), 25);
  assert.equal(await page.locator("#rebuild-status").textContent(), "1 of 4 assets");
  await page.evaluate(() => window.__fake.emit("embedding-progress", { current: 3, total: 4 }));
  assert.equal(await width(), 75);
  await page.evaluate(() => window.__fake.emit("embedding-rebuild-complete", null));
  assert.equal(await width(), 100);
  assert.equal(await page.locator("#rebuild-status").textContent(), "Search index rebuilt: 4 of 4 assets indexed");
  assert.equal(await page.locator("#rebuild-button").isDisabled(), false);
  await page.close();
});

test("rebuild: the result says how many assets were indexed and how many failed", async () => {
  const cases = [
    // [failed of 3, status, bar width]
    [0, "Search index rebuilt: 3 of 3 assets indexed", 100],
    [1, "2 of 3 assets indexed, 1 failed (see the log)", (2 / 3) * 100],
    [3, "0 of 3 assets indexed, 3 failed (see the log)", 0],
  ];
  for (const [failed, text, width] of cases) {
    const page = await open({ ollamaEmbeddingModel: "nomic-embed-text" });
    await page.click("#rebuild-button");
    await page.evaluate((failed) => {
      for (let i = 1; i <= 3; i++) window.__fake.emit("embedding-progress", { current: i, total: 3, failed: Math.min(i, failed) });
      window.__fake.emit("embedding-rebuild-complete", null);
    }, failed);
    assert.equal(await page.locator("#rebuild-status").textContent(), text);
    const bar = await page.evaluate(() => parseFloat(document.querySelector(".progress-bar").style.width));
    assert.ok(Math.abs(bar - width) < 0.1, `bar ${bar}% for ${failed} failed`);
    await page.close();
  }
});

test("descriptions: the count, refused without a model, then a run's progress and outcome", async () => {
  const page = await open(
    { ollamaTextModel: "", ollamaVisionModel: "" },
    { descriptionStats: { describable: 120, described: 37, running: false }, describeResult: { ok: true, value: { total: 83 } } },
  );
  const count = page.locator("#describe-count");
  const button = page.locator("#describe-button");
  const status = page.locator("#describe-status");
  await page.waitForFunction(() => document.getElementById("describe-count").textContent.includes(" of "));
  assert.equal(await count.textContent(), "37 of 120 described");
  assert.equal(await button.textContent(), "Describe the rest");
  assert.equal(await button.isDisabled(), true);
  assert.equal(await status.textContent(), "Choose a text or vision model first.");
  await button.click({ force: true });
  assert.deepEqual(await calls(page, "describe_rest"), []);

  // A vision model is chosen: the button can start the run over the assets not described yet.
  await page.evaluate(() => {
    window.__fake.config.ollamaVisionModel = "llava";
    window.__fake.emit("config-changed", null);
  });
  await page.waitForFunction(() => !document.getElementById("describe-button").disabled);
  assert.equal(await status.isHidden(), true);
  await button.click();
  await page.waitForFunction(() => document.getElementById("describe-status").textContent === "Describing 1 of 83...");
  assert.equal((await calls(page, "describe_rest")).length, 1);
  assert.equal(await button.isDisabled(), true);
  const width = () => page.evaluate(() => parseFloat(document.querySelector("#describe-progress .progress-bar").style.width));
  await page.evaluate(() => window.__fake.emit("describe-progress", { current: 40, done: 39, failed: 1, total: 83 }));
  assert.equal(await status.textContent(), "Describing 41 of 83...");
  assert.ok(Math.abs((await width()) - (40 / 83) * 100) < 0.1);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, "settings-describing.png") });

  // The outcome, and the count read again.
  await page.evaluate(() => {
    window.__fake.descriptionStats = { describable: 120, described: 117, running: false };
    window.__fake.emit("describe-complete", { done: 80, failed: 3, total: 83 });
  });
  await page.waitForFunction(() => document.getElementById("describe-count").textContent === "117 of 120 described");
  assert.equal(await status.textContent(), "Done: 80 described, 3 failed (see the log).");
  assert.equal(await status.evaluate((el) => el.classList.contains("error-text")), true);
  assert.equal(await page.locator("#describe-progress").isHidden(), true);
  assert.equal(await button.isDisabled(), false);
  await page.screenshot({ path: path.join(artifacts, "settings-described.png") });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("descriptions: why the button cannot be pressed, and a refused start", async () => {
  const cases = [
    // [stats, describe_rest answer, status after opening, disabled, status after a click]
    [{ describable: 9, described: 2, running: true }, null, "Describing...", true, null],
    [{ describable: 5, described: 5, running: false }, null, "Every asset is described.", true, null],
    [{ describable: 0, described: 0, running: false }, null, "", true, null],
    [
      { describable: 9, described: 2, running: false },
      { ok: false, error: "The library is being described already" },
      "",
      false,
      "The library is being described already",
    ],
    [{ describable: 9, described: 2, running: false }, { ok: true, value: { total: 0 } }, "", false, "Nothing to describe with the models chosen."],
  ];
  for (const [stats, answer, opened, disabled, clicked] of cases) {
    const label = JSON.stringify(stats);
    const setup = { descriptionStats: stats };
    if (answer) setup.describeResult = answer;
    const page = await open({ ollamaTextModel: "llava" }, setup);
    await page.waitForFunction(() => document.getElementById("describe-count").textContent !== "Counting...");
    const status = page.locator("#describe-status");
    assert.equal(await status.isHidden() ? "" : await status.textContent(), opened, label);
    assert.equal(await page.locator("#describe-button").isDisabled(), disabled, label);
    if (clicked) {
      await page.click("#describe-button");
      if (answer.ok) await page.evaluate((a) => window.__fake.emit("describe-complete", { done: 0, failed: 0, total: a.value.total }), answer);
      await page.waitForFunction((t) => document.getElementById("describe-status").textContent === t, clicked);
      assert.equal(await page.locator("#describe-button").isDisabled(), false, label);
    }
    await page.close();
  }
});

test("launch at login shows whether the login item exists, not what the configuration says", async () => {
  for (const [autostart, loginItem] of [
    [true, false], // a first run: the default asks for it, none has been made
    [false, true],
    [true, true],
  ]) {
    const page = await open({ autostart }, { loginItem });
    const toggle = page.locator("#autostart-toggle");
    await page.waitForFunction((want) => document.getElementById("autostart-toggle").getAttribute("aria-checked") === String(want), loginItem);
    await settle(page);
    assert.equal(await toggle.getAttribute("aria-checked"), String(loginItem), `autostart ${autostart}, login item ${loginItem}`);
    await page.close();
  }
});

test("the chosen model names stay in the menus when the server cannot be reached", async () => {
  const page = await open(
    { ollamaTextModel: "llava", ollamaVisionModel: "", ollamaEmbeddingModel: "nomic-embed-text" },
    { testResult: { ok: false, error: "Connection refused" } },
  );
  await page.waitForSelector("#test-badge.error");
  const selects = await selectState(page);
  assert.deepEqual(selects.map((s) => s.value), ["llava", "", "nomic-embed-text"]);
  assert.equal(await page.locator("#text-model option:checked").textContent(), "llava");
  // A reachable server that does not list the chosen model says so.
  await page.evaluate(() => (window.__fake.testResult = { ok: true, value: ["mistral"] }));
  await page.click("#test-button");
  await page.waitForSelector("#test-badge.connected");
  assert.equal(await page.locator("#text-model option:checked").textContent(), "llava (not on this server)");
  assert.equal((await calls(page, "update_config")).filter((c) => "ollamaTextModel" in c.args.partial).length, 0);
  await page.close();
});

test("Browse opens the picker on the library folder", async () => {
  const page = await open({ rootPath: "/home/user/Pictures/Tavrin" }, { pickResult: null });
  await page.click("#browse-button");
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "#pickFolder"));
  assert.deepEqual((await calls(page, "#pickFolder")).map((c) => c.args), [{ start: "/home/user/Pictures/Tavrin" }]);
  await page.close();
});

test("every row fits the window, down to Port, with the badge and the rebuild result showing", async () => {
  const page = await open(
    { ollamaTextModel: "llava", ollamaEmbeddingModel: "nomic-embed-text" },
    { testResult: { ok: true, value: ["llava", "nomic-embed-text"] } },
  );
  await page.waitForSelector("#test-badge.connected");
  await page.click("#rebuild-button");
  await page.evaluate(() => {
    window.__fake.emit("embedding-progress", { current: 2, total: 2, failed: 1 });
    window.__fake.emit("embedding-rebuild-complete", null);
  });
  const port = await page.locator("#port").evaluate((el) => el.closest(".row").getBoundingClientRect().bottom);
  const height = page.viewportSize().height;
  assert.ok(port <= height, `the Port row ends at ${port} px in a ${height} px window`);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, "settings-full.png") });
  await page.close();
});

test("every text has a contrast of at least 4.5:1: connected, failed, rebuilt with failures", async () => {
  const { contrastProblems } = await import("../lib/contrast.mjs");
  const page = await open({ ollamaEmbeddingModel: "nomic-embed-text" }, { testResult: { ok: true, value: ["nomic-embed-text"] } });
  await page.waitForSelector("#test-badge.connected");
  const problems = [...(await contrastProblems(page))];
  await page.click("#rebuild-button");
  await page.evaluate(() => {
    window.__fake.emit("embedding-progress", { current: 1, total: 1, failed: 1 });
    window.__fake.emit("embedding-rebuild-complete", null);
  });
  await page.evaluate(() => (window.__fake.testResult = { ok: false, error: "Connection refused" }));
  await page.click("#test-button");
  await page.waitForSelector("#test-badge.error");
  problems.push(...(await contrastProblems(page)));
  assert.deepEqual(problems, []);
  await page.close();
});

// Compares two PNGs in the browser after shrinking both 4x (which blurs away the small
// differences another machine's fonts make); returns the share of clearly different samples.
async function imageDifference(page, a, b) {
  return page.evaluate(
    async ({ a, b }) => {
      const load = (data) =>
        new Promise((resolve, reject) => {
          const img = new Image();
          img.onload = () => resolve(img);
          img.onerror = reject;
          img.src = "data:image/png;base64," + data;
        });
      const [ia, ib] = await Promise.all([load(a), load(b)]);
      if (ia.width !== ib.width || ia.height !== ib.height) return 1;
      const w = Math.ceil(ia.width / 4), h = Math.ceil(ia.height / 4);
      const pixels = (img) => {
        const c = document.createElement("canvas");
        c.width = w;
        c.height = h;
        const ctx = c.getContext("2d");
        ctx.imageSmoothingQuality = "high";
        ctx.drawImage(img, 0, 0, w, h);
        return ctx.getImageData(0, 0, w, h).data;
      };
      const pa = pixels(ia), pb = pixels(ib);
      let differing = 0;
      for (let i = 0; i < pa.length; i += 4) {
        const d = Math.max(Math.abs(pa[i] - pb[i]), Math.abs(pa[i + 1] - pb[i + 1]), Math.abs(pa[i + 2] - pb[i + 2]));
        if (d > 48) differing++;
      }
      return differing / (w * h);
    },
    { a: a.toString("base64"), b: b.toString("base64") },
  );
}

test("the drawn page matches its reference picture", async () => {
  const page = await open(
    { ollamaTextModel: "llava", ollamaVisionModel: "llava", ollamaEmbeddingModel: "nomic-embed-text", autostart: true },
    { testResult: { ok: true, value: ["llava", "nomic-embed-text"] } },
  );
  await page.waitForSelector("#test-badge.connected");
  // Let the toggle's transition end before the picture is taken.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  const shot = await page.screenshot();
  fs.mkdirSync(artifacts, { recursive: true });
  fs.writeFileSync(path.join(artifacts, "settings-page.png"), shot);
  if (process.env.TAVRIN_UPDATE_REFERENCE || !fs.existsSync(referencePng)) {
    fs.mkdirSync(path.dirname(referencePng), { recursive: true });
    fs.writeFileSync(referencePng, shot);
  }
  const difference = await imageDifference(page, shot, fs.readFileSync(referencePng));
  assert.ok(difference < 0.03, `page differs from the reference in ${(difference * 100).toFixed(1)}% of samples`);
  await page.close();
});
