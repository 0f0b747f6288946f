import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Api, errorMessage, HttpError, UnreachableError } from "../src/api";

interface Call {
  url: string;
  method: string;
  auth: string | null;
  contentType: string | null;
  body: unknown;
}

/** A scripted server: each handler answers one path; calls are recorded. */
function fakeServer(handlers: Record<string, (call: Call) => Response>) {
  const calls: Call[] = [];
  const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const headers = new Headers(init?.headers);
    const call: Call = {
      url: String(input),
      method: init?.method ?? "GET",
      auth: headers.get("authorization"),
      contentType: headers.get("content-type"),
      body: init?.body,
    };
    calls.push(call);
    const path = call.url.replace(/^http:\/\/tavrin/, "");
    const handler = handlers[`${call.method} ${path}`];
    if (!handler) return new Response("", { status: 404 });
    return handler(call);
  }) as typeof fetch;
  return { calls, api: new Api("http://tavrin", fetchFn) };
}

const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });

describe("Api", () => {
  it("registers once and sends the bearer token on guarded calls", async () => {
    const { calls, api } = fakeServer({
      "GET /api/register": () => json({ token: "abc" }),
      "GET /api/catalog": (c) => (c.auth === "Bearer abc" ? json({ version: 1, assets: [] }) : json({}, 401)),
      "GET /api/status": () => json({ processing: true, queueSize: 3 }),
    });
    assert.deepEqual(await api.catalog(), { version: 1, assets: [] });
    assert.deepEqual(await api.status(), { processing: true, queueSize: 3 });
    assert.deepEqual(
      calls.map((c) => [c.method, c.url, c.auth]),
      [
        ["GET", "http://tavrin/api/register", null],
        ["GET", "http://tavrin/api/catalog", "Bearer abc"],
        ["GET", "http://tavrin/api/status", "Bearer abc"],
      ],
    );
  });

  it("registers again and retries once when the token is refused", async () => {
    let token = "old";
    const { calls, api } = fakeServer({
      "GET /api/register": () => json({ token }),
      "GET /api/status": (c) => (c.auth === "Bearer new" ? json({ processing: false, queueSize: 0 }) : json({ error: "Unauthorized" }, 401)),
    });
    await api.register();
    token = "new"; // the program restarted with another token
    assert.deepEqual(await api.status(), { processing: false, queueSize: 0 });
    assert.equal(calls.filter((c) => c.url.endsWith("/api/register")).length, 2);
  });

  it("gives up after one retry", async () => {
    const { api } = fakeServer({
      "GET /api/register": () => json({ token: "x" }),
      "GET /api/status": () => json({ error: "Unauthorized" }, 401),
    });
    await assert.rejects(api.status(), (e: unknown) => e instanceof HttpError && e.status === 401);
  });

  it("tells an unreachable server from an error answer", async () => {
    const down = new Api("http://tavrin", (async () => {
      throw new TypeError("fetch failed");
    }) as typeof fetch);
    await assert.rejects(down.register(), UnreachableError);

    const { api } = fakeServer({
      "GET /api/register": () => json({ token: "t" }),
    });
    await assert.rejects(api.deleteAsset("nope"), (e: unknown) => e instanceof HttpError && e.status === 404);
  });

  it("sends edits and searches as JSON and escapes ids in paths", async () => {
    const { calls, api } = fakeServer({
      "GET /api/register": () => json({ token: "t" }),
      "PATCH /api/assets/a%2F..%2Fb": () => json({ id: "a/../b" }),
      "POST /api/search": () => json({ available: true, results: [{ id: "x", score: 0.5 }] }),
    });
    await api.updateAsset("a/../b", { tags: ["red"], description: "" });
    const answer = await api.search("red car");
    assert.deepEqual(answer.results, [{ id: "x", score: 0.5 }]);
    const [, patch, search] = calls;
    assert.equal(patch.contentType, "application/json");
    assert.deepEqual(JSON.parse(String(patch.body)), { tags: ["red"], description: "" });
    assert.deepEqual(JSON.parse(String(search.body)), { query: "red car" });
    assert.equal(api.fileUrl("a b"), "http://tavrin/api/assets/a%20b/file");
    assert.equal(api.thumbnailUrl("x"), "http://tavrin/api/assets/x/thumbnail");
  });

  it("uploads a file with its original name as metadata", async () => {
    const { calls, api } = fakeServer({
      "GET /api/register": () => json({ token: "t" }),
      "POST /api/save": () => json({ id: "new", success: true }),
    });
    const answer = await api.save(new File(["abc"], "Photo One.JPG", { type: "image/jpeg" }));
    assert.deepEqual(answer, { id: "new", success: true });
    const form = calls[1].body as FormData;
    assert.equal(calls[1].contentType, null, "the browser sets the multipart boundary itself");
    const file = form.get("file") as File;
    assert.equal(file.name, "Photo One.JPG");
    assert.equal(await file.text(), "abc");
    assert.deepEqual(JSON.parse(String(form.get("metadata"))), { originalName: "Photo One.JPG" });
  });

  it("describes an asset again and reads the program's own words of a refusal", async () => {
    const { calls, api } = fakeServer({
      "GET /api/register": () => json({ token: "t" }),
      "POST /api/assets/a%20b/enrich": () => json({ id: "a b", description: "A pier." }),
      "POST /api/assets/gone/enrich": () => json({ error: "Asset not found: gone" }, 404),
      "POST /api/assets/raw/enrich": () => new Response("bad gateway", { status: 502 }),
    });
    assert.deepEqual(await api.describeAgain("a b"), { id: "a b", description: "A pier." });
    assert.equal(calls[1].auth, "Bearer t");
    const refusals: [string, string][] = [
      ["gone", "Asset not found: gone"],
      ["raw", "Server answered 502: bad gateway"],
    ];
    for (const [id, message] of refusals) {
      const err = await api.describeAgain(id).catch((e: unknown) => e);
      assert.ok(err instanceof HttpError);
      assert.equal(errorMessage(err), message);
    }
  });
});
