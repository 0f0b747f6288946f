// Search by meaning through the dashboard: Enter sends the query to the program, which embeds it
// with the model server (the stand-in one, whose vectors are bags of words) and ranks the stored
// vectors; the dashboard shows the ranked hits joined with the catalog, best first.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { assetRecord, writeCatalog } from "./lib/library.mjs";
import { startModelServer } from "./lib/model_server.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const MODEL = "test-embed";
const DIMENSION = 256;
const ASSETS = [
  { title: "Red car by the harbour", tags: ["red", "car", "harbour"] },
  { title: "Blue bicycle", tags: ["blue", "bicycle"] },
  { title: "Green forest path", tags: ["green", "forest"] },
  { title: "Red barn", tags: ["red", "barn"] },
];

describe("search by meaning", () => {
  let browser;
  let models;
  let tavrin;

  before(async () => {
    browser = await launch();
    models = await startModelServer({ dim: DIMENSION });
    const records = ASSETS.map((a, i) =>
      assetRecord({
        pageTitle: a.title,
        tags: a.tags,
        savedAt: new Date(Date.UTC(2024, 0, 1) + i * 60_000).toISOString().replace("Z", "+00:00"),
      }),
    );
    // The stored vectors are the model server's own for each asset's words, as if the program had
    // computed them when it took the assets in.
    const vectors = {};
    for (const r of records) vectors[r.id] = await models.embed(`${r.pageTitle} ${r.tags.join(" ")}`);
    tavrin = await new Tavrin({
      config: { ollamaUrl: models.url, ollamaEmbeddingModel: MODEL },
      seed: (root) => {
        writeCatalog(root, records);
        writeFileSync(join(root, "embeddings.json"), JSON.stringify({ model: MODEL, dimension: DIMENSION, vectors }, null, 2));
      },
    }).start();
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
    await models?.close();
  });

  it("ranks the hits best first, joined with the catalog", async () => {
    const page = await newPage(browser.context, { width: 1280, height: 800 });
    await page.goto(tavrin.url + "/");
    await page.waitForSelector(".card");
    await page.locator("#semantic-status", { hasText: "Search by meaning: 4 of 4 indexed" }).waitFor();

    const search = page.getByRole("searchbox", { name: "Search the library" });
    // Typed text filters locally first: no asset holds every one of these words.
    await search.fill("a red car please");
    await page.locator(".grid-empty", { hasText: "No asset matches these filters." }).waitFor();
    await search.press("Enter");
    await page.locator(".results-bar", { hasText: "by meaning for “a red car please”" }).waitFor();
    const titles = await page.locator(".card .card-title").allTextContents();
    // The car shares two words with the query, the barn one; the others none (below the cut-off).
    assert.deepEqual(titles, ["Red car by the harbour", "Red barn"]);
    const sent = (await models.requests()).filter((r) => r.path === "/api/embed").map((r) => JSON.parse(r.body));
    assert.ok(
      sent.some((b) => b.input === "a red car please" && b.model === MODEL),
      "the query went to the model server as typed, with the configured model",
    );
    await screenshot(page, "semantic-results");

    // Typing again returns to local matching.
    await page.getByRole("button", { name: "Back to text matches" }).click();
    await page.locator(".grid-empty").waitFor();
    await search.fill("");
    assert.equal(await page.locator(".card").count(), 4);
    assert.deepEqual(page.errors, []);
  });
});
