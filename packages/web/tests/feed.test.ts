import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Api } from "../src/api";
import { Feed, parseEvents, type FeedEvent } from "../src/feed";

describe("event stream text", () => {
  it("splits events across pieces and line endings, skipping comments", () => {
    const cases: { name: string; pieces: string[]; want: FeedEvent[] }[] = [
      {
        name: "two events in one piece",
        pieces: ['id: r-1\nevent: asset-added\ndata: {"a":1}\n\nid: r-2\nevent: reload\ndata: {}\n\n'],
        want: [
          { id: "r-1", event: "asset-added", data: '{"a":1}' },
          { id: "r-2", event: "reload", data: "{}" },
        ],
      },
      {
        name: "cut anywhere, with a heartbeat between",
        pieces: ["id: r-3\nev", "ent: asset-removed\nda", 'ta: {"id":"x"}\n', "\n: heartbeat\n\n"],
        want: [{ id: "r-3", event: "asset-removed", data: '{"id":"x"}' }],
      },
      {
        name: "CRLF and CR line endings, a CR cut from its LF, several data lines",
        pieces: ["id: r-4\r\nevent: x\rdata: one\r", "\ndata: two\r\r\n"],
        want: [{ id: "r-4", event: "x", data: "one\ntwo" }],
      },
      {
        name: "no event name, no space after the colon",
        pieces: ["data:plain\n\n"],
        want: [{ id: "", event: "message", data: "plain" }],
      },
      { name: "an event not yet ended is held back", pieces: ["id: r-5\nevent: x\ndata: y\n"], want: [] },
    ];
    for (const c of cases) {
      let rest = "";
      const got: FeedEvent[] = [];
      for (const p of c.pieces) {
        const r = parseEvents(rest + p);
        got.push(...r.events);
        rest = r.rest;
      }
      assert.deepEqual(got, c.want, c.name);
    }
  });
});

describe("feed", () => {
  it("sends the token as a header, never in the address, and resumes after the last id", async () => {
    const calls: { url: string; auth: string | null; lastId: string | null }[] = [];
    const bodies = [
      'id: run-7\nevent: asset-added\ndata: {"n":1}\n\n',
      'id: run-8\nevent: asset-removed\ndata: {"n":2}\n\n',
    ];
    const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input);
      if (url.endsWith("/api/register")) return new Response(JSON.stringify({ token: "secret" }));
      const headers = new Headers(init?.headers);
      calls.push({ url, auth: headers.get("authorization"), lastId: headers.get("last-event-id") });
      const body = bodies.shift();
      if (body === undefined) return new Promise<Response>(() => {}); // stays open
      return new Response(body, { headers: { "content-type": "text/event-stream" } });
    }) as typeof fetch;
    const seen: string[] = [];
    const opened: boolean[] = [];
    const feed = new Feed(new Api("http://tavrin", fetchFn), {
      opened: (resumed) => opened.push(resumed),
      event: (e) => seen.push(`${e.id} ${e.event}`),
      lost: () => {},
    });
    feed.start();
    const deadline = Date.now() + 5000;
    while (calls.length < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    feed.stop();
    assert.deepEqual(seen, ["run-7 asset-added", "run-8 asset-removed"]);
    assert.deepEqual(opened, [false, true]);
    assert.deepEqual(
      calls.map((c) => [c.auth, c.lastId]),
      [
        ["Bearer secret", null],
        ["Bearer secret", "run-7"],
        ["Bearer secret", "run-8"],
      ],
    );
    for (const c of calls) assert.equal(c.url, "http://tavrin/api/events");
  });
});
