import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { parseSrcset, pickLargest, type SourceSet } from "../src/srcset";

const BASE = "https://shop.test/p/item.html";

describe("parseSrcset", () => {
  it("resolves addresses and reads width and density descriptors", () => {
    assert.deepEqual(parseSrcset(" a.jpg 100w,\n /b.jpg 2x ,c.jpg", BASE), [
      { url: "https://shop.test/p/a.jpg", width: 100, density: 1 },
      { url: "https://shop.test/b.jpg", density: 2 },
      { url: "https://shop.test/p/c.jpg", density: 1 },
    ]);
  });
  it("keeps commas that belong to an address", () => {
    assert.deepEqual(
      parseSrcset("https://cdn.test/w_200,h_100/x.jpg 200w, https://cdn.test/w_800,h_400/x.jpg 800w", BASE).map((c) => c.url),
      ["https://cdn.test/w_200,h_100/x.jpg", "https://cdn.test/w_800,h_400/x.jpg"],
    );
  });
  it("drops candidates with descriptors it cannot read", () => {
    assert.deepEqual(parseSrcset("a.jpg 100q, b.jpg 100w 50h", BASE).map((c) => c.url), ["https://shop.test/p/b.jpg"]);
  });
});

describe("pickLargest", () => {
  const img = (srcset: string, src = ""): SourceSet => ({ srcset, type: "", mediaMatches: true, src });
  it("picks the widest candidate of the <img>'s srcset", () => {
    const picture = { baseUrl: BASE, sets: [img("s.jpg 320w, l.jpg 1280w, m.jpg 640w", "s.jpg")] };
    assert.equal(pickLargest(picture, "https://shop.test/p/m.jpg"), "https://shop.test/p/l.jpg");
  });
  it("picks the highest density, counting src as 1x", () => {
    const picture = { baseUrl: BASE, sets: [img("hi.jpg 3x, mid.jpg 2x", "lo.jpg")] };
    assert.equal(pickLargest(picture, "https://shop.test/p/lo.jpg"), "https://shop.test/p/hi.jpg");
  });
  it("stays in the <source> the shown picture came from", () => {
    const picture = {
      baseUrl: BASE,
      sets: [
        { srcset: "wide-1000.webp 1000w, wide-2000.webp 2000w", type: "image/webp", mediaMatches: true },
        img("small.jpg 400w, big.jpg 4000w"),
      ],
    };
    assert.equal(pickLargest(picture, "https://shop.test/p/wide-1000.webp"), "https://shop.test/p/wide-2000.webp");
  });
  it("stays in an AVIF <source>, a type the library takes", () => {
    const picture = {
      baseUrl: BASE,
      sets: [
        { srcset: "a-800.avif 800w, a-3000.avif 3000w", type: "image/avif", mediaMatches: true },
        img("b-800.jpg 800w, b-1600.jpg 1600w"),
      ],
    };
    assert.equal(pickLargest(picture, "https://shop.test/p/a-800.avif"), "https://shop.test/p/a-3000.avif");
  });
  it("passes over a <source> of a type the library does not take", () => {
    const picture = {
      baseUrl: BASE,
      sets: [
        { srcset: "a-800.jxl 800w, a-3000.jxl 3000w", type: "image/jxl", mediaMatches: true },
        { srcset: "narrow.jpg 300w", type: "", mediaMatches: false },
        img("b-800.jpg 800w, b-1600.jpg 1600w"),
      ],
    };
    assert.equal(pickLargest(picture, "https://shop.test/p/a-800.jxl"), "https://shop.test/p/b-1600.jpg");
  });
  it("falls back to the shown address", () => {
    assert.equal(pickLargest(null, "https://x.test/a.png"), "https://x.test/a.png");
    assert.equal(pickLargest({ baseUrl: BASE, sets: [img("", "")] }, "https://x.test/a.png"), "https://x.test/a.png");
  });
});
