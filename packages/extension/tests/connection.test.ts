import assert from "node:assert/strict";
import { it } from "node:test";
import { TavrinClient } from "../src/client";
import { checkConnection } from "../src/connection";

const tokens = { get: async () => "t", set: async () => undefined };

it("says how many assets the library holds, with thousands grouped", async () => {
  for (const [n, text] of [
    [1234, "Connected to Tavrin — 1,234 assets"],
    [1, "Connected to Tavrin — 1 asset"],
    [0, "Connected to Tavrin — 0 assets"],
  ] as const) {
    const answer = (async () => new Response(JSON.stringify({ version: 1, assets: new Array(n).fill({}) }))) as typeof fetch;
    assert.deepEqual(await checkConnection(new TavrinClient(3210, tokens, answer)), { state: "ok", count: n, text });
  }
});

it("says the program is not running when nothing answers", async () => {
  const refused = (async () => {
    throw new TypeError("Failed to fetch");
  }) as typeof fetch;
  assert.deepEqual(await checkConnection(new TavrinClient(3210, tokens, refused)), { state: "down", text: "Tavrin is not running" });
});
