import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { displayTitle, formatBytes, Library, newestFirst, queryTerms, safeHttpUrl, savedTime, type Filter } from "../src/library";
import type { Asset } from "../src/types";

let seq = 0;
function asset(over: Partial<Asset> = {}): Asset {
  seq++;
  return {
    id: `id-${seq}`,
    sourceUrl: "",
    sourceDomain: "",
    pageTitle: "",
    pageUrl: "",
    type: "image",
    mimeType: "image/png",
    fileName: `id-${seq}.png`,
    originalName: `file-${seq}.png`,
    fileSize: 10,
    width: null,
    height: null,
    savedAt: "2024-05-01T10:00:00+00:00",
    tags: [],
    description: null,
    colorPalette: null,
    category: null,
    aiEnriched: false,
    ...over,
  };
}

describe("newest first", () => {
  it("orders by saving time, sub-millisecond digits included, ties by catalog order", () => {
    const a = asset({ savedAt: "2024-05-01T10:00:00.000001+00:00" });
    const b = asset({ savedAt: "2024-05-01T10:00:00.000002+00:00" });
    const c = asset({ savedAt: "2024-04-30T23:59:59.5+00:00" });
    const d = asset({ savedAt: "2024-05-01T10:00:00.000002+00:00" }); // same as b, added later
    const e = asset({ savedAt: "not a time" });
    assert.deepEqual(newestFirst([e, a, b, c, d]).map((x) => x.id), [d.id, b.id, a.id, c.id, e.id]);
  });

  it("reverses a catalog already in time order, later-added first among equal times", () => {
    const a = asset({ savedAt: "2024-05-01T10:00:00+00:00" });
    const b = asset({ savedAt: "2024-05-01T10:00:00+00:00" });
    const c = asset({ savedAt: "2024-05-01T10:00:01.25+00:00" });
    assert.deepEqual(newestFirst([a, b, c]).map((x) => x.id), [c.id, b.id, a.id]);
  });

  it("reads every fraction length the catalog may hold", () => {
    assert.ok(savedTime("2024-01-01T00:00:00.5+00:00") > savedTime("2024-01-01T00:00:00+00:00"));
    assert.ok(savedTime("2024-01-01T00:00:00.123456789+00:00") > savedTime("2024-01-01T00:00:00.123456+00:00"));
  });
});

describe("local filter", () => {
  const sunset = asset({
    pageTitle: "Golden Sunset",
    tags: ["orange", "sky"],
    type: "image",
    savedAt: "2024-05-03T00:00:00+00:00",
  });
  const logo = asset({
    originalName: "ACME-logo.svg",
    type: "vector",
    category: "branding",
    sourceDomain: "acme.example",
    savedAt: "2024-05-02T00:00:00+00:00",
  });
  const report = asset({
    type: "pdf",
    description: "Quarterly report with a sky-blue chart",
    tags: ["finance"],
    savedAt: "2024-05-01T00:00:00+00:00",
  });
  const lib = new Library([report, logo, sunset]);
  const ids = (xs: Asset[]) => xs.map((x) => x.id);
  const none: Filter = { type: null, tag: null, text: "" };

  const cases: [string, Partial<Filter>, Asset[]][] = [
    ["no filter lists all, newest first", {}, [sunset, logo, report]],
    ["type", { type: "vector" }, [logo]],
    ["tag", { tag: "sky" }, [sunset]],
    ["title, any case", { text: "golden" }, [sunset]],
    ["original name", { text: "acme-LOGO" }, [logo]],
    ["tags", { text: "finance" }, [report]],
    ["description", { text: "chart" }, [report]],
    ["category", { text: "brand" }, [logo]],
    ["domain", { text: "acme.example" }, [logo]],
    ["every word must match, in any field", { text: "sky  chart" }, [report]],
    ["one word in two assets", { text: "sky" }, [sunset, report]],
    ["text and type together", { text: "sky", type: "pdf" }, [report]],
    ["tag and type that exclude each other", { tag: "sky", type: "pdf" }, []],
    ["nothing matches", { text: "zebra" }, []],
  ];
  for (const [name, f, want] of cases) {
    it(name, () => assert.deepEqual(ids(lib.filter({ ...none, ...f })), ids(want)));
  }

  it("counts assets by type", () => {
    assert.equal(lib.typeCounts.get("image"), 1);
    assert.equal(lib.typeCounts.get("video"), undefined);
  });

  it("joins ranked hits with the catalog, keeping rank order and dropping unknown ids", () => {
    const hits = [
      { id: report.id, score: 0.9 },
      { id: "gone", score: 0.8 },
      { id: sunset.id, score: 0.7 },
      { id: report.id, score: 0.1 },
    ];
    assert.deepEqual(ids(lib.ranked(hits, none)), [report.id, sunset.id]);
    // Type and tag filters still apply; the typed text does not.
    assert.deepEqual(ids(lib.ranked(hits, { ...none, type: "image", text: "nothing like it" })), [sunset.id]);
  });

  it("replaces and removes single assets", () => {
    const edited = { ...logo, tags: ["sky"] };
    const after = lib.with(logo.id, edited);
    assert.deepEqual(ids(after.filter({ ...none, tag: "sky" })), [sunset.id, logo.id]);
    const removed = lib.with(sunset.id, null);
    assert.deepEqual(ids(removed.assets as Asset[]), [logo.id, report.id]);
    assert.equal(removed.byId.has(sunset.id), false);
    assert.equal(lib.assets.length, 3, "the original is unchanged");
  });
});

describe("helpers", () => {
  it("splits a query into lower-case words", () => {
    assert.deepEqual(queryTerms("  Red\tCAR  "), ["red", "car"]);
    assert.deepEqual(queryTerms("   "), []);
  });

  it("titles an asset by page title, else original name", () => {
    assert.equal(displayTitle(asset({ pageTitle: "Page", originalName: "a.png" })), "Page");
    assert.equal(displayTitle(asset({ pageTitle: "  ", originalName: "a.png" })), "a.png");
  });

  it("links only web addresses", () => {
    for (const bad of ["javascript:alert(1)", "data:text/html,x", "file:///etc/passwd", "", "not a url"]) {
      assert.equal(safeHttpUrl(bad), null, bad);
    }
    assert.equal(safeHttpUrl("https://example.com/a b"), "https://example.com/a%20b");
  });

  it("formats sizes", () => {
    assert.deepEqual([0, 1023, 1024, 1536, 10 * 1024 * 1024, 5e12].map(formatBytes), [
      "0 B",
      "1023 B",
      "1.0 KB",
      "1.5 KB",
      "10 MB",
      "4.5 TB",
    ]);
  });
});

describe("changes from the feed", () => {
  it("replaces assets in place, adds new ones by time, and removes the removed", () => {
    const old = asset({ savedAt: "2024-05-01T09:00:00+00:00" });
    const mid = asset({ savedAt: "2024-05-01T10:00:00+00:00" });
    const gone = asset({ savedAt: "2024-05-01T11:00:00+00:00" });
    const lib = new Library([old, mid, gone]);
    const described = { ...mid, description: "now described", aiEnriched: true };
    const fresh = asset({ savedAt: "2024-05-01T12:00:00+00:00" });
    const next = lib.merged([described, fresh], new Set([gone.id]));
    assert.deepEqual(next.assets.map((a) => a.id), [fresh.id, mid.id, old.id]);
    assert.equal(next.byId.get(mid.id)?.description, "now described");
    assert.equal(lib.assets.length, 3); // the library it came from is unchanged
    // The same change twice (an event seen again after a reload) changes nothing more.
    assert.deepEqual(next.merged([described, fresh], new Set([gone.id])).assets, next.assets);
    // An asset added and removed within one batch stays away.
    const brief = asset();
    assert.equal(next.merged([brief], new Set([brief.id])).byId.has(brief.id), false);
  });
});
