// A library of 10,000 assets: the grid keeps only the rows near the viewport in the DOM, at the
// top, in the middle and at the very end of the list.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { drawPictures, seedLargeLibrary } from "./lib/library.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const N = 10_000;
const MAX_CARDS = 300;

describe("a 10,000-asset library", () => {
  let browser;
  let tavrin;
  let assets;

  before(async () => {
    browser = await launch();
    const scratch = await newPage(browser.context);
    const [thumb] = await drawPictures(scratch, [{ width: 400, height: 300, color: "#455a64", type: "image/jpeg" }]);
    await scratch.close();
    tavrin = await new Tavrin({ seed: (root) => (assets = seedLargeLibrary(root, N, thumb)) }).start();
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
  });

  it("scrolls from end to end with at most a few hundred cards in the DOM", async () => {
    const page = await newPage(browser.context, { width: 1280, height: 800 });
    await page.goto(tavrin.url + "/");
    await page.waitForFunction(() => performance.getEntriesByName("tavrin:first-thumbnails").length > 0, null, {
      timeout: 60_000,
    });
    assert.equal(await page.locator(".count").textContent(), `${N.toLocaleString("en-US")} assets`);

    const cardsAt = async (fraction) => {
      await page.evaluate((f) => {
        const s = document.querySelector(".grid-scroll");
        s.scrollTop = f * (s.scrollHeight - s.clientHeight);
      }, fraction);
      // Two frames: the scroll handler renders on the next animation frame.
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      return page.evaluate(() => {
        const scroller = document.querySelector(".grid-scroll").getBoundingClientRect();
        const cards = [...document.querySelectorAll(".card")];
        const visible = cards.filter((c) => {
          const r = c.getBoundingClientRect();
          return r.bottom > scroller.top && r.top < scroller.bottom;
        });
        return {
          total: cards.length,
          visibleTitles: visible.map((c) => c.querySelector(".card-title").textContent),
          setsize: cards[0]?.getAttribute("aria-setsize"),
        };
      });
    };

    const newestTitle = assets[N - 1].pageTitle;
    const oldestTitle = assets[0].pageTitle;
    const middleTitle = (i) => assets[N - 1 - i].pageTitle;

    const top = await cardsAt(0);
    assert.ok(top.total > 0 && top.total <= MAX_CARDS, `cards at the top: ${top.total}`);
    assert.equal(top.visibleTitles[0], newestTitle);
    assert.equal(top.setsize, String(N));

    const middle = await cardsAt(0.5);
    assert.ok(middle.total > 0 && middle.total <= MAX_CARDS, `cards in the middle: ${middle.total}`);
    // Some asset near the middle of the newest-first order is on screen.
    const near = new Set(Array.from({ length: 400 }, (_, k) => middleTitle(N / 2 - 200 + k)));
    assert.ok(middle.visibleTitles.some((t) => near.has(t)), `middle shows ${middle.visibleTitles.slice(0, 3)}`);
    await screenshot(page, "grid-10000-middle");

    const end = await cardsAt(1);
    assert.ok(end.total > 0 && end.total <= MAX_CARDS, `cards at the end: ${end.total}`);
    assert.ok(end.visibleTitles.includes(oldestTitle), "the oldest asset is the last card");

    // Filtering searches the whole library, not only the cards in the DOM.
    await page.getByRole("searchbox", { name: "Search the library" }).fill("00123");
    const filtered = await cardsAt(0.5);
    assert.ok(filtered.total <= MAX_CARDS);
    assert.equal(await page.locator(".count").textContent(), `1 of ${N.toLocaleString("en-US")} assets`);
    assert.deepEqual(page.errors, []);
  });
});
