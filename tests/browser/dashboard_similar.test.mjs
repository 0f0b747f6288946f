// "More like this" in the dashboard, against the real program and the stand-in model server:
// the detail panel's button shows the assets whose stored vectors are nearest to the asset's, in
// the program's order, under a heading that clears; it is reached by keyboard, on a phone it
// shows the grid in place of the panel, and an asset without a vector is told in plain words.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { contrastProblems } from "./lib/contrast.mjs";
import { assetRecord, writeCatalog } from "./lib/library.mjs";
import { startModelServer } from "./lib/model_server.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const MODEL = "test-embed";
const DIMENSION = 256;
const WIDE = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
// Newest first; the last has no vector.
const ASSETS = [
  { title: "Red car by the harbour", tags: ["red", "car", "harbour"] },
  { title: "Blue bicycle", tags: ["blue", "bicycle"] },
  { title: "Red car at night", tags: ["red", "car", "night"] },
  { title: "Red barn", tags: ["red", "barn"] },
  { title: "Unvectored sketch", tags: ["sketch"], vector: false },
];

describe("more like this", () => {
  let browser;
  let models;
  let tavrin;
  let page;
  const records = ASSETS.map((a, i) =>
    assetRecord({
      pageTitle: a.title,
      tags: a.tags,
      savedAt: new Date(Date.UTC(2024, 0, 1) - i * 60_000).toISOString().replace("Z", "+00:00"),
    }),
  );
  const byTitle = (t) => records.find((r) => r.pageTitle === t);

  before(async () => {
    browser = await launch();
    models = await startModelServer({ dim: DIMENSION });
    // The stored vectors are the model server's own for each asset's words, as if the program
    // had made them when it described the assets.
    const vectors = {};
    for (const [i, r] of records.entries()) {
      if (ASSETS[i].vector !== false) vectors[r.id] = await models.embed(`${r.pageTitle} ${r.tags.join(" ")}`);
    }
    tavrin = await new Tavrin({
      config: { ollamaUrl: models.url, ollamaEmbeddingModel: MODEL },
      seed: (root) => {
        writeCatalog(root, [...records].reverse());
        writeFileSync(join(root, "embeddings.json"), JSON.stringify({ model: MODEL, dimension: DIMENSION, vectors }, null, 2));
      },
    }).start();
    page = await newPage(browser.context, WIDE);
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
    await models?.close();
  });

  const openDashboard = async () => {
    await page.goto(tavrin.url + "/");
    await page.waitForSelector(".card");
  };
  const titles = () => page.locator(".card .card-title").allTextContents();
  /** The program's own ranking for the asset, as titles. */
  const ranking = async (title) => {
    const { status, body } = await tavrin.api("GET", `/api/assets/${byTitle(title).id}/similar`);
    assert.equal(status, 200);
    return body.results.map((r) => r.asset.pageTitle);
  };

  it("shows the nearest assets in the program's order under a heading that clears, reached by keyboard", async () => {
    await openDashboard();
    const want = await ranking("Red car by the harbour");
    // The words the assets share decide the order: the other red car first, then the barn.
    assert.deepEqual(want.slice(0, 2), ["Red car at night", "Red barn"]);

    // From the card to the panel's button with the keyboard alone.
    await page.locator(".card-open", { hasText: "Red car by the harbour" }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#detail-title")?.textContent === "Red car by the harbour");
    for (let i = 0; i < 12 && (await page.evaluate(() => document.activeElement?.textContent)) !== "More like this"; i++) {
      await page.keyboard.press("Tab");
    }
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "More like this");
    await page.keyboard.press("Enter");
    const bar = page.locator(".results-bar");
    await bar.getByRole("heading", { name: "Like “Red car by the harbour”" }).waitFor();
    assert.deepEqual(await titles(), want);
    assert.match(await bar.textContent(), new RegExp(`${want.length} assets?, most alike first`));
    // The panel stays beside the grid, says what the grid shows, and its "next" steps into it.
    assert.equal(await page.locator(".detail-note").textContent(), `The grid shows the ${want.length} assets most like this one, most alike first.`);
    assert.equal(await page.locator(".detail").isVisible(), true);
    await page.getByRole("button", { name: "Next asset" }).click();
    await page.waitForFunction((t) => document.querySelector("#detail-title")?.textContent === t, want[0]);
    await page.keyboard.press("Escape");

    await bar.getByRole("button", { name: /back to all assets/i }).click();
    assert.equal(await bar.isHidden(), true);
    assert.equal((await titles()).length, ASSETS.length);
    assert.deepEqual(page.errors, []);
  });

  it("tells in plain words that an asset without a vector has no likes yet", async () => {
    await openDashboard();
    const { status } = await tavrin.api("GET", `/api/assets/${byTitle("Unvectored sketch").id}/similar`);
    assert.equal(status, 409);
    await page.locator(".card-open", { hasText: "Unvectored sketch" }).click();
    await page.getByRole("button", { name: "More like this" }).click();
    const note = page.locator(".detail-note");
    await note.filter({ hasText: /./ }).waitFor();
    assert.equal(
      await note.textContent(),
      "No assets like “Unvectored sketch” can be found yet: it has no search vector. It gets one once it is described while an embedding model is chosen in Tavrin’s Settings.",
    );
    assert.equal(await page.locator(".results-bar").isHidden(), true, "the grid is left as it was");
    assert.equal((await titles()).length, ASSETS.length);
    await screenshot(page, "more-like-this-no-vector-1280x800");
    // Another asset in the panel drops the note.
    await page.getByRole("button", { name: "Previous asset" }).click();
    assert.equal(await note.textContent(), "");
    await page.keyboard.press("Escape");
    assert.deepEqual(page.errors, []);
  });

  it("on a phone shows the results in place of the panel, the focus on the first; screenshots", async () => {
    const want = await ranking("Red barn");
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, viewport] of [["1280x800", WIDE], ["390x844", PHONE]]) {
        await page.setViewportSize(viewport);
        await openDashboard();
        await page.locator(".card-open", { hasText: "Red barn" }).click();
        await page.getByRole("button", { name: "More like this" }).click();
        await page.locator(".results-bar h2", { hasText: "Like “Red barn”" }).waitFor();
        assert.deepEqual(await titles(), want);
        if (viewport === PHONE) {
          await page.locator(".detail").waitFor({ state: "hidden" });
          assert.equal(await page.evaluate(() => document.activeElement?.closest(".card")?.querySelector(".card-title")?.textContent), want[0]);
        }
        await screenshot(page, `${scheme}-more-like-this-${name}`);
        assert.deepEqual(await contrastProblems(page), [], `${scheme} more like this ${name}`);
      }
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize(WIDE);
    assert.deepEqual(page.errors, []);
  });
});
