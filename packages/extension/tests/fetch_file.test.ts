import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { fetchFile } from "../src/fetch_file";
import { Problem } from "../src/problems";

/** A response whose body is `chunks` pieces of `size` bytes, counting what was read. */
function streamed(chunks: number, size: number, headers: Record<string, string> = {}) {
  let pulled = 0;
  // No high-water mark: a piece is made only when the reader asks for it.
  const body = new ReadableStream<Uint8Array>(
    {
      pull(controller) {
        if (pulled === chunks) return controller.close();
        pulled++;
        controller.enqueue(new Uint8Array(size).fill(7));
      },
    },
    { highWaterMark: 0 },
  );
  return { res: new Response(body, { headers }), pulled: () => pulled };
}

const problemOf = async (p: Promise<unknown>): Promise<Problem> => {
  try {
    await p;
  } catch (e) {
    assert.ok(e instanceof Problem, String(e));
    return e;
  }
  assert.fail("no problem");
};

describe("fetchFile", () => {
  it("returns the bytes and the headers that name them", async () => {
    const fetchFn = (async () =>
      new Response(new Uint8Array([1, 2, 3]), { headers: { "content-type": "image/png", "content-disposition": 'inline; filename="a.png"' } })) as typeof fetch;
    const got = await fetchFile("https://a.test/a", { limit: 10, name: "a", fetchFn });
    assert.deepEqual(Array.from(got.bytes), [1, 2, 3]);
    assert.equal(got.contentType, "image/png");
    assert.equal(got.disposition, 'inline; filename="a.png"');
  });

  it("refuses a declared size above the limit before reading the body", async () => {
    const s = streamed(4, 10, { "content-length": "40" });
    const p = await problemOf(fetchFile("https://a.test/big.mp4", { limit: 39, name: "big.mp4", fetchFn: (async () => s.res) as typeof fetch }));
    assert.equal(p.title, "Too large for Tavrin");
    assert.equal(s.pulled(), 0);
  });

  it("stops reading an undeclared body once it passes the limit", async () => {
    const s = streamed(1000, 10);
    const p = await problemOf(fetchFile("https://a.test/big", { limit: 25, name: "big", fetchFn: (async () => s.res) as typeof fetch }));
    assert.equal(p.message, "big is larger than the 50 MB Tavrin takes in one save.");
    assert.ok(s.pulled() <= 4, `read ${s.pulled()} pieces`);
  });

  it("takes a body of exactly the limit", async () => {
    const s = streamed(3, 10);
    assert.equal((await fetchFile("https://a.test/x", { limit: 30, name: "x", fetchFn: (async () => s.res) as typeof fetch })).bytes.length, 30);
  });

  it("says what the site answered when it refuses", async () => {
    const h2 = (async () => new Response("no", { status: 403, statusText: "" })) as typeof fetch;
    assert.equal((await problemOf(fetchFile("https://cdn.a.test:8443/x.jpg", { limit: 9, name: "x", fetchFn: h2 }))).message, "cdn.a.test:8443 answered 403 Forbidden.");
    const own = (async () => new Response("no", { status: 451, statusText: "Blocked Here" })) as typeof fetch;
    assert.equal((await problemOf(fetchFile("https://a.test/x.jpg", { limit: 9, name: "x", fetchFn: own }))).message, "a.test answered 451 Blocked Here.");
  });

  it("says why the address could not be reached", async () => {
    const down = (async () => {
      throw new TypeError("Failed to fetch");
    }) as typeof fetch;
    const p = await problemOf(fetchFile("https://gone.test/x.jpg", { limit: 9, name: "x", fetchFn: down }));
    assert.equal(p.title, "Could not fetch the file");
    assert.equal(p.message, "gone.test could not be reached: Failed to fetch");
  });

  it("refuses a stream playlist for a video before reading it", async () => {
    const s = streamed(1, 10, { "content-type": "application/vnd.apple.mpegurl" });
    const p = await problemOf(fetchFile("https://a.test/live", { limit: 99, name: "live", video: true, fetchFn: (async () => s.res) as typeof fetch }));
    assert.equal(p.message, "It is streamed in pieces (an HLS playlist), not played from one file.");
    assert.equal(s.pulled(), 0);
  });
});
