// The program's change feed (/api/events, Server-Sent Events) read with fetch() and a streaming
// body reader: EventSource cannot send the Authorization header, and the token must never travel
// in a URL, where logs and the browser's history keep it. The feed reconnects by itself after a
// break, sending the id of the last event it saw so the program can replay what was missed (or
// answer with a reload event when it cannot).

import type { Api } from "./api";

export interface FeedEvent {
  id: string;
  event: string;
  data: string;
}

/**
 * Splits Server-Sent Events text into events. Returns the events complete in `text` and the
 * unfinished rest, to be given again with the next piece. Comment lines and fields other than
 * id, event and data are skipped; several data lines are joined with line feeds.
 */
export function parseEvents(text: string): { events: FeedEvent[]; rest: string } {
  const events: FeedEvent[] = [];
  let cur: FeedEvent = { id: "", event: "message", data: "" };
  let hasData = false;
  let start = 0;
  let consumed = 0;
  for (;;) {
    const lf = text.indexOf("\n", start);
    const cr = text.indexOf("\r", start);
    let end = lf < 0 ? cr : cr < 0 ? lf : Math.min(lf, cr);
    if (end < 0) break;
    // "\r" at the very end may be the first half of "\r\n": wait for the next piece.
    if (end === cr && cr === text.length - 1) break;
    const line = text.slice(start, end);
    start = end + (text[end] === "\r" && text[end + 1] === "\n" ? 2 : 1);
    if (line === "") {
      if (hasData) events.push(cur);
      cur = { id: cur.id, event: "message", data: "" };
      hasData = false;
      consumed = start;
      continue;
    }
    if (line.startsWith(":")) continue;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "data") {
      cur.data = hasData ? `${cur.data}\n${value}` : value;
      hasData = true;
    } else if (field === "event") cur.event = value;
    else if (field === "id") cur.id = value;
  }
  return { events, rest: text.slice(consumed) };
}

export interface FeedHooks {
  /** The stream is open; `resumed` when it goes on after the last event seen before a break. */
  opened(resumed: boolean): void;
  /** One event, in the order the program sent them. */
  event(e: FeedEvent): void;
  /** The stream broke or could not be opened; the feed tries again by itself. */
  lost(err: unknown): void;
}

/** Waits between attempts to reconnect, growing to this. */
const RETRY_MAX_MS = 5000;
const RETRY_FIRST_MS = 500;

export class Feed {
  #lastId: string | null = null;
  #stopped = false;
  #abort: AbortController | null = null;

  readonly #api: Api;
  readonly #hooks: FeedHooks;

  constructor(api: Api, hooks: FeedHooks) {
    this.#api = api;
    this.#hooks = hooks;
  }

  /** Opens the stream and keeps it open until stop(). */
  start(): void {
    void this.#run();
  }

  stop(): void {
    this.#stopped = true;
    this.#abort?.abort();
  }

  async #run(): Promise<void> {
    let wait = RETRY_FIRST_MS;
    while (!this.#stopped) {
      try {
        if (await this.#follow()) wait = RETRY_FIRST_MS;
      } catch (err) {
        if (this.#stopped) return;
        this.#hooks.lost(err);
      }
      if (this.#stopped) return;
      await new Promise((r) => setTimeout(r, wait));
      wait = Math.min(RETRY_MAX_MS, wait * 2);
    }
  }

  /** One connection, read to its end. True when it was open at all. */
  async #follow(): Promise<boolean> {
    this.#abort = new AbortController();
    const resumed = this.#lastId !== null;
    const res = await this.#api.events(this.#lastId, this.#abort.signal);
    if (!res.body) throw new Error("The event stream has no body");
    this.#hooks.opened(resumed);
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let rest = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const parsed = parseEvents(rest + value);
      rest = parsed.rest;
      for (const e of parsed.events) {
        if (e.id) this.#lastId = e.id;
        this.#hooks.event(e);
      }
    }
    this.#hooks.lost(new Error("The event stream ended"));
    return true;
  }
}
