// Every main view of the dashboard in light and dark, wide and on a phone, against the real
// program with one small library that looks like someone's: pictures in varied colours with
// titles, tags, descriptions and categories, an exact and a near copy, a PDF and a video, search
// vectors for "More like this". Each view is opened, proven shown by the element that makes it,
// photographed as gallery-<scheme>-<view>-<W>x<H>.png and its text contrast measured: a view that
// does not open or has text that does not read fails. A second program with an empty library
// gives the first-run view.

import assert from "node:assert/strict";
import { readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { contrastProblems } from "./lib/contrast.mjs";
import { assetRecord, drawPictures, writeAssetFiles, writeCatalog } from "./lib/library.mjs";
import { startModelServer } from "./lib/model_server.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const EMBEDDING_MODEL = "test-embed";
const DIMENSION = 256;
const SIZES = [
  ["1280x800", { width: 1280, height: 800 }],
  ["390x844", { width: 390, height: 844 }],
];
const mod = process.platform === "darwin" ? "Meta" : "Control";

// Newest first. `steps` pictures are bands of one colour in shades, each with a perceptual hash
// of its own, so that only the copies meant as copies are found as such.
const PICTURES = [
  { title: "Harbour at dawn", color: "#1565c0", pattern: "to-colour", tags: ["harbour", "morning", "sea"], category: "photo", description: "Fishing boats moored in a calm harbour as the sky turns blue." },
  { title: "Harbour at dawn (copy)", copyOf: 0, tags: ["harbour"], category: "photo" },
  { title: "Festival poster", color: "#c62828", pattern: "to-white", tags: ["poster", "red", "festival"], category: "design", description: "A red festival poster fading to white at the right edge." },
  { title: "Festival poster (PNG)", color: "#c62828", pattern: "to-white", type: "image/png", tags: ["poster", "red"], category: "design" },
  { title: "Garden fence", color: "#2e7d32", pattern: "stripes", tags: ["garden", "green"], category: "photo", description: "Green painted fence boards in the afternoon sun." },
  { title: "Brick wall swatches", color: "#bf360c", steps: "+--+-++-", tags: ["texture", "brick"], category: "texture", description: "Nine shades of brick red, for a colour study." },
  { title: "Ocean palette", color: "#0277bd", steps: "++-+--+-", tags: ["palette", "blue", "sea"], category: "palette", description: "Shades of ocean blue in upright bands." },
  { title: "Moss study", color: "#33691e", steps: "-+++--+-", tags: ["texture", "green"], category: "texture" },
  { title: "Sunflower field", color: "#f9a825", steps: "+-+++---", tags: ["flowers", "yellow", "summer"], category: "photo", description: "Rows of sunflowers under a hazy summer sky." },
  { title: "Plum gradient", color: "#6a1b9a", steps: "--++-+-+", tags: ["palette", "purple"], category: "palette" },
  { title: "Lagoon colours", color: "#00838f", steps: "-++--++-", tags: ["palette", "sea", "teal"], category: "palette", description: "Teal and turquoise bands taken from a lagoon photo." },
  { title: "Clay pots", color: "#8d6e63", steps: "+++--+--", tags: ["pottery", "brown"], category: "photo", description: "Terracotta pots stacked by a potter's wheel." },
];
// Dropped into the inbox for the import view, and taken out again before the next one: enough
// of them that the import lasts a few of the program's progress reports. Each has a shade pattern
// of its own (no seeded picture's).
const SEEDED_STEPS = new Set(PICTURES.map((p) => p.steps).concat("-+-+++--"));
const ARRIVING = Array.from({ length: 64 }, (_, i) => (i * 37 + 11) % 256)
  .map((n) => [...n.toString(2).padStart(8, "0")].map((b) => (b === "1" ? "+" : "-")).join(""))
  .filter((steps) => !SEEDED_STEPS.has(steps) && /\+/.test(steps) && /-/.test(steps))
  .slice(0, 24)
  .map((steps, i) => ({ steps, color: ["#ad1457", "#4527a0", "#00695c", "#ef6c00", "#283593", "#558b2f"][i % 6] }));
// The asset the panel views show, and the one "More like this" starts from.
const DESCRIBED = "Ocean palette";

describe("dashboard gallery", () => {
  let browser;
  let models;
  let tavrin;
  let empty;
  let page;
  const records = [];

  before(async () => {
    browser = await launch();
    const scratch = await newPage(browser.context);
    const drawn = await drawPictures(
      scratch,
      PICTURES.map((p) => p.copyOf === undefined && { width: 320, height: 240, type: p.type ?? "image/jpeg", pattern: p.pattern ?? "steps", color: p.color, steps: p.steps }).filter(Boolean),
    );
    // Thumbnails are JPEG whatever the file is.
    const [pngThumb, pageThumb, videoThumb, ...arriving] = await drawPictures(scratch, [
      { width: 160, height: 120, color: "#c62828", type: "image/jpeg", pattern: "to-white" },
      { width: 240, height: 320, color: "#eceff1", type: "image/jpeg", label: "Q3" },
      { width: 320, height: 180, color: "#37474f", type: "image/jpeg", pattern: "steps", steps: "-+-+++--" },
      // Large enough that the import outlasts a round of the once-a-second status report, which
      // is what tells the page an import is going on (at 1200x900 a fast machine took all 24 in
      // between two rounds, and the header never said "Importing").
      ...ARRIVING.map((a) => ({ width: 2400, height: 1800, type: "image/jpeg", pattern: "steps", ...a })),
    ]);
    await scratch.close();

    const at = (i) => new Date(Date.UTC(2024, 4, 20, 12, 0) - i * 3_600_000).toISOString().replace("Z", "+00:00");
    const files = [];
    let next = 0;
    PICTURES.forEach((p, i) => {
      const file = p.copyOf === undefined ? drawn[next++] : files[p.copyOf][1];
      const png = p.type === "image/png";
      const rec = assetRecord({
        ext: png ? "png" : "jpg",
        mimeType: png ? "image/png" : "image/jpeg",
        pageTitle: p.title,
        originalName: `${p.title.toLowerCase().replace(/[^a-z0-9]+/g, "-")}.${png ? "png" : "jpg"}`,
        sourceDomain: i % 3 === 0 ? "photos.example.org" : "",
        sourceUrl: i % 3 === 0 ? `https://photos.example.org/${i}.jpg` : "",
        width: 320,
        height: 240,
        fileSize: file.length,
        savedAt: at(i),
        tags: p.tags,
        description: p.description ?? null,
        category: p.category,
        colorPalette: p.color ? [p.color.toUpperCase(), "#FFFFFF"] : PICTURES[p.copyOf].color && [PICTURES[p.copyOf].color.toUpperCase(), "#FFFFFF"],
        aiEnriched: Boolean(p.description),
      });
      records.push(rec);
      files.push([rec, file, png ? pngThumb : file]);
    });
    const report = assetRecord({
      ext: "pdf",
      type: "pdf",
      mimeType: "application/pdf",
      pageTitle: "Quarterly report",
      originalName: "quarterly-report.pdf",
      savedAt: at(12),
      tags: ["report", "finance"],
      category: "document",
      description: "A four-page quarterly report with sales charts.",
      aiEnriched: true,
    });
    const clip = assetRecord({
      ext: "mp4",
      type: "video",
      mimeType: "video/mp4",
      pageTitle: "Launch clip",
      originalName: "launch-clip.mp4",
      width: 320,
      height: 180,
      savedAt: at(13),
      tags: ["video", "launch"],
      category: "video",
    });
    files.push([report, Buffer.from("%PDF-1.4\n%%EOF\n"), pageThumb], [clip, Buffer.alloc(64), videoThumb]);
    records.push(report, clip);

    models = await startModelServer({ dim: DIMENSION });
    const vectors = {};
    // The stand-in's vectors are bags of words: shared words make assets alike.
    for (const r of records) vectors[r.id] = await models.embed(`${r.pageTitle} ${r.tags.join(" ")}`);
    [tavrin, empty] = await Promise.all([
      new Tavrin({
        config: { ollamaUrl: models.url, ollamaVisionModel: "llava", ollamaEmbeddingModel: EMBEDDING_MODEL },
        seed: (root) => {
          writeCatalog(root, files.map(([r]) => r).reverse());
          for (const [r, file, thumb] of files) writeAssetFiles(root, r, file, thumb);
          writeFileSync(join(root, "embeddings.json"), JSON.stringify({ model: EMBEDDING_MODEL, dimension: DIMENSION, vectors }));
        },
      }).start(),
      new Tavrin().start(),
    ]);
    tavrin.arriving = arriving;
    await tavrin.waitForLog(/Inbox watcher started/);
    // The program checks the seeded library for copies in the background; wait until it has.
    let groups;
    for (let i = 0; i < 400; i++) {
      const { body } = await tavrin.api("GET", "/api/duplicates");
      groups = body;
      if (body.indexed === body.total) break;
      await new Promise((ok) => setTimeout(ok, 50));
    }
    assert.deepEqual(
      groups.groups.map((g) => [g.kind, g.ids.map((id) => records.find((r) => r.id === id).pageTitle).sort()]),
      [
        ["exact", ["Harbour at dawn", "Harbour at dawn (copy)"]],
        ["near", ["Festival poster", "Festival poster (PNG)"]],
      ],
      "the copies meant as copies, and no others",
    );
    page = await newPage(browser.context);
  });

  after(async () => {
    await browser?.close();
    await Promise.all([tavrin?.stop(), empty?.stop()]);
    await models?.close();
  });

  const configureModels = (cfg) =>
    fetch(`${models.url}/_fake/config`, { method: "POST", body: JSON.stringify(cfg) }).then((r) => r.json());
  /** Every picture on the page loaded (or failed) and painted. */
  const settled = async () => {
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  };
  const openDashboard = async (program = tavrin) => {
    await page.goto(program.url + "/");
    await page.locator(".status", { hasText: "Idle" }).waitFor();
    if (program === tavrin) {
      await page.waitForSelector(".card");
      // The badges come with the duplicate groups, asked for once the feed is open.
      await page.waitForSelector(".copies-badge");
    }
  };
  /** The library as seeded: what an earlier round imported deleted, the inbox emptied. */
  const backToSeeded = async () => {
    const inbox = join(tavrin.root, "inbox");
    for (const name of readdirSync(inbox)) rmSync(join(inbox, name));
    const seeded = new Set(records.map((r) => r.id));
    const { body: catalog } = await tavrin.api("GET", "/api/catalog");
    for (const a of catalog.assets) {
      if (!seeded.has(a.id)) assert.equal((await tavrin.api("DELETE", `/api/assets/${a.id}`)).status, 200);
    }
    for (let i = 0; i < 200 && (await tavrin.api("GET", "/api/inbox")).body?.files?.length; i++) await new Promise((ok) => setTimeout(ok, 50));
  };
  const card = (title) => page.locator(".card-open", { hasText: title }).first();
  const openPanel = async (title) => {
    await card(title).click();
    await page.waitForFunction((t) => document.querySelector("#detail-title")?.textContent === t, title);
  };

  for (const scheme of ["light", "dark"]) {
    for (const [size, viewport] of SIZES) {
      it(`${scheme} at ${size}: every main view opens and reads well`, async () => {
        await page.emulateMedia({ colorScheme: scheme });
        await page.setViewportSize(viewport);
        await backToSeeded();
        const problems = [];
        const shoot = async (view) => {
          await settled();
          await screenshot(page, `gallery-${scheme}-${view}-${size}`);
          for (const p of await contrastProblems(page)) problems.push(`${view}: ${p}`);
        };

        await openDashboard();
        await shoot("grid");

        await openPanel(DESCRIBED);
        await page.locator(".detail .preview img").waitFor();
        assert.equal(await page.locator("#detail-description").inputValue(), PICTURES.find((p) => p.title === DESCRIBED).description);
        await shoot("detail");

        // The model server answers late (and then with nothing usable, so the asset stays as seeded).
        await configureModels({ rules: [{ path: "/api/generate", delay_ms: 4000, response: "no JSON here", times: 1 }] });
        await page.getByRole("button", { name: "Describe again" }).click();
        const busy = page.getByRole("button", { name: "Describing…" });
        await busy.waitFor();
        await settled();
        await screenshot(page, `gallery-${scheme}-describe-busy-${size}`);
        assert.equal(await busy.isVisible(), true, "still busy after the picture was taken");
        for (const p of await contrastProblems(page)) problems.push(`describe-busy: ${p}`);
        await page.locator(".toast", { hasText: `Could not describe “${DESCRIBED}” again` }).waitFor({ timeout: 15_000 });
        await configureModels({ rules: [] });

        await openDashboard();
        const quickLook = page.getByRole("dialog", { name: "Quick look" });
        await card("Sunflower field").focus();
        await page.keyboard.press("Space");
        await quickLook.locator("figcaption", { hasText: "Sunflower field" }).waitFor();
        await shoot("quick-look");
        await page.keyboard.press("Escape");
        await quickLook.waitFor({ state: "hidden" });

        for (const t of ["Festival poster", "Garden fence", "Moss study"]) await card(t).click({ modifiers: [mod] });
        assert.equal(await page.locator(".selection-count").textContent(), "3 selected");
        await shoot("selection");
        await page.keyboard.press("Escape");
        await page.locator(".selection-bar").waitFor({ state: "hidden" });

        await card("Moss study").focus();
        await page.keyboard.press("?");
        const help = page.getByRole("dialog", { name: "Keyboard shortcuts" });
        await help.waitFor();
        await shoot("shortcuts");
        await page.keyboard.press("Escape");
        await help.waitFor({ state: "hidden" });

        await page.locator(".dupes-chip").click();
        await page.locator(".dupe-group").nth(1).waitFor();
        assert.equal(await page.locator(".dupe-group").count(), 2);
        await shoot("duplicates");
        await page.locator(".dupes-chip").click();

        await openDashboard();
        await openPanel(DESCRIBED);
        await page.getByRole("button", { name: "More like this" }).click();
        await page.locator(".results-bar h2", { hasText: `Like “${DESCRIBED}”` }).waitFor();
        const { body: similar } = await tavrin.api("GET", `/api/assets/${records.find((r) => r.pageTitle === DESCRIBED).id}/similar`);
        assert.deepEqual(similar.results.map((r) => r.asset.pageTitle).slice(0, 2), ["Lagoon colours", "Plum gradient"]);
        assert.deepEqual(
          await page.locator(".card .card-title").allTextContents(),
          similar.results.map((r) => r.asset.pageTitle),
        );
        await shoot("more-like-this");

        await openDashboard(empty);
        await page.locator(".grid-empty .empty-title", { hasText: "The library is empty." }).waitFor();
        await shoot("empty");

        // An import: pictures and a file the inbox does not take dropped in at once.
        await openDashboard();
        const inbox = join(tavrin.root, "inbox");
        const names = tavrin.arriving.map((_, i) => `IMG_${2041 + i}.jpg`);
        // Every total the header tells while the files come in.
        await page.evaluate(() => {
          window.statusSeen = [];
          const status = document.querySelector(".status");
          new MutationObserver(() => window.statusSeen.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
        });
        tavrin.arriving.forEach((file, i) => {
          writeFileSync(join(tavrin.root, `${names[i]}.part`), file);
          renameSync(join(tavrin.root, `${names[i]}.part`), join(inbox, names[i]));
        });
        writeFileSync(join(inbox, "shopping-list.txt"), "bread\nmilk\n");
        await page.locator(".status", { hasText: /^Importing \d+ of \d+/ }).waitFor({ timeout: 15_000 });
        await shoot("importing");

        const notice = page.locator(".inbox-notice").getByRole("button", { name: "1 file in the inbox was not taken in" });
        await notice.waitFor({ timeout: 15_000 });
        await page.locator(".status", { hasText: "Idle" }).waitFor({ timeout: 30_000 });
        const totals = (await page.evaluate(() => window.statusSeen)).flatMap((t) => /^Importing \d+ of (\d+)/.exec(t)?.[1] ?? []);
        assert.notDeepEqual(totals, []);
        assert.deepEqual(
          totals.filter((n) => Number(n) > names.length),
          [],
          `never more files than were dropped in (${names.length}): ${totals}`,
        );
        await shoot("inbox-notice");
        await notice.click();
        const list = page.getByRole("dialog", { name: "Files not taken in" });
        await list.locator(".inbox-name", { hasText: "shopping-list.txt" }).waitFor();
        await shoot("inbox-list");
        await page.keyboard.press("Escape");
        const { body: catalog } = await tavrin.api("GET", "/api/catalog");
        assert.deepEqual(catalog.assets.filter((a) => names.includes(a.originalName)).length, names.length);

        assert.deepEqual(problems, [], `${scheme} ${size}: text that does not read well`);
        assert.deepEqual(page.errors, []);
      });
    }
  }
});
