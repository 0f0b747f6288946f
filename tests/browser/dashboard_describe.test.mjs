// Describing an asset again from the dashboard's detail panel, against the real program and the
// stand-in model server: the new description, tags and category appear in the panel, a refusal
// of the model server is told in the program's own words, and videos offer no such button.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { assetRecord, drawPictures, writeAssetFiles, writeCatalog } from "./lib/library.mjs";
import { startModelServer } from "./lib/model_server.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

describe("describe again", () => {
  let browser;
  let models;
  let tavrin;
  let picture;

  before(async () => {
    browser = await launch();
    models = await startModelServer();
    const scratch = await newPage(browser.context);
    [picture] = await drawPictures(scratch, [{ width: 320, height: 240, color: "#1565c0", type: "image/jpeg" }]);
    await scratch.close();
    const photo = assetRecord({ pageTitle: "Harbour at noon", tags: ["harbour"], description: "Old words." });
    const clip = assetRecord({ ext: "mp4", type: "video", mimeType: "video/mp4", pageTitle: "Launch clip" });
    tavrin = await new Tavrin({
      config: { ollamaUrl: models.url, ollamaVisionModel: "looker" },
      seed: (root) => {
        writeCatalog(root, [photo, clip]);
        writeAssetFiles(root, photo, picture, picture);
        writeAssetFiles(root, clip, Buffer.alloc(64), null);
      },
    }).start();
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
    await models?.close();
  });

  const configure = (cfg) =>
    fetch(`${models.url}/_fake/config`, { method: "POST", body: JSON.stringify(cfg) }).then((r) => r.json());

  it("shows the new description, tags and category in the panel", async () => {
    const page = await newPage(browser.context, { width: 1280, height: 800 });
    await page.goto(tavrin.url + "/");
    await page.waitForSelector(".card");
    await page.locator(".card-open", { hasText: "Harbour at noon" }).click();
    const description = page.locator("#detail-description");
    assert.equal(await description.inputValue(), "Old words.");

    // A model server that fails: the panel keeps the asset as it was and says why.
    await configure({ rules: [{ path: "/api/generate", response: "no JSON here" }] });
    await page.getByRole("button", { name: "Describe again" }).click();
    await page
      .locator(".toast", { hasText: "Could not describe “Harbour at noon” again: Failed to parse AI response as JSON" })
      .waitFor();
    assert.equal(await description.inputValue(), "Old words.");
    await page.getByRole("button", { name: "Describe again" }).waitFor(); // usable again

    // A slow, working one: the button says it is busy, then the panel shows the answer.
    await configure({ rules: [{ path: "/api/generate", delay_ms: 600 }] });
    await page.getByRole("button", { name: "Describe again" }).click();
    await page.getByRole("button", { name: "Describing…" }).waitFor();
    await page.locator(".toast", { hasText: "Described “Harbour at noon” again." }).waitFor();
    assert.equal(await description.inputValue(), `A picture of ${picture.length} bytes.`);
    assert.equal(await page.locator("#detail-category").inputValue(), "photo");
    for (const tag of ["harbour", "picture", "sample"]) {
      await page.getByRole("button", { name: `Remove tag ${tag}` }).waitFor();
    }
    const sent = (await models.requests()).filter((r) => r.path === "/api/generate");
    assert.equal(JSON.parse(sent.at(-1).body).images[0], picture.toString("base64"));
    await screenshot(page, "describe-again");

    await page.locator(".card-open", { hasText: "Launch clip" }).click();
    await page.waitForFunction(() => document.querySelector("#detail-title")?.textContent === "Launch clip");
    assert.equal(await page.getByRole("button", { name: "Describe again" }).count(), 0);
    assert.deepEqual(page.errors, []);
  });
});
