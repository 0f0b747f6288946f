// Curating in the dashboard: selecting many assets (Ctrl/Cmd-click, Shift-click, Ctrl/Cmd-A),
// changing them all at once, deleting with a grace time that "Undo" ends, and dragging a card
// out as its file.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { contrastProblems } from "./lib/contrast.mjs";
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

  // After the deletions above: six assets, three tagged "favourite", three "sample".
  const LEFT = ["Red kite", "Blue door", "Green field", "Old map", "Night sky", "Sea glass"];
  const titles = () => page.locator(".card .card-title").allTextContents();

  it("sorts by name, age and size, and remembers the sort and the thumbnail size", async () => {
    await openDashboard();
    assert.deepEqual(await titles(), LEFT);
    const sort = page.getByRole("combobox", { name: "Sort" });
    await sort.selectOption({ label: "Name" });
    assert.deepEqual(await titles(), [...LEFT].sort());
    await sort.selectOption({ label: "Oldest first" });
    assert.deepEqual(await titles(), [...LEFT].reverse());
    await sort.selectOption({ label: "File size" });
    const bySize = [...records].filter((r) => LEFT.includes(r.pageTitle)).sort((a, b) => b.fileSize - a.fileSize).map((r) => r.pageTitle);
    assert.deepEqual(await titles(), bySize);
    const width = () => page.locator(".card").first().evaluate((c) => c.getBoundingClientRect().width);
    const medium = await width();
    await page.getByRole("combobox", { name: "Thumbnail size" }).selectOption({ label: "Large" });
    const large = await width();
    assert.ok(large > medium * 1.3, `large cards ${large} px, medium ${medium} px`);
    await page.reload();
    await page.waitForSelector(".card");
    assert.deepEqual(await titles(), bySize, "the sort is remembered");
    assert.equal(await width(), large, "the size is remembered");
    await page.getByRole("combobox", { name: "Sort" }).selectOption({ label: "Newest first" });
    await page.getByRole("combobox", { name: "Thumbnail size" }).selectOption({ label: "Medium" });
  });

  it("filters by a palette colour clicked in the panel or picked, and by several tags at once", async () => {
    await openDashboard();
    await card("Red kite").click();
    await page.getByRole("button", { name: "Show assets with colours near #C62828" }).click();
    assert.deepEqual(await titles(), ["Red kite"]);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Clear colour filter #C62828" }).click();
    // A picked colour a little off the blue door's still finds it, and only it.
    await page.getByLabel("Filter by colour").evaluate((input) => {
      input.value = "#1a6ac8";
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    assert.deepEqual(await titles(), ["Blue door"]);
    await page.getByRole("button", { name: /Clear colour filter/ }).click();

    await tavrin.api("PATCH", `/api/assets/${records.find((r) => r.pageTitle === "Night sky").id}`, { tags: ["favourite", "dark"] });
    await tavrin.api("PATCH", `/api/assets/${records.find((r) => r.pageTitle === "Old map").id}`, { tags: ["sample", "dark"] });
    await openDashboard();
    await page.locator(".card", { hasText: "Night sky" }).getByRole("button", { name: "Show assets tagged favourite" }).click();
    assert.deepEqual(await titles(), ["Red kite", "Green field", "Night sky"]);
    await page.locator(".card", { hasText: "Night sky" }).getByRole("button", { name: "Show assets tagged dark" }).click();
    assert.deepEqual(await titles(), ["Night sky"], "favourite and dark");
    await page.getByRole("button", { name: "Clear tag filter favourite" }).click();
    assert.deepEqual(await titles(), ["Old map", "Night sky"], "dark alone");
    // Tag entry offers the library's tags.
    const offered = await page.locator("#tag-suggestions option").evaluateAll((o) => o.map((x) => x.value).sort());
    assert.deepEqual(offered, ["dark", "favourite", "sample"]);
    await card("Night sky").click();
    assert.equal(await page.getByRole("combobox", { name: "Add a tag" }).getAttribute("list"), "tag-suggestions");
    await page.keyboard.press("Escape");
  });

  it("quick look: Space opens, arrows step, Space and Escape close with the focus back on the card", async () => {
    await openDashboard();
    const ql = page.getByRole("dialog", { name: "Quick look" });
    const caption = () => ql.locator("figcaption").textContent();
    await card("Red kite").focus();
    await page.keyboard.press("Space");
    await ql.waitFor();
    assert.equal(await caption(), "Red kite 1 of 6");
    assert.equal(await page.locator(".detail").isHidden(), true, "Space is no click");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    assert.equal(await caption(), "Green field 3 of 6");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await caption(), "Blue door 2 of 6");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft"); // nothing before the first
    assert.equal(await caption(), "Red kite 1 of 6");
    const img = ql.locator("img");
    await img.evaluate((i) => i.complete || new Promise((ok) => i.addEventListener("load", ok, { once: true })));
    await screenshot(page, "quick-look-1280x800");
    await page.keyboard.press("Space");
    await ql.waitFor({ state: "hidden" });
    assert.match(await page.evaluate(() => document.activeElement?.textContent), /Red kite/);
    await page.keyboard.press("Space");
    await ql.waitFor();
    await page.keyboard.press("ArrowRight");
    assert.equal(await caption(), "Blue door 2 of 6");
    await page.keyboard.press("Escape");
    await ql.waitFor({ state: "hidden" });
    assert.match(await page.evaluate(() => document.activeElement?.textContent), /Blue door/);
    // Closed and opened again at once, before the closing's own event has come: the browser may
    // handle the keys first, and the look must stay open.
    await page.keyboard.press("Space");
    await ql.waitFor();
    const stillOpen = await page.evaluate(async () => {
      const space = (el) => el.dispatchEvent(new KeyboardEvent("keydown", { key: " ", bubbles: true, cancelable: true }));
      space(document.querySelector("dialog.quick-look")); // closes, focusing the card
      space(document.activeElement); // opens again
      await new Promise((ok) => setTimeout(ok, 50));
      return document.querySelector("dialog.quick-look")?.open === true;
    });
    assert.equal(stillOpen, true, "reopened before the close event came");
    await ql.waitFor();
    assert.equal(await caption(), "Blue door 2 of 6");
  });

  it("'/' goes to the search box and '?' lists the shortcuts", async () => {
    await openDashboard();
    await card("Old map").focus();
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "search");
    assert.equal(await page.locator("#search").inputValue(), "", "the key is not typed");
    await card("Old map").focus();
    await page.keyboard.press("?");
    const help = page.getByRole("dialog", { name: "Keyboard shortcuts" });
    await help.waitFor();
    assert.match(await help.textContent(), /Quick look/);
    // Closed and asked for again before the closing's own event has come: the list stays.
    const helpStays = await page.evaluate(async () => {
      const dialog = document.querySelector("dialog.help");
      dialog.close();
      document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "?", bubbles: true, cancelable: true }));
      await new Promise((ok) => setTimeout(ok, 50));
      return dialog.open && dialog.isConnected;
    });
    assert.equal(helpStays, true, "asked for again before the close event came");
    await page.keyboard.press("Escape");
    await help.waitFor({ state: "hidden" });
  });

  it("follows the system's dark mode, with readable contrast; screenshots of the main views", async () => {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, viewport] of [["1280x800", WIDE], ["390x844", { width: 390, height: 844 }]]) {
        await page.setViewportSize(viewport);
        await openDashboard();
        await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
        await screenshot(page, `${scheme}-grid-${name}`);
        if (scheme === "dark") assert.deepEqual(await contrastProblems(page), [], `${scheme} grid ${name}`);
        await card("Red kite").click({ modifiers: [mod] });
        await card("Old map").click({ modifiers: [mod] });
        await screenshot(page, `${scheme}-selection-${name}`);
        await page.keyboard.press("Escape");
        await card("Red kite").click();
        await page.locator(".detail .preview img").evaluate((i) => i.complete || new Promise((ok) => i.addEventListener("load", ok, { once: true })));
        await screenshot(page, `${scheme}-detail-${name}`);
        if (scheme === "dark") assert.deepEqual(await contrastProblems(page), [], `${scheme} detail ${name}`);
        await page.keyboard.press("Escape");
      }
    }
    const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    assert.notEqual(bg, "rgb(246, 246, 244)", "the dark page is not the light one");
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize(WIDE);
  });
});
