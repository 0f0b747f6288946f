// The dashboard in Debian's chromium against the real program with a small seeded library:
// browsing, filters, local search, editing, deleting, keyboard use and uploads.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { assetRecord, drawPictures, writeAssetFiles, writeCatalog } from "./lib/library.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 390, height: 844 };

// Newest first: the order the grid must show them in.
const SEED = [
  { key: "forest", title: "Forest path", type: "image", tags: ["forest", "green"], color: "#2e7d32", category: "photo" },
  { key: "capture", title: "Pricing page", type: "website", tags: ["pricing"], color: "#1565c0", domain: "shop.example" },
  {
    key: "report",
    title: "Quarterly report",
    type: "pdf",
    ext: "pdf",
    tags: ["finance"],
    description: "Revenue figures for the second quarter",
  },
  { key: "clip", title: "Launch clip", type: "video", ext: "mp4", tags: ["launch"], noThumb: true },
  { key: "logo", title: "Company logo", type: "vector", ext: "svg", tags: ["logo", "brand"], category: "branding" },
  {
    key: "sunset",
    title: "Sunset at the pier",
    type: "image",
    tags: ["sunset", "sea", "orange"],
    color: "#e65100",
    description: "A red sky over the sea",
    domain: "photos.example",
  },
];

const MIME = { jpg: "image/jpeg", pdf: "application/pdf", mp4: "video/mp4", svg: "image/svg+xml" };
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><rect width="120" height="80" fill="#6a1b9a"/></svg>';
const PDF = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

describe("dashboard", () => {
  let browser;
  let tavrin;
  let page;
  const byKey = {};
  before(async () => {
    browser = await launch();
    const scratch = await newPage(browser.context);
    const pictures = await drawPictures(
      scratch,
      SEED.map((s) => ({ width: 320, height: 240, color: s.color ?? "#888888", type: "image/jpeg" })),
    );
    await scratch.close();

    const records = SEED.map((s, i) => {
      const ext = s.ext ?? "jpg";
      const rec = assetRecord({
        ext,
        type: s.type,
        mimeType: MIME[ext],
        pageTitle: s.title,
        originalName: `${s.key}.${ext}`,
        tags: s.tags,
        description: s.description ?? null,
        category: s.category ?? null,
        sourceDomain: s.domain ?? "",
        sourceUrl: s.domain ? `https://${s.domain}/${s.key}` : "",
        colorPalette: s.color ? [s.color.toUpperCase(), "#FFFFFF"] : null,
        width: ext === "jpg" ? 320 : null,
        height: ext === "jpg" ? 240 : null,
        // One minute apart, the first entry newest.
        savedAt: new Date(Date.UTC(2024, 4, 1, 12, 0) - i * 60_000).toISOString().replace("Z", "+00:00"),
      });
      byKey[s.key] = rec;
      return { rec, seed: s, picture: pictures[i] };
    });

    tavrin = await new Tavrin({
      seed: (root) => {
        // catalog.json lists assets in the order they were added: oldest first.
        writeCatalog(root, records.map((r) => r.rec).reverse());
        for (const { rec, seed, picture } of records) {
          const ext = seed.ext ?? "jpg";
          const file = ext === "svg" ? SVG : ext === "pdf" ? PDF : ext === "mp4" ? Buffer.alloc(64) : picture;
          writeAssetFiles(root, rec, file, seed.noThumb ? null : picture);
        }
      },
    }).start();
    page = await newPage(browser.context, WIDE);
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
  });

  const cardTitles = () => page.locator(".card .card-title").allTextContents();
  const openDashboard = async () => {
    await page.goto(tavrin.url + "/");
    await page.waitForSelector(".card");
    await page.waitForFunction(() => document.querySelector(".status")?.textContent === "Idle");
  };
  const openCard = async (title) => {
    await page.locator(".card-open", { hasText: title }).click();
    await page.waitForFunction((t) => document.querySelector("#detail-title")?.textContent === t, title);
  };

  it("loads the library newest first, with thumbnails and a typed placeholder", async () => {
    await openDashboard();
    assert.deepEqual(await cardTitles(), SEED.map((s) => s.title));
    assert.equal(await page.locator(".count").textContent(), "6 assets");
    // The video has no thumbnail: its card shows the placeholder instead of a broken image.
    const clip = page.locator(".card", { hasText: "Launch clip" });
    await clip.locator(".placeholder").waitFor();
    assert.equal(await clip.locator("img").count(), 0);
    const loaded = await page.locator(".card", { hasText: "Forest path" }).locator("img").evaluate((img) => img.naturalWidth);
    assert.ok(loaded > 0, "the thumbnail was served and decoded");
    // Swatches come from the palette.
    assert.equal(await page.locator(".card", { hasText: "Sunset" }).locator(".swatch").count(), 2);
    await screenshot(page, "grid-1280x800");
    await page.setViewportSize(NARROW);
    await page.waitForFunction(() => document.querySelectorAll(".card")[0]?.getBoundingClientRect().width < 200);
    await screenshot(page, "grid-390x844");
    await page.setViewportSize(WIDE);
    assert.deepEqual(page.errors, []);
  });

  it("filters by type and by tag", async () => {
    await openDashboard();
    await page.getByRole("button", { name: /^Drawing/ }).click();
    assert.deepEqual(await cardTitles(), ["Company logo"]);
    await page.getByRole("button", { name: /^Image/ }).click();
    assert.deepEqual(await cardTitles(), ["Forest path", "Sunset at the pier"]);
    await page.getByRole("button", { name: /^All/ }).click();

    // A tag on a card narrows the grid to that tag; the active tag can be cleared.
    await page.locator(".card", { hasText: "Sunset" }).getByRole("button", { name: "Show assets tagged sea" }).click();
    assert.deepEqual(await cardTitles(), ["Sunset at the pier"]);
    await screenshot(page, "filtered-by-tag");
    await page.getByRole("button", { name: "Clear tag filter sea" }).click();
    assert.equal((await cardTitles()).length, 6);
  });

  it("filters locally as one types, across titles, names, tags, descriptions, categories and domains", async () => {
    await openDashboard();
    const search = page.getByRole("searchbox", { name: "Search the library" });
    const cases = [
      ["quarter", ["Quarterly report"]], // title and description
      ["logo.svg", ["Company logo"]], // original name
      ["BRAND", ["Company logo"]], // tag, any case
      ["red sky", ["Sunset at the pier"]], // description, every word
      ["photo", ["Forest path", "Sunset at the pier"]], // category, domain
      ["shop.example", ["Pricing page"]], // domain
      ["nothing like this", []],
    ];
    for (const [query, want] of cases) {
      await search.fill(query);
      assert.deepEqual(await cardTitles(), want, query);
    }
    await search.fill("");
    assert.equal((await cardTitles()).length, 6);
  });

  it("says when search by meaning is unavailable", async () => {
    // This program runs without an embedding model.
    await openDashboard();
    await page.locator("#semantic-status", { hasText: "semantic search unavailable (0 of 6 indexed)" }).waitFor();
    const search = page.getByRole("searchbox", { name: "Search the library" });
    await search.fill("sea");
    await search.press("Enter");
    await page.locator(".toast", { hasText: "Semantic search unavailable" }).waitFor();
    assert.deepEqual(await cardTitles(), ["Sunset at the pier"], "the local matches stay");
  });

  it("edits tags, description and category, and the edits survive a reload", async () => {
    await openDashboard();
    await openCard("Forest path");
    // An input that offers the library's tags is a combobox.
    const tagInput = page.getByRole("combobox", { name: "Add a tag" });
    await tagInput.fill("  Moss ");
    await tagInput.press("Enter");
    await page.getByRole("button", { name: "Remove tag moss" }).waitFor();
    await page.getByRole("button", { name: "Remove tag green" }).click();
    await page.waitForFunction(() => !document.querySelector('[aria-label="Remove tag green"]'));
    await page.getByLabel("Description").fill("A path through tall pines");
    await page.getByLabel("Category").fill("nature");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".save-note", { hasText: "Saved" }).waitFor();
    await screenshot(page, "detail-1280x800");

    await page.reload();
    await page.waitForSelector(".card");
    await openCard("Forest path");
    const chips = await page.locator(".detail .chip-text").allTextContents();
    assert.deepEqual(chips, ["forest", "moss"]);
    assert.equal(await page.getByLabel("Description").inputValue(), "A path through tall pines");
    assert.equal(await page.getByLabel("Category").inputValue(), "nature");
    const { body } = await tavrin.api("GET", "/api/catalog");
    const stored = body.assets.find((a) => a.id === byKey.forest.id);
    assert.deepEqual([stored.tags, stored.description, stored.category], [["forest", "moss"], "A path through tall pines", "nature"]);

    await page.setViewportSize(NARROW);
    await screenshot(page, "detail-390x844");
    await page.setViewportSize(WIDE);
  });

  it("moves with the arrow keys and closes with Escape", async () => {
    await openDashboard();
    // In the grid, arrows move the focus from card to card, a row at a time up and down.
    await page.setViewportSize(NARROW); // two cards to a row
    // The grid lays itself out again on the next frames after a resize; focus a card of the new
    // layout, not one about to be replaced.
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    await page.locator(".card-open").first().focus();
    const focused = () => page.evaluate(() => document.activeElement?.closest(".card")?.querySelector(".card-title")?.textContent);
    const keys = [
      ["ArrowRight", "Pricing page"],
      ["ArrowDown", "Launch clip"],
      ["ArrowLeft", "Quarterly report"],
      ["ArrowUp", "Forest path"],
      ["ArrowUp", "Forest path"], // nothing above the first row
      ["End", "Sunset at the pier"],
      ["Home", "Forest path"],
    ];
    for (const [key, want] of keys) {
      await page.keyboard.press(key);
      assert.equal(await focused(), want, key);
    }
    await page.setViewportSize(WIDE);

    await openCard("Pricing page");
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.querySelector("#detail-title")?.textContent === "Quarterly report");
    // A PDF is previewed in a frame, a drawing as a picture.
    assert.equal(await page.locator(".detail iframe").count(), 1);
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction(() => document.querySelector("#detail-title")?.textContent === "Forest path");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".detail").isHidden(), true);
    // Focus returns to the card that was open.
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".card")?.textContent?.includes("Forest path")), true);
  });

  it("deletes after confirmation: the card and the file go", async () => {
    await openDashboard();
    const file = join(tavrin.root, "assets", byKey.report.fileName);
    assert.ok(existsSync(file));
    await openCard("Quarterly report");

    // Cancelling keeps everything.
    await page.keyboard.press("Delete");
    await page.getByRole("dialog", { name: /Delete “Quarterly report”/ }).waitFor();
    await screenshot(page, "confirm-delete");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.locator("dialog").waitFor({ state: "hidden" });
    assert.ok(existsSync(file));

    await page.locator(".detail").focus();
    await page.keyboard.press("Delete");
    await page.locator("dialog").waitFor();
    // Cancelled and asked again at once: the first closing's late "close" event must not cancel
    // the second question.
    const stillOpen = await page.evaluate(async () => {
      const dialog = document.querySelector("dialog");
      dialog.querySelector('button[value="cancel"]').click();
      document.querySelector(".detail").dispatchEvent(new KeyboardEvent("keydown", { key: "Delete", bubbles: true }));
      await new Promise((ok) => setTimeout(ok, 100)); // let the queued events run
      return dialog.open;
    });
    assert.equal(stillOpen, true);
    await page.locator("dialog").getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(() => ![...document.querySelectorAll(".card-title")].some((t) => t.textContent === "Quarterly report"));
    // The deletion is carried out once its "Undo" has run out.
    const undo = page.locator(".toast", { hasText: "Deleted “Quarterly report”" });
    await undo.getByRole("button", { name: "Undo" }).waitFor();
    await undo.waitFor({ state: "detached", timeout: 20_000 });
    // The file goes first and the thumbnail after it, in the same request: wait for both.
    const thumbnail = join(tavrin.root, "thumbnails", `${byKey.report.id}_thumb.jpg`);
    for (let i = 0; i < 100 && (existsSync(file) || existsSync(thumbnail)); i++) await new Promise((ok) => setTimeout(ok, 100));
    assert.equal(existsSync(file), false);
    assert.equal(existsSync(thumbnail), false);
    const { body } = await tavrin.api("GET", "/api/catalog");
    assert.equal(body.assets.some((a) => a.id === byKey.report.id), false);
    await page.reload();
    await page.waitForSelector(".card");
    assert.equal((await cardTitles()).includes("Quarterly report"), false);
  });

  it("uploads two dropped files, which appear once processed", async () => {
    await openDashboard();
    const before = (await cardTitles()).length;
    const scratch = await newPage(browser.context);
    const pngs = await drawPictures(scratch, [
      { width: 64, height: 48, color: "#c62828", type: "image/png" },
      { width: 48, height: 64, color: "#00838f", type: "image/png" },
    ]);
    await scratch.close();
    const files = [
      { name: "drop-one.png", b64: pngs[0].toString("base64") },
      { name: "drop-two.png", b64: pngs[1].toString("base64") },
    ];
    await page.evaluate((list) => {
      const dt = new DataTransfer();
      for (const f of list) {
        const bytes = Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0));
        dt.items.add(new File([bytes], f.name, { type: "image/png" }));
      }
      for (const type of ["dragenter", "dragover", "drop"]) {
        document.body.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
      }
    }, files);
    await page.locator(".toast", { hasText: "Added 2 files" }).waitFor();
    await page.waitForFunction(
      (n) => document.querySelectorAll(".card").length === n,
      before + 2,
      { timeout: 60_000 },
    );
    const titles = await cardTitles();
    assert.deepEqual(titles.slice(0, 2).sort(), ["drop-one.png", "drop-two.png"]);
    await page.locator(".card", { hasText: "drop-one.png" }).locator("img").evaluate(
      (img) => img.complete || new Promise((ok) => img.addEventListener("load", ok, { once: true })),
    );
    await screenshot(page, "after-upload");
  });

  it("starts over the ordinary way when the catalog asked for on load is refused", async () => {
    let refused = 0;
    await page.route("**/api/catalog", (route) => {
      // Asking whether a catalog already held changed is not asking for it again.
      if (route.request().headers()["if-none-match"]) return route.continue();
      if (refused++ === 0) return route.fulfill({ status: 503, body: "" });
      return route.continue();
    });
    try {
      await openDashboard();
      const stored = (await tavrin.api("GET", "/api/catalog")).body.assets.map((a) => a.pageTitle || a.originalName);
      assert.deepEqual((await cardTitles()).sort(), stored.sort());
      assert.equal(refused, 2, "the catalog was asked for again after the refusal");
    } finally {
      await page.unroute("**/api/catalog");
    }
  });

  it("tells when the program cannot be reached", async () => {
    await openDashboard();
    await tavrin.stop();
    await page.locator(".banner", { hasText: "Cannot reach the Tavrin server" }).waitFor({ timeout: 10_000 });
    assert.equal(await page.locator(".status").textContent(), "Offline");
    await screenshot(page, "unreachable");
  });
});
