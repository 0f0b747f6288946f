// The dashboard's views as a new user meets them: the grid laid out again on every width change,
// the detail panel's preview, unsaved edits, keyboard focus, text contrast, progress during an
// import, a phone-sized screen, and the way back from filters that match nothing.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { contrastProblems } from "./lib/contrast.mjs";
import { assetRecord, drawPictures, writeAssetFiles, writeCatalog } from "./lib/library.mjs";
import { decodePng } from "./lib/png.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 390, height: 844 };

const PDF = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

// Newest first. Long tags make a phone-sized card run out of room.
const SEED = [
  { title: "Harbour at dawn", type: "image", tags: ["harbour", "morning", "boats"], color: "#1565c0" },
  { title: "Annual report", type: "pdf", ext: "pdf", tags: ["finance"] },
  { title: "Mountain lake", type: "image", tags: ["photography", "landscape", "mountains"], color: "#2e7d32", big: true },
  { title: "Landing page", type: "website", tags: ["marketing"], color: "#6a1b9a" },
  { title: "Intro video", type: "video", ext: "mp4", tags: ["launch"] },
  { title: "Brand mark", type: "vector", ext: "svg", tags: ["logo"] },
  ...Array.from({ length: 10 }, (_, i) => ({ title: `Texture ${i + 1}`, type: "image", tags: ["texture"], color: "#8d6e63" })),
];
const MIME = { jpg: "image/jpeg", pdf: "application/pdf", mp4: "video/mp4", svg: "image/svg+xml" };
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><rect width="120" height="80" fill="#6a1b9a"/></svg>';

const nextFrames = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));

describe("dashboard layout", () => {
  let browser;
  let tavrin;
  let page;
  const byTitle = {};
  let inboxPictures;

  before(async () => {
    browser = await launch();
    const scratch = await newPage(browser.context);
    const pictures = await drawPictures(
      scratch,
      SEED.map((s) => ({ width: s.big ? 1600 : 320, height: s.big ? 1200 : 240, color: s.color ?? "#888888", type: "image/jpeg" })),
    );
    inboxPictures = await drawPictures(
      scratch,
      Array.from({ length: 3 }, (_, i) => ({ width: 64, height: 48, color: ["#c62828", "#00838f", "#f9a825"][i], type: "image/png" })),
    );
    await scratch.close();
    const records = SEED.map((s, i) => {
      const ext = s.ext ?? "jpg";
      const rec = assetRecord({
        ext,
        type: s.type,
        mimeType: MIME[ext],
        pageTitle: s.title,
        originalName: `${s.title.toLowerCase().replaceAll(" ", "-")}.${ext}`,
        tags: s.tags,
        colorPalette: s.color ? [s.color.toUpperCase(), "#FFFFFF"] : null,
        width: ext === "jpg" ? (s.big ? 1600 : 320) : null,
        height: ext === "jpg" ? (s.big ? 1200 : 240) : null,
        description: s.type === "image" ? `A picture called ${s.title}. ${"It has a long description. ".repeat(12)}` : null,
        savedAt: new Date(Date.UTC(2024, 4, 1, 12, 0) - i * 60_000).toISOString().replace("Z", "+00:00"),
      });
      byTitle[s.title] = rec;
      return { rec, seed: s, picture: pictures[i] };
    });
    tavrin = await new Tavrin({
      seed: (root) => {
        writeCatalog(root, records.map((r) => r.rec).reverse());
        for (const { rec, seed, picture } of records) {
          const ext = seed.ext ?? "jpg";
          const file = ext === "svg" ? SVG : ext === "pdf" ? PDF : ext === "mp4" ? Buffer.alloc(64) : picture;
          writeAssetFiles(root, rec, file, picture);
        }
      },
    }).start();
    page = await newPage(browser.context, WIDE);
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
  });

  const openDashboard = async (viewport = WIDE) => {
    await page.setViewportSize(viewport);
    await page.goto(tavrin.url + "/");
    await page.waitForSelector(".card");
    await page.waitForFunction(() => document.querySelector(".status")?.textContent === "Idle");
  };
  const openCard = async (title) => {
    await page.locator(".card-open", { hasText: title }).click();
    await page.waitForFunction((t) => document.querySelector("#detail-title")?.textContent === t, title);
  };
  const showing = (title) => page.waitForFunction((t) => document.querySelector("#detail-title")?.textContent === t, title);

  it("lays the grid out again when the detail panel closes: no card overlaps another", async () => {
    await openDashboard();
    await openCard("Harbour at dawn");
    await nextFrames(page);
    await page.keyboard.press("Escape");
    await nextFrames(page);
    const boxes = await page.locator(".card").evaluateAll((cards) =>
      cards.map((c) => {
        const r = c.getBoundingClientRect();
        return { l: r.left, r: r.right, t: r.top, b: r.bottom };
      }),
    );
    const width = await page.locator(".grid-scroll").evaluate((g) => g.clientWidth);
    assert.ok(boxes.length > 6);
    for (const [i, a] of boxes.entries()) {
      assert.ok(a.r <= width, `card ${i} ends at ${a.r}, past the grid's ${width}`);
      for (const b of boxes.slice(i + 1)) {
        const overlap = Math.min(a.r, b.r) - Math.max(a.l, b.l) > 1 && Math.min(a.b, b.b) - Math.max(a.t, b.t) > 1;
        assert.equal(overlap, false, `cards overlap: ${JSON.stringify([a, b])}`);
      }
    }
    // The six cards of the first row fill it.
    const firstRow = boxes.filter((b) => Math.abs(b.t - boxes[0].t) < 1);
    assert.ok(width - Math.max(...firstRow.map((b) => b.r)) < 40, "the first row reaches the right edge");
  });

  it("previews at the panel's width without enlarging past the file, and a PDF at a readable height", async () => {
    await openDashboard();
    const cases = [
      // [title, the picture's size on screen]: a small file at its own size, a large one fitted.
      ["Harbour at dawn", (w) => ({ width: 320, height: 240 }), null],
      ["Mountain lake", (w) => ({ width: w, height: Math.round((w * 3) / 4) }), null],
    ];
    for (const [title, want] of cases) {
      await openCard(title);
      const img = page.locator(".detail .preview img");
      await img.evaluate((i) => i.complete || new Promise((ok) => i.addEventListener("load", ok, { once: true })));
      const inner = await page.locator(".detail .preview").evaluate((p) => p.clientWidth);
      const box = await img.boundingBox();
      const w = want(inner);
      assert.ok(Math.abs(box.width - w.width) <= 1 && Math.abs(box.height - w.height) <= 1, `${title}: ${box.width}×${box.height}, want ${w.width}×${w.height}`);
    }
    await openCard("Annual report");
    const frame = await page.locator(".detail .preview iframe").boundingBox();
    assert.ok(frame.height >= 0.6 * WIDE.height, `the PDF frame is ${frame.height} px high`);
    assert.ok(frame.width >= 400, `the PDF frame is ${frame.width} px wide`);
    await screenshot(page, "detail-pdf-1280x800");
  });

  it("keeps unsaved description and category edits when moving to the next asset", async () => {
    await openDashboard();
    await openCard("Landing page");
    await page.getByLabel("Description").fill("Spring campaign landing page");
    await page.getByLabel("Category").fill("campaigns");
    await page.getByRole("button", { name: "Next asset" }).click();
    await showing("Intro video");
    await page.locator(".toast", { hasText: "Saved your changes to “Landing page”" }).waitFor();
    const { body } = await tavrin.api("GET", "/api/catalog");
    const stored = body.assets.find((a) => a.id === byTitle["Landing page"].id);
    assert.deepEqual([stored.description, stored.category], ["Spring campaign landing page", "campaigns"]);
    // Nothing typed: moving on saves nothing.
    const before = (await tavrin.api("GET", "/api/catalog")).body;
    await page.getByRole("button", { name: "Next asset" }).click();
    await showing("Brand mark");
    await page.getByRole("button", { name: "Close details" }).click();
    assert.deepEqual((await tavrin.api("GET", "/api/catalog")).body, before);
  });

  it("marks the card on display, keeps one tab stop in the grid and draws the focus ring whole", async () => {
    await openDashboard();
    const tabStops = () => page.locator('.card-open:not([tabindex="-1"])').evaluateAll((l) => l.map((b) => b.textContent));
    assert.equal((await tabStops()).length, 1, "one card in the Tab order");
    // Tab from the search box's neighbourhood reaches the grid once, then leaves it.
    await page.locator(".card-open").first().focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    const stops = await tabStops();
    assert.equal(stops.length, 1);
    assert.match(stops[0], /Mountain lake/, "the tab stop follows the arrows");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".card-open")), false, "Tab leaves the grid");
    await page.keyboard.press("Shift+Tab");
    assert.match(await page.evaluate(() => document.activeElement?.textContent), /Mountain lake/, "Shift+Tab comes back to it");

    // The focus ring shows all around the card, also to its left, outside the card's box.
    const open = page.locator(".card-open", { hasText: "Mountain lake" });
    const box = await open.boundingBox();
    const png = decodePng(await page.screenshot({ clip: { x: box.x - 4, y: box.y + box.height / 2, width: 4, height: 1 } }));
    const ring = [0, 1, 2, 3].map((x) => png.pixel(x, 0));
    assert.ok(
      ring.some(([r, g, b]) => b > 150 && r < 80),
      `no focus ring left of the card: ${JSON.stringify(ring)}`,
    );

    await page.keyboard.press("Enter");
    await showing("Mountain lake");
    const current = () => page.locator('.card[aria-current="true"] .card-title').allTextContents();
    assert.deepEqual(await current(), ["Mountain lake"]);
    await page.getByRole("button", { name: "Next asset" }).click();
    await showing("Landing page");
    assert.deepEqual(await current(), ["Landing page"]);
    await page.getByRole("button", { name: "Close details" }).click();
    assert.deepEqual(await current(), []);
  });

  it("has text contrast of at least 4.5:1 in the grid, the panel, the filters and the empty state", async () => {
    await openDashboard();
    const problems = [];
    problems.push(...(await contrastProblems(page)));
    await openCard("Harbour at dawn");
    problems.push(...(await contrastProblems(page)));
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: /^Image/ }).click();
    await page.getByRole("searchbox", { name: "Search the library" }).fill("no such thing");
    await page.locator(".grid-empty").waitFor();
    problems.push(...(await contrastProblems(page)));
    assert.deepEqual(problems, []);
  });

  it("on a phone: card tags are never cut, and the type filters show that they scroll", async () => {
    await openDashboard(NARROW);
    await nextFrames(page);
    const cut = await page.locator(".card-meta").evaluateAll((metas) =>
      metas.flatMap((m) => {
        const box = m.getBoundingClientRect();
        return [...m.querySelectorAll(".tag")]
          .map((t) => ({ t, r: t.getBoundingClientRect() }))
          .filter(({ r }) => r.top < box.bottom) // on the visible line
          .filter(({ t, r }) => r.right > box.right + 0.5 || t.scrollWidth > t.clientWidth)
          .map(({ t }) => t.textContent);
      }),
    );
    assert.deepEqual(cut, []);
    const hint = page.getByRole("button", { name: "More type filters" });
    assert.equal(await hint.isVisible(), true, "the row says it scrolls");
    await screenshot(page, "grid-phone-filters-390x844");
    const last = page.locator(".type-bar .filter-chip").last();
    for (let i = 0; i < 5 && (await hint.isVisible()); i++) {
      await hint.click();
      await page.waitForTimeout(400); // the smooth scroll
    }
    const bar = await page.locator(".type-bar").boundingBox();
    const chip = await last.boundingBox();
    assert.ok(chip.x + chip.width <= bar.x + bar.width + 1, "the last type filter is reachable in full");
    assert.equal(await hint.isVisible(), false, "at the end of the row the hint goes");
    await page.setViewportSize(WIDE);
  });

  it("shows each asset from the top of the panel, and offers to clear filters that match nothing", async () => {
    await openDashboard();
    await openCard("Harbour at dawn");
    await page.locator(".detail-body").evaluate((b) => (b.scrollTop = b.scrollHeight));
    assert.ok((await page.locator(".detail-body").evaluate((b) => b.scrollTop)) > 0);
    await page.getByRole("button", { name: "Next asset" }).click();
    await showing("Annual report");
    assert.equal(await page.locator(".detail-body").evaluate((b) => b.scrollTop), 0);
    await page.keyboard.press("Escape");

    // A tag filter whose only asset is deleted leaves an empty grid with a way back.
    await page.locator(".card", { hasText: "Annual report" }).getByRole("button", { name: "Show assets tagged finance" }).click();
    await openCard("Annual report");
    await page.keyboard.press("Delete");
    await page.locator("dialog").getByRole("button", { name: "Delete" }).click();
    const clear = page.locator(".grid-empty").getByRole("button", { name: "Clear filters" });
    await clear.waitFor();
    await screenshot(page, "empty-filter-1280x800");
    await clear.click();
    assert.equal(await page.locator(".card").count() > 10, true);
    assert.equal(await page.locator(".active-tag").count(), 0);
  });

  it("shows an import as it happens: new assets appear as each is taken in", async () => {
    await openDashboard();
    const before = await page.locator(".card").count();
    await page.locator(".status", { hasText: "Idle" }).waitFor();
    // The header's count during an import is checked with a scripted feed in
    // dashboard_live.test.mjs; here the real program takes the files in.
    inboxPictures.forEach((png, i) => writeFileSync(join(tavrin.root, "inbox", `import-${i}.png`), png));
    await page.waitForFunction((n) => document.querySelectorAll(".card").length === n, before + 3, { timeout: 30_000 });
    await screenshot(page, "importing-1280x800");
    await page.locator(".status", { hasText: "Idle" }).waitFor();
  });
});
