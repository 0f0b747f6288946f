import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { HttpError, type Api } from "../src/api";
import { BulkDescribe } from "../src/bulk-describe";
import { copiesByAsset, nearness } from "../src/duplicates";
import type { Asset, AssetType } from "../src/types";

function asset(id: string, type: AssetType): Asset {
  return {
    id,
    sourceUrl: "",
    sourceDomain: "",
    pageTitle: id,
    pageUrl: "",
    type,
    mimeType: "",
    fileName: id,
    originalName: id,
    fileSize: 1,
    width: null,
    height: null,
    savedAt: "2024-05-01T10:00:00+00:00",
    tags: [],
    description: null,
    colorPalette: null,
    category: null,
    aiEnriched: false,
  };
}

/** A program that describes every asset but the ones told to fail, recording the order asked. */
function fakeApi(failing: Record<string, string> = {}, during?: (id: string) => void) {
  const asked: string[] = [];
  let inFlight = 0;
  let most = 0;
  const api = {
    describeAgain: async (id: string) => {
      asked.push(id);
      inFlight++;
      most = Math.max(most, inFlight);
      during?.(id);
      await new Promise((r) => setImmediate(r));
      inFlight--;
      if (id in failing) throw new HttpError(502, JSON.stringify({ error: failing[id] }));
      return { ...asset(id, "image"), description: "new words", aiEnriched: true };
    },
  } as unknown as Api;
  return { api, asked, most: () => most };
}

function run(api: Api, assets: Asset[], onProgress?: (t: string | null, b: BulkDescribe) => void) {
  const progress: (string | null)[] = [];
  const described: string[] = [];
  let finished = "";
  const bulk: BulkDescribe = new BulkDescribe(api, {
    described: (a) => described.push(a.id),
    progress: (t) => {
      progress.push(t);
      onProgress?.(t, bulk);
    },
    finished: (t) => (finished = t),
  });
  return bulk.run(assets).then(() => ({ progress, described, finished: () => finished }));
}

describe("describing the selection again", () => {
  it("describes pictures, drawings and PDFs one at a time and skips videos and web pages, saying so", async () => {
    const { api, asked, most } = fakeApi({ c: "The model server answered 500\nRaw: <html>" });
    const r = await run(api, [asset("a", "image"), asset("v", "video"), asset("b", "vector"), asset("w", "website"), asset("c", "pdf")]);
    assert.deepEqual(asked, ["a", "b", "c"]);
    assert.equal(most(), 1, "one request at a time");
    assert.deepEqual(r.described, ["a", "b"]);
    assert.deepEqual(r.progress, ["Describing 1 of 3", "Describing 2 of 3", "Describing 3 of 3", null]);
    assert.equal(
      r.finished(),
      "Described 2 of 3 again. 1 failed (“c”: The model server answered 500). " +
        "Skipped 1 video and 1 web page: only pictures, drawings and PDFs are described.",
    );
  });

  const cases: [string, Asset[], string][] = [
    ["all described", [asset("a", "image"), asset("b", "image")], "Described 2 of 2 again."],
    [
      "only videos",
      [asset("v", "video"), asset("u", "video")],
      "Nothing to describe: only pictures, drawings and PDFs are described, and the selection holds 2 videos.",
    ],
  ];
  for (const [name, assets, want] of cases) {
    it(`tells how it ended: ${name}`, async () => {
      const { api } = fakeApi();
      assert.equal((await run(api, assets)).finished(), want);
    });
  }

  it("stops between two assets when asked", async () => {
    const { api, asked } = fakeApi();
    const r = await run(api, [asset("a", "image"), asset("b", "image"), asset("c", "image")], (t, bulk) => {
      if (t === "Describing 2 of 3") bulk.stop();
    });
    assert.deepEqual(asked, ["a", "b"]);
    assert.equal(r.finished(), "Stopped. Described 2 of 3 again.");
  });
});

describe("copies", () => {
  it("counts each other asset once across an asset's exact and near groups", () => {
    const copies = copiesByAsset([
      { kind: "exact", ids: ["a", "b"] },
      { kind: "near", ids: ["a", "b", "c"], distance: 4 },
      { kind: "near", ids: ["d", "e"], distance: 1 },
    ]);
    assert.deepEqual(
      Object.fromEntries([...copies].map(([id, set]) => [id, [...set].sort()])),
      { a: ["b", "c"], b: ["a", "c"], c: ["a", "b"], d: ["e"], e: ["d"] },
    );
  });

  it("says how near in words", () => {
    assert.deepEqual([0, 1, 3, 4, 6].map(nearness), ["look the same", "nearly identical", "nearly identical", "very alike", "very alike"]);
  });
});
