// Duplicates in the dashboard, against the real program: exact copies (the same bytes under two
// assets) and near copies (one picture as JPEG and as PNG) found by the program's background
// check are listed in the Duplicates view, exact ones first; their cards in the grid carry a
// badge, the detail panel lists an asset's copies, and a copy deleted from the view comes back
// with "Undo" or is deleted for good. With a scripted change feed: the check's progress, the
// groups asked for again once after a burst of changes, and the empty view.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { contrastProblems } from "./lib/contrast.mjs";
import { assetRecord, drawPictures, writeAssetFiles, writeCatalog } from "./lib/library.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const WIDE = { width: 1280, height: 800 };
/** A file size as the dashboard writes it (these pictures are a few KB). */
const kb = (n) => `${n < 10 * 1024 ? (n / 1024).toFixed(1) : Math.round(n / 1024)} KB`;
const PHONE = { width: 390, height: 844 };
// How the view words the distance of a near group (bits of 64 apart).
const NEARNESS = [
  [0, "look the same"],
  [3, "nearly identical"],
  [Infinity, "very alike"],
];

describe("dashboard duplicates", () => {
  let browser;
  let tavrin;
  let page;
  const rec = {};

  before(async () => {
    browser = await launch();
    const scratch = await newPage(browser.context);
    const [dawn, poster, posterPng, posterSmall, stripes] = await drawPictures(scratch, [
      { width: 320, height: 240, color: "#1565c0", type: "image/jpeg", pattern: "to-colour" },
      { width: 320, height: 240, color: "#c62828", type: "image/jpeg", pattern: "to-white" },
      { width: 320, height: 240, color: "#c62828", type: "image/png", pattern: "to-white" },
      { width: 160, height: 120, color: "#c62828", type: "image/jpeg", pattern: "to-white" },
      { width: 288, height: 216, color: "#2e7d32", type: "image/jpeg", pattern: "stripes" },
    ]);
    await scratch.close();
    const at = (minute) => new Date(Date.UTC(2024, 4, 1, 12, minute)).toISOString().replace("Z", "+00:00");
    const picture = (title, file, over = {}) =>
      assetRecord({ pageTitle: title, width: 320, height: 240, fileSize: file.length, ...over });
    rec.dawn = picture("Harbour at dawn", dawn, { savedAt: at(1) });
    rec.dawnCopy = picture("Dawn duplicate", dawn, { savedAt: at(2) });
    rec.poster = picture("Red poster", poster, { savedAt: at(3) });
    rec.posterPng = picture("Poster as PNG", posterPng, { savedAt: at(4), ext: "png", mimeType: "image/png" });
    rec.stripes = picture("Green stripes", stripes, { savedAt: at(5), width: 288, height: 216 });
    const files = [
      [rec.dawn, dawn, dawn],
      [rec.dawnCopy, dawn, dawn],
      [rec.poster, poster, poster],
      [rec.posterPng, posterPng, posterSmall],
      [rec.stripes, stripes, stripes],
    ];
    tavrin = await new Tavrin({
      seed: (root) => {
        writeCatalog(root, files.map(([r]) => r));
        for (const [r, file, thumb] of files) writeAssetFiles(root, r, file, thumb);
      },
    }).start();
    // The program checks the seeded library in the background; wait until it has.
    for (let i = 0; i < 200; i++) {
      const { body } = await tavrin.api("GET", "/api/duplicates");
      if (body.indexed === body.total) break;
      await new Promise((ok) => setTimeout(ok, 50));
    }
    page = await newPage(browser.context, WIDE);
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
  });

  const openDashboard = async () => {
    await page.goto(tavrin.url + "/");
    await page.waitForSelector(".card");
    // The badges come with the groups, asked for once the feed is open.
    await page.waitForSelector(".copies-badge");
  };
  const openView = async () => {
    await page.locator(".dupes-chip").click();
    await page.locator(".dupe-group").first().waitFor();
  };
  const groupsShown = () =>
    page.locator(".dupe-group").evaluateAll((groups) =>
      groups.map((g) => ({
        heading: g.querySelector(".dupe-heading").textContent,
        names: [...g.querySelectorAll(".dupe-name")].map((n) => n.textContent),
      })),
    );

  it("finds the exact and the near pair, badges their cards and lists an asset's copies in the panel", async () => {
    const { body } = await tavrin.api("GET", "/api/duplicates");
    assert.equal(body.groups.length, 2, JSON.stringify(body));
    const [exact, near] = body.groups;
    assert.deepEqual(exact, { ids: [rec.dawn.id, rec.dawnCopy.id], kind: "exact" });
    assert.deepEqual(near.ids, [rec.poster.id, rec.posterPng.id]);
    assert.equal(near.kind, "near");
    const word = NEARNESS.find(([most]) => near.distance <= most)[1];

    await openDashboard();
    const badges = await page.locator(".card").evaluateAll((cards) =>
      Object.fromEntries(cards.map((c) => [c.querySelector(".card-title").textContent, c.querySelector(".copies-badge")?.textContent ?? null])),
    );
    assert.deepEqual(badges, {
      "Harbour at dawn": "1 copy",
      "Dawn duplicate": "1 copy",
      "Red poster": "1 copy",
      "Poster as PNG": "1 copy",
      "Green stripes": null,
    });
    assert.equal(await page.locator(".dupes-chip").textContent(), "Duplicates2");

    await openView();
    assert.equal(await page.locator(".dupes-chip").getAttribute("aria-pressed"), "true");
    assert.equal(await page.locator(".grid-scroll").isHidden(), true, "the view takes the grid's place");
    assert.deepEqual(await groupsShown(), [
      { heading: "Exact copies — the same file · 2 files", names: ["Harbour at dawn", "Dawn duplicate"] },
      { heading: `Near copies — ${word} · 2 files`, names: ["Red poster", "Poster as PNG"] },
    ]);
    const pngCard = page.locator(".dupe-card", { hasText: "Poster as PNG" });
    assert.deepEqual(await pngCard.locator(".dupe-meta").allTextContents(), [
      `${kb(rec.posterPng.fileSize)} · 320 × 240 px`,
      `Saved ${await page.evaluate(() => new Date("2024-05-01T12:04:00Z").toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }))}`,
    ]);

    // By keyboard: Enter opens the copy in the panel, Escape brings the focus back to it.
    await pngCard.locator(".dupe-open").focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#detail-title")?.textContent === "Poster as PNG");
    const copies = page.locator(".detail .copies");
    await copies.waitFor();
    assert.equal(await copies.locator("h3").textContent(), "1 copy");
    assert.equal(await copies.locator(".copy-name").allTextContents().then((t) => t.join()), "Red poster");
    assert.equal(await copies.locator(".copy-meta").textContent(), `Near copy, ${word} · ${kb(rec.poster.fileSize)} · 320 × 240 px`);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.focusKey), `open:${rec.posterPng.id}`);

    // The panel's list of copies leads to the copy.
    await page.locator(".dupe-card", { hasText: "Harbour at dawn" }).locator(".dupe-open").click();
    await copies.locator(".copy-name", { hasText: "Dawn duplicate" }).waitFor();
    assert.equal(await copies.locator(".copy-meta").textContent(), `Exact copy · ${kb(rec.dawn.fileSize)} · 320 × 240 px`);
    await copies.locator(".copy-open").click();
    await page.waitForFunction(() => document.querySelector("#detail-title")?.textContent === "Dawn duplicate");
    await page.keyboard.press("Escape");

    // A filter chip leads back to the grid.
    await page.locator(".filter-chip[data-type=image]").click();
    assert.equal(await page.locator(".dupes").isHidden(), true);
    assert.equal(await page.locator(".card").count(), 5);
    assert.deepEqual(page.errors, []);
  });

  it("reads well in light and dark, wide and on a phone; screenshots", async () => {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, viewport] of [["1280x800", WIDE], ["390x844", PHONE]]) {
        await page.setViewportSize(viewport);
        await openDashboard();
        await openView();
        await page.locator(".dupe-thumb img").evaluateAll((imgs) =>
          Promise.all(imgs.map((i) => i.complete || new Promise((ok) => i.addEventListener("load", ok, { once: true })))),
        );
        await screenshot(page, `${scheme}-duplicates-${name}`);
        assert.deepEqual(await contrastProblems(page), [], `${scheme} duplicates ${name}`);
        // Nothing runs past the right edge.
        const overflow = await page.evaluate(() => document.querySelector(".dupes").scrollWidth - document.querySelector(".dupes").clientWidth);
        assert.equal(overflow, 0, `${scheme} ${name}`);
        await page.locator(".dupe-card", { hasText: "Red poster" }).locator(".dupe-open").click();
        await page.locator(".detail .copies .copy-name").waitFor();
        await page.locator(".detail .copies").scrollIntoViewIfNeeded();
        await screenshot(page, `${scheme}-detail-copies-${name}`);
        assert.deepEqual(await contrastProblems(page), [], `${scheme} detail copies ${name}`);
        await page.keyboard.press("Escape");
        await page.locator(".dupes-chip").click(); // back to the grid
        await screenshot(page, `${scheme}-copies-badges-${name}`);
        assert.deepEqual(await contrastProblems(page), [], `${scheme} grid badges ${name}`);
      }
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize(WIDE);
    assert.deepEqual(page.errors, []);
  });

  it("deletes a copy from the view: Undo brings it back, else it is deleted and its group goes", async () => {
    const deletes = [];
    const onRequest = (r) => r.method() === "DELETE" && deletes.push(r.url());
    page.on("request", onRequest);
    try {
      await openDashboard();
      await openView();
      const deleteCopy = async () => {
        await page.locator(".dupe-card", { hasText: "Dawn duplicate" }).getByRole("button", { name: "Delete…" }).click();
        await page.getByRole("dialog", { name: "Delete “Dawn duplicate”? Its file and thumbnail are removed from the library." }).getByRole("button", { name: "Delete" }).click();
      };
      await deleteCopy();
      const toast = page.locator(".toast", { hasText: "Deleted “Dawn duplicate”" });
      await toast.waitFor();
      // The pair is no pair any more; the near pair stays, and the focus is on the next card.
      assert.deepEqual((await groupsShown()).map((g) => g.names), [["Red poster", "Poster as PNG"]]);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.focusKey), `delete:${rec.poster.id}`);
      await toast.getByRole("button", { name: "Undo" }).click();
      await page.locator(".dupe-group").nth(1).waitFor();
      assert.deepEqual((await groupsShown()).map((g) => g.names), [
        ["Harbour at dawn", "Dawn duplicate"],
        ["Red poster", "Poster as PNG"],
      ]);
      assert.deepEqual(deletes, []);

      // Not undone: the program deletes it once the grace time is over, and tells the page.
      await deleteCopy();
      await page.locator(".toast-action").waitFor({ state: "detached", timeout: 15_000 });
      for (let i = 0; i < 200 && (await tavrin.api("GET", "/api/duplicates")).body.groups.length !== 1; i++)
        await new Promise((ok) => setTimeout(ok, 50));
      assert.deepEqual(deletes, [`${tavrin.url}/api/assets/${rec.dawnCopy.id}`]);
      assert.deepEqual((await tavrin.api("GET", "/api/duplicates")).body.groups.map((g) => g.ids), [[rec.poster.id, rec.posterPng.id]]);
      await page.locator(".dupes-chip", { hasText: /^Duplicates1$/ }).waitFor();
      assert.deepEqual((await groupsShown()).map((g) => g.names), [["Red poster", "Poster as PNG"]]);
      await page.locator(".dupes-chip").click();
      await page.locator(".card", { hasText: "Harbour at dawn" }).waitFor();
      assert.equal(await page.locator(".card", { hasText: "Harbour at dawn" }).locator(".copies-badge").count(), 0);
      assert.equal(await page.locator(".card", { hasText: "Red poster" }).locator(".copies-badge").textContent(), "1 copy");
      assert.deepEqual(page.errors, []);
    } finally {
      page.off("request", onRequest);
    }
  });

  it("tells the background check's progress and asks for the groups again once after a burst of changes", async () => {
    const page2 = await newPage(browser.context, WIDE);
    const event = (id, name, data) => `id: dup-${id}\nevent: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
    let asked = 0;
    // No groups yet, whatever the program holds.
    await page2.route("**/api/duplicates", (route) => {
      asked++;
      return route.fulfill({ status: 200, contentType: "application/json", body: '{"groups":[],"indexed":40,"total":120}' });
    });
    const gates = [];
    const gate = () => {
      let open;
      gates.push(new Promise((ok) => (open = ok)));
      return open;
    };
    const [burst, finish] = [gate(), gate()];
    let calls = 0;
    await page2.route("**/api/events", async (route) => {
      calls++;
      if (calls === 1) {
        await route.fulfill({ status: 200, contentType: "text/event-stream", body: event(1, "duplicates-progress", { done: 40, total: 120 }) });
      } else if (calls === 2) {
        await gates[0];
        const removed = [1, 2, 3, 4].map((i) => event(1 + i, "asset-removed", { id: `gone-${i}`, catalogVersion: 9 + i })).join("");
        await route.fulfill({ status: 200, contentType: "text/event-stream", body: removed + event(6, "duplicates-progress", { done: 80, total: 120 }) });
      } else if (calls === 3) {
        await gates[1];
        await route.fulfill({ status: 200, contentType: "text/event-stream", body: event(7, "duplicates-progress", { done: 120, total: 120 }) });
      }
    });
    await page2.goto(tavrin.url + "/");
    await page2.waitForSelector(".card");
    await page2.locator(".dupes-chip").click();
    const status = page2.locator(".dupes-status");
    await status.filter({ hasText: "Checking for duplicates: 40 of 120" }).waitFor();
    await page2.locator(".dupes-empty", { hasText: "No duplicates found so far." }).waitFor();
    await screenshot(page2, "duplicates-checking-1280x800");
    const settle = async () => {
      // No request may be on its way: wait for the count to hold still past the burst delay.
      for (let last = -1; last !== asked; ) {
        last = asked;
        await new Promise((ok) => setTimeout(ok, 1500));
      }
      return asked;
    };
    const before = await settle();
    burst();
    await status.filter({ hasText: "Checking for duplicates: 80 of 120" }).waitFor();
    assert.equal((await settle()) - before, 1, "four removals and a progress step, one request");
    finish();
    await page2.locator(".dupes-empty", { hasText: /^No duplicates found\.$/ }).waitFor();
    // Over: the listing's own count is told instead ("40 of 120" checked, as the stand-in says).
    await status.filter({ hasText: "Checked 40 of 120 assets so far." }).waitFor();
    assert.deepEqual(page2.errors, []);
    await page2.close();
  });
});
