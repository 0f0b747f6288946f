import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { BODY_LIMIT, NotRunningError, RefusedError, saveBody, TavrinClient, type ItemMetadata, type TokenStore } from "../src/client";

const META: ItemMetadata = {
  sourceUrl: "https://a.test/x.png",
  sourceDomain: "a.test",
  pageUrl: "https://a.test/",
  pageTitle: "Ä page",
  type: "image",
  mimeType: "image/png",
  originalName: 'say "hi".png',
  fileSize: 3,
};

function memoryTokens(initial?: string): TokenStore & { value?: string } {
  const store = {
    value: initial,
    async get() {
      return store.value;
    },
    async set(t: string | undefined) {
      store.value = t;
    },
  };
  return store;
}

interface Call {
  url: string;
  auth: string | null;
}

/** A scripted program: each handler answers "METHOD /path". */
function program(handlers: Record<string, (call: Call) => Response>) {
  const calls: Call[] = [];
  const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const call = { url: String(input), auth: new Headers(init?.headers).get("authorization") };
    calls.push(call);
    const handler = handlers[`${init?.method ?? "GET"} ${new URL(call.url).pathname}`];
    return handler ? handler(call) : new Response("", { status: 404 });
  }) as typeof fetch;
  return { calls, fetchFn };
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

describe("saveBody", () => {
  it("is a multipart body with the metadata and the named file, of exactly its stated size", async () => {
    const body = saveBody(new Uint8Array([1, 2, 3]), 'say "hi".png', "image/png", META, "B");
    assert.equal(body.contentType, "multipart/form-data; boundary=B");
    const text = Buffer.from(await body.body.arrayBuffer());
    const expected = Buffer.concat([
      Buffer.from(
        '--B\r\nContent-Disposition: form-data; name="metadata"\r\nContent-Type: application/json; charset=utf-8\r\n\r\n' +
          JSON.stringify(META) +
          '\r\n--B\r\nContent-Disposition: form-data; name="file"; filename="say %22hi%22.png"\r\nContent-Type: image/png\r\n\r\n',
      ),
      Buffer.from([1, 2, 3]),
      Buffer.from("\r\n--B--\r\n"),
    ]);
    assert.deepEqual(text, expected);
    assert.equal(body.size, expected.length);
  });
});

describe("TavrinClient", () => {
  it("talks to the loopback address of its port only", () => {
    assert.equal(new TavrinClient(4321, memoryTokens()).base, "http://127.0.0.1:4321");
    assert.throws(() => new TavrinClient(0, memoryTokens()));
    assert.throws(() => new TavrinClient(70000, memoryTokens()));
  });

  it("registers when it has no token, then saves with it", async () => {
    const p = program({
      "GET /api/register": () => json({ token: "t1" }),
      "POST /api/save": (c) => (c.auth === "Bearer t1" ? json({ id: "inbox-id", success: true }) : json({ error: "Unauthorized" }, 401)),
    });
    const tokens = memoryTokens();
    const c = new TavrinClient(3210, tokens, p.fetchFn);
    assert.deepEqual(await c.save(saveBody(new Uint8Array(1), "a.png", "image/png", META)), { id: "inbox-id" });
    assert.equal(tokens.value, "t1");
    assert.deepEqual(p.calls.map((x) => new URL(x.url).pathname), ["/api/register", "/api/save"]);
  });

  it("re-registers once on a 401 and repeats the save with the new token", async () => {
    const p = program({
      "GET /api/register": () => json({ token: "fresh" }),
      "POST /api/save": (c) => (c.auth === "Bearer fresh" ? json({ id: "i", success: true }) : json({ error: "Unauthorized" }, 401)),
    });
    const tokens = memoryTokens("stale");
    await new TavrinClient(3210, tokens, p.fetchFn).save(saveBody(new Uint8Array(1), "a.png", "image/png", META));
    assert.deepEqual(p.calls.map((x) => x.auth), ["Bearer stale", null, "Bearer fresh"]);
    assert.equal(tokens.value, "fresh");
  });

  it("gives up after the second 401", async () => {
    const p = program({ "GET /api/register": () => json({ token: "no" }), "POST /api/save": () => json({ error: "Unauthorized" }, 401) });
    await assert.rejects(new TavrinClient(3210, memoryTokens("x"), p.fetchFn).save(saveBody(new Uint8Array(1), "a.png", "image/png", META)), (e) => {
      assert.ok(e instanceof RefusedError);
      assert.equal(e.message, "Unauthorized");
      return true;
    });
    assert.equal(p.calls.length, 3);
  });

  it("reports the program's refusal text", async () => {
    const p = program({ "POST /api/save": () => json({ error: "File type .bmp is not allowed" }) });
    await assert.rejects(new TavrinClient(3210, memoryTokens("t"), p.fetchFn).save(saveBody(new Uint8Array(1), "a.bmp", "image/bmp", META)), /File type \.bmp is not allowed/);
  });

  it("refuses a body above the program's limit without sending it", async () => {
    const p = program({});
    const big = { contentType: "multipart/form-data; boundary=B", body: new Blob(["x"]), size: BODY_LIMIT + 1 };
    await assert.rejects(new TavrinClient(3210, memoryTokens("t"), p.fetchFn).save(big), RefusedError);
    assert.equal(p.calls.length, 0);
  });

  it("tells a program that does not answer apart", async () => {
    const refused = (async () => {
      throw new TypeError("Failed to fetch");
    }) as typeof fetch;
    await assert.rejects(new TavrinClient(3999, memoryTokens(), refused).assetCount(), (e) => e instanceof NotRunningError && e.port === 3999);
  });

  it("counts the catalog's assets", async () => {
    const p = program({ "GET /api/catalog": () => json({ version: 1, assets: [{}, {}, {}] }) });
    assert.equal(await new TavrinClient(3210, memoryTokens("t"), p.fetchFn).assetCount(), 3);
  });
});
