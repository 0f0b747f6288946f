// Describing the selected assets again from the selection bar, against the real program and the
// stand-in model server: the pictures go to the model server one at a time while the bar tells
// how far it has come, the cards show the new words as the program reports them, a failure is
// counted and told, and videos are skipped with a word saying so.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { contrastProblems } from "./lib/contrast.mjs";
import { assetRecord, drawPictures, writeAssetFiles, writeCatalog } from "./lib/library.mjs";
import { startModelServer } from "./lib/model_server.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const WIDE = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
// Newest first.
const PICTURES = ["Harbour", "Lighthouse", "Dunes"];
const COLORS = ["#1565c0", "#c62828", "#f9a825"];

describe("describing the selection again", () => {
  let browser;
  let models;
  let tavrin;
  let page;
  let pictures;
  const records = [];

  before(async () => {
    browser = await launch();
    models = await startModelServer();
    const scratch = await newPage(browser.context);
    pictures = await drawPictures(scratch, COLORS.map((color) => ({ width: 200, height: 150, color, type: "image/jpeg" })));
    await scratch.close();
    PICTURES.forEach((title, i) =>
      records.push(
        assetRecord({
          pageTitle: title,
          fileSize: pictures[i].length,
          width: 200,
          height: 150,
          savedAt: new Date(Date.UTC(2024, 4, 1, 12) - i * 60_000).toISOString().replace("Z", "+00:00"),
        }),
      ),
    );
    records.push(assetRecord({ ext: "mp4", type: "video", mimeType: "video/mp4", pageTitle: "Launch clip", savedAt: "2024-04-01T10:00:00+00:00" }));
    tavrin = await new Tavrin({
      config: { ollamaUrl: models.url, ollamaVisionModel: "looker" },
      seed: (root) => {
        writeCatalog(root, [...records].reverse());
        PICTURES.forEach((_, i) => writeAssetFiles(root, records[i], pictures[i], pictures[i]));
        writeAssetFiles(root, records[3], Buffer.alloc(64), null);
      },
    }).start();
    page = await newPage(browser.context, WIDE);
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
    await models?.close();
  });

  const configure = (cfg) => fetch(`${models.url}/_fake/config`, { method: "POST", body: JSON.stringify(cfg) }).then((r) => r.json());
  const generations = async () => (await models.requests()).filter((r) => r.path === "/api/generate");
  const mod = process.platform === "darwin" ? "Meta" : "Control";
  const openDashboard = async () => {
    await page.goto(tavrin.url + "/");
    await page.waitForSelector(".card");
    await page.locator(".status", { hasText: "Idle" }).waitFor();
  };
  const select = async (titles) => {
    for (const t of titles) await page.locator(".card-open", { hasText: t }).click({ modifiers: [mod] });
  };
  const bar = () => page.getByRole("toolbar", { name: "Selected assets" });

  it("describes the pictures one at a time with progress, counts a failure and skips the video", async () => {
    await openDashboard();
    const before = (await generations()).length;
    // The first answer is no JSON (a failure); every answer takes a moment, so progress shows.
    await configure({ rules: [{ path: "/api/generate", response: "no JSON here", times: 1 }, { path: "/api/generate", delay_ms: 700 }] });
    await select(["Harbour", "Lighthouse", "Dunes", "Launch clip"]);
    await bar().getByRole("button", { name: "Describe again" }).click();
    await bar().locator(".bar-progress", { hasText: "Describing 2 of 3" }).waitFor();
    assert.equal(await bar().getByRole("button", { name: "Stop describing" }).count(), 1);
    await screenshot(page, "describe-selection-1280x800");
    const toast = page.locator(".toast", { hasText: /^Described/ });
    await toast.waitFor({ timeout: 15_000 });
    assert.equal(
      await toast.textContent(),
      "Described 2 of 3 again. 1 failed (“Harbour”: Failed to parse AI response as JSON: syntax error). " +
        "Skipped 1 video: only pictures, drawings and PDFs are described.",
    );
    assert.equal(await bar().locator(".bar-progress").textContent(), "");
    assert.equal(await bar().getByRole("button", { name: "Describe again" }).count(), 1);

    // One request at a time, in the grid's order, for the pictures only.
    const sent = (await generations()).slice(before);
    assert.equal(sent.length, 3);
    for (let i = 1; i < sent.length; i++) assert.ok(sent[i].arrived >= sent[i - 1].finished, `request ${i} began before the one before ended`);
    assert.deepEqual(
      sent.map((r) => JSON.parse(r.body).images[0]),
      [0, 1, 2].map((i) => pictures[i].toString("base64")),
    );

    // The cards show the new tags; the failed one keeps its old words.
    for (const t of ["Lighthouse", "Dunes"]) {
      await page.locator(".card", { hasText: t }).getByRole("button", { name: "Show assets tagged picture" }).waitFor();
    }
    assert.equal(await page.locator(".card", { hasText: "Harbour" }).locator(".tag").count(), 0);
    const stored = Object.fromEntries((await tavrin.api("GET", "/api/catalog")).body.assets.map((a) => [a.pageTitle, a]));
    assert.equal(stored.Lighthouse.description, `A picture of ${pictures[1].length} bytes.`);
    assert.equal(stored.Harbour.description, null);
    assert.deepEqual(page.errors, []);
  });

  it("with only a video selected, describes nothing and says why", async () => {
    await openDashboard();
    const before = (await generations()).length;
    await select(["Launch clip"]);
    await bar().getByRole("button", { name: "Describe again" }).click();
    await page
      .locator(".toast", { hasText: "Nothing to describe: only pictures, drawings and PDFs are described, and the selection holds 1 video." })
      .waitFor();
    assert.equal((await generations()).length, before);
  });

  it("stops between two pictures when asked; screenshots of the bar at work", async () => {
    // Long enough that the screenshot and the contrast check (slow on a loaded machine) are
    // done, and Stop is clicked, while the first picture is still being described.
    await configure({ rules: [{ path: "/api/generate", delay_ms: 4000 }] });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, viewport] of [["1280x800", WIDE], ["390x844", PHONE]]) {
        await page.setViewportSize(viewport);
        await openDashboard();
        const before = (await generations()).length;
        await select(PICTURES);
        await bar().getByRole("button", { name: "Describe again" }).click();
        await bar().locator(".bar-progress", { hasText: "Describing 1 of 3" }).waitFor();
        await screenshot(page, `${scheme}-describing-selection-${name}`);
        assert.deepEqual(await contrastProblems(page), [], `${scheme} describing ${name}`);
        await bar().getByRole("button", { name: "Stop describing" }).click();
        await page.locator(".toast", { hasText: "Stopped. Described 1 of 3 again." }).waitFor({ timeout: 15_000 });
        assert.equal((await generations()).length - before, 1, "nothing asked after the stop");
      }
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize(WIDE);
    assert.deepEqual(page.errors, []);
  });
});
