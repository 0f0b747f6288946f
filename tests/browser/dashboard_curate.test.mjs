// Curating in the dashboard: selecting many assets (Ctrl/Cmd-click, Shift-click, Ctrl/Cmd-A),
// changing them all at once, deleting with a grace time that "Undo" ends, and dragging a card
// out as its file.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { assetRecord, drawPictures, writeAssetFiles, writeCatalog } from "./lib/library.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const WIDE = { width: 1280, height: 800 };
// Newest first.
const TITLES = ["Red kite", "Blue door", "Green field", "Grey wall", "Old map", "Night sky", "Sea glass", "Clay pot"];
const COLORS = ["#c62828", "#1565c0", "#2e7d32", "#757575", "#8d6e63", "#1a237e", "#00838f", "#bf360c"];

describe("dashboard curation", () => {
  let browser;
  let tavrin;
  let page;
  const records = [];

  before(async () => {
    browser = await launch();
    const scratch = await newPage(browser.context);
    const pictures = await drawPictures(scratch, COLORS.map((color) => ({ width: 200, height: 150, color, type: "image/jpeg" })));
    await scratch.close();
    TITLES.forEach((title, i) => {
      records.push(
        assetRecord({
          pageTitle: title,
          originalName: `${title.toLowerCase().replace(" ", "-")}.jpg`,
          tags: ["sample"],
          width: 200,
          height: 150,
          fileSize: pictures[i].length,
          colorPalette: [COLORS[i].toUpperCase()],
          savedAt: new Date(Date.UTC(2024, 4, 1, 12, 0) - i * 60_000).toISOString().replace("Z", "+00:00"),
        }),
      );
    });
    tavrin = await new Tavrin({
      seed: (root) => {
        writeCatalog(root, [...records].reverse());
        records.forEach((rec, i) => writeAssetFiles(root, rec, pictures[i], pictures[i]));
      },
    }).start();
    page = await newPage(browser.context, WIDE);
    // The page's clock is the test's: the "Undo" grace time passes when the test says so.
    await page.clock.install();
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
  });

  const openDashboard = async () => {
    await page.goto(tavrin.url + "/");
    await page.waitForSelector(".card");
    await page.waitForFunction(() => document.querySelector(".status")?.textContent === "Idle");
  };
  const card = (title) => page.locator(".card-open", { hasText: title });
  const selectedTitles = () => page.locator(".card.selected .card-title").allTextContents();
  const catalog = async () => (await tavrin.api("GET", "/api/catalog")).body.assets;
  const isMac = process.platform === "darwin";
  const mod = isMac ? "Meta" : "Control";

  it("selects with Ctrl/Cmd-click, Shift-click ranges and Ctrl/Cmd-A, and clears with Escape", async () => {
    await openDashboard();
    await card("Blue door").click({ modifiers: [mod] });
    await card("Old map").click({ modifiers: [mod] });
    assert.deepEqual(await selectedTitles(), ["Blue door", "Old map"]);
    assert.equal(await page.locator(".detail").isHidden(), true, "a modified click opens nothing");
    await card("Old map").click({ modifiers: [mod] });
    assert.deepEqual(await selectedTitles(), ["Blue door"]);
    // Shift-click: from the last card clicked (Old map) to this one.
    await card("Sea glass").click({ modifiers: ["Shift"] });
    assert.deepEqual((await selectedTitles()).sort(), ["Blue door", "Night sky", "Old map", "Sea glass"].sort());
    assert.equal(await page.locator(".selection-count").textContent(), "4 selected");
    await screenshot(page, "selection-1280x800");
    await page.keyboard.press("Escape");
    assert.deepEqual(await selectedTitles(), []);
    assert.equal(await page.locator(".selection-bar").isHidden(), true);
    await page.locator(".grid-scroll").focus();
    await page.keyboard.press(`${mod}+a`);
    assert.equal((await selectedTitles()).length, TITLES.length);
    // A plain click opens the card and ends the selection.
    await card("Clay pot").click();
    assert.deepEqual(await selectedTitles(), []);
    await page.keyboard.press("Escape");
  });

  it("adds and removes a tag and sets the category on every selected asset", async () => {
    await openDashboard();
    const picked = ["Red kite", "Green field", "Night sky"];
    for (const t of picked) await card(t).click({ modifiers: [mod] });
    const bar = page.getByRole("toolbar", { name: "Selected assets" });
    await bar.getByLabel("Tag for the selected assets").fill("Favourite");
    await bar.getByRole("button", { name: "Add tag" }).click();
    await page.locator(".toast", { hasText: "Tagged “Favourite” 3 assets" }).waitFor();
    await bar.getByLabel("Category for the selected assets").fill("keep");
    await bar.getByRole("button", { name: "Set category" }).click();
    await page.locator(".toast", { hasText: "3 assets" }).last().waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent.startsWith("Set the category")));
    let stored = await catalog();
    for (const a of stored) {
      const want = picked.includes(a.pageTitle);
      assert.equal(a.tags.includes("favourite"), want, a.pageTitle);
      assert.equal(a.category === "keep", want, a.pageTitle);
    }
    await bar.getByLabel("Tag for the selected assets").fill("sample");
    await bar.getByRole("button", { name: "Remove tag" }).click();
    await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent.startsWith("Removed the tag")));
    stored = await catalog();
    for (const a of stored) assert.deepEqual(a.tags, picked.includes(a.pageTitle) ? ["favourite"] : ["sample"], a.pageTitle);
    await page.keyboard.press("Escape");
  });

  it("deletes nothing when a bulk delete is undone, and every card comes back", async () => {
    await openDashboard();
    const deletes = [];
    const onRequest = (r) => r.method() === "DELETE" && deletes.push(r.url());
    page.on("request", onRequest);
    try {
      const before = await page.locator(".card .card-title").allTextContents();
      for (const t of ["Grey wall", "Old map", "Clay pot"]) await card(t).click({ modifiers: [mod] });
      await page.getByRole("toolbar", { name: "Selected assets" }).getByRole("button", { name: "Delete…" }).click();
      await page.getByRole("dialog", { name: /Delete 3 assets\?/ }).getByRole("button", { name: "Delete" }).click();
      const toast = page.locator(".toast", { hasText: "Deleted 3 assets" });
      await toast.waitFor();
      assert.equal(await page.locator(".card").count(), before.length - 3, "the cards leave at once");
      await screenshot(page, "undo-delete-1280x800");
      await toast.getByRole("button", { name: "Undo" }).click();
      await page.clock.fastForward(60_000);
      assert.deepEqual(await page.locator(".card .card-title").allTextContents(), before);
      assert.deepEqual(deletes, []);
      assert.equal((await catalog()).length, TITLES.length);
      for (const r of records) assert.ok(existsSync(join(tavrin.root, "assets", r.fileName)), r.pageTitle);

      // Not undone: once the grace time is over the program deletes them.
      for (const t of ["Grey wall", "Clay pot"]) await card(t).click({ modifiers: [mod] });
      await page.getByRole("toolbar", { name: "Selected assets" }).getByRole("button", { name: "Delete…" }).click();
      await page.getByRole("dialog", { name: /Delete 2 assets\?/ }).getByRole("button", { name: "Delete" }).click();
      await page.locator(".toast", { hasText: "Deleted 2 assets" }).waitFor();
      assert.deepEqual(deletes, [], "nothing is deleted before the grace time ends");
      await page.clock.fastForward(60_000);
      await page.waitForFunction(() => !document.querySelector(".toast-action"));
      for (let i = 0; i < 100 && deletes.length < 2; i++) await new Promise((ok) => setTimeout(ok, 50));
      const gone = records.filter((r) => ["Grey wall", "Clay pot"].includes(r.pageTitle));
      for (let i = 0; i < 100 && (await catalog()).length > TITLES.length - 2; i++) await new Promise((ok) => setTimeout(ok, 50));
      assert.deepEqual((await catalog()).map((a) => a.pageTitle).sort(), TITLES.filter((t) => !["Grey wall", "Clay pot"].includes(t)).sort());
      for (const r of gone) assert.equal(existsSync(join(tavrin.root, "assets", r.fileName)), false, r.pageTitle);
    } finally {
      page.off("request", onRequest);
    }
  });

  it("drags a card out as its file: a download of the file route with its name and type", async () => {
    await openDashboard();
    const rec = records.find((r) => r.pageTitle === "Red kite");
    const carried = await card("Red kite").evaluate((el) => {
      const dt = new DataTransfer();
      el.dispatchEvent(new DragEvent("dragstart", { dataTransfer: dt, bubbles: true, cancelable: true }));
      return { download: dt.getData("DownloadURL"), uri: dt.getData("text/uri-list") };
    });
    const url = `${tavrin.url}/api/assets/${rec.id}/file`;
    assert.equal(carried.download, `image/jpeg:red-kite.jpg:${url}`);
    assert.equal(carried.uri, url);
    const res = await fetch(url);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "image/jpeg");
  });
});
