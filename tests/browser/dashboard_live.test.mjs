// The dashboard following the program's change feed in Debian's chromium against the real
// program: a file dropped into the inbox appears without a reload and its AI description lands
// in the open page, an edit and a deletion made from outside show at once, the catalog is asked
// for again only conditionally, and the token never appears in an address. With a scripted feed:
// the header's import progress, and no "empty library" while an import runs.

import assert from "node:assert/strict";
import { renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { assetRecord, drawPictures } from "./lib/library.mjs";
import { startModelServer } from "./lib/model_server.mjs";
import { Tavrin, TOKEN } from "./lib/tavrin.mjs";

const WIDE = { width: 1280, height: 800 };

describe("dashboard following the change feed", () => {
  let browser;
  let models;
  let tavrin;
  let picture;

  before(async () => {
    browser = await launch();
    const scratch = await newPage(browser.context);
    [picture] = await drawPictures(scratch, [{ width: 96, height: 64, color: "#1565c0", type: "image/png" }]);
    await scratch.close();
    models = await startModelServer();
    tavrin = await new Tavrin({ config: { ollamaUrl: models.url, ollamaVisionModel: "llava" } }).start();
    await tavrin.waitForLog(/Inbox watcher started/);
  });

  after(async () => {
    await tavrin?.stop();
    await models?.close();
    await browser?.close();
  });

  it("shows a dropped file, its description, an outside edit and a deletion without a reload", async () => {
    const page = await newPage(browser.context, WIDE);
    const requests = [];
    page.on("request", (r) => requests.push({ url: r.url(), headers: r.headers() }));
    const catalogAnswers = [];
    page.on("response", (r) => {
      if (new URL(r.url()).pathname === "/api/catalog") catalogAnswers.push(r.status());
    });
    await page.goto(tavrin.url + "/");
    await page.locator(".status", { hasText: "Idle" }).waitFor();
    // Nothing below may reload the page: a mark left on it must survive.
    await page.evaluate(() => (window.liveMark = "still here"));

    // The feed's first opening asks whether the catalog changed since the page loaded it.
    for (const deadline = Date.now() + 10_000; catalogAnswers.length < 2 && Date.now() < deadline; )
      await new Promise((r) => setTimeout(r, 50));
    const asked = requests.filter((r) => new URL(r.url).pathname === "/api/catalog");
    assert.equal(asked.length, 2);
    assert.equal(asked[0].headers["if-none-match"], undefined);
    assert.match(asked[1].headers["if-none-match"] ?? "", /^"/);
    assert.deepEqual(catalogAnswers, [200, 304]);

    // A file written into the inbox the way a copy ends: renamed into place.
    const tmp = join(tavrin.root, "live-drop.png.part");
    writeFileSync(tmp, picture);
    renameSync(tmp, join(tavrin.root, "inbox", "live-drop.png"));
    const card = page.locator(".card", { hasText: "live-drop.png" });
    await card.waitFor({ timeout: 15_000 });
    // The search status counts it too, without a reload.
    await page.locator("#semantic-status", { hasText: /of 1 indexed/ }).waitFor({ timeout: 10_000 });
    const catalog = (await tavrin.api("GET", "/api/catalog")).body;
    const id = catalog.assets.find((a) => a.originalName === "live-drop.png").id;

    // Its description comes from the model server a moment later, into the open panel.
    await card.click();
    await page.locator(".detail", { hasText: /Described by AI\s*Yes/ }).waitFor({ timeout: 15_000 });
    assert.match(await page.locator("#detail-description").inputValue(), /^A picture of \d+ bytes\.$/);
    await page.keyboard.press("Escape");
    await screenshot(page, "live-drop-1280x800");

    // An edit made elsewhere shows on the card.
    assert.equal((await tavrin.api("PATCH", `/api/assets/${id}`, { tags: ["from-outside"] })).status, 200);
    await card.getByRole("button", { name: "Show assets tagged from-outside" }).waitFor({ timeout: 5_000 });
    // A deletion made elsewhere takes the card away.
    assert.equal((await tavrin.api("DELETE", `/api/assets/${id}`)).status, 200);
    await card.waitFor({ state: "detached", timeout: 5_000 });

    assert.equal(await page.evaluate(() => window.liveMark), "still here");
    // The catalog was never fetched whole again, and the token never went into an address.
    assert.deepEqual(catalogAnswers, [200, 304]);
    for (const r of requests) assert.equal(r.url.includes(TOKEN), false, r.url);
    const feed = requests.filter((r) => new URL(r.url).pathname === "/api/events");
    assert.ok(feed.length >= 1);
    assert.equal(feed[0].headers.authorization, `Bearer ${TOKEN}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it("tells how an import goes and never calls the library empty while it runs", async () => {
    const page = await newPage(browser.context, WIDE);
    const event = (id, name, data) => `id: test-${id}\nevent: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
    const arriving = [0, 1, 2].map((i) =>
      assetRecord({ pageTitle: `Arriving ${i}`, savedAt: `2024-05-0${i + 1}T10:00:00+00:00` }),
    );
    let release;
    const finished = new Promise((ok) => (release = ok));
    let calls = 0;
    // An empty library, whatever the program holds.
    await page.route("**/api/catalog", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: '{"assets":[],"version":1}' }),
    );
    await page.route("**/api/events", async (route) => {
      calls++;
      if (calls === 1) {
        // The import begins on an empty library with 80 files in the inbox.
        await route.fulfill({
          status: 200,
          contentType: "text/event-stream",
          body:
            event(1, "processing-status", { processing: true, queueSize: 1 }) +
            event(2, "inbox-status", { waiting: 80 }),
        });
      } else if (calls === 2) {
        await finished;
        // Three are in, 77 to go, twelve being described.
        await route.fulfill({
          status: 200,
          contentType: "text/event-stream",
          body:
            arriving.map((a, i) => event(3 + i, "asset-added", { asset: a, catalogVersion: 5 + i })).join("") +
            event(6, "inbox-status", { waiting: 77 }) +
            event(7, "enrichment-started", { assetId: arriving[2].id, describing: 12 }),
        });
      } else if (calls === 3) {
        await route.fulfill({
          status: 200,
          contentType: "text/event-stream",
          body:
            event(8, "processing-status", { processing: false, queueSize: 0 }) +
            event(9, "inbox-status", { waiting: 0 }) +
            event(10, "enrichment-done", { assetId: arriving[2].id, describing: 0 }),
        });
      }
      // Later attempts stay unanswered, as a stream with nothing to say.
    });
    await page.goto(tavrin.url + "/");
    await page.locator(".status", { hasText: "Importing 1 of 80" }).waitFor();
    const empty = page.locator(".grid-empty");
    await empty.waitFor();
    assert.match(await empty.innerText(), /Importing files/);
    assert.doesNotMatch(await empty.innerText(), /empty/i);
    await screenshot(page, "import-begins-1280x800");
    release();

    await page.locator(".status", { hasText: "Importing 4 of 80 · describing 12" }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".card").length === 3);
    await screenshot(page, "import-progress-1280x800");
    await page.locator(".status", { hasText: "Idle" }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
