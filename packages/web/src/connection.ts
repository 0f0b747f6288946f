// The dashboard's link to the program: the first connection (taking over the token and catalog
// the page asked for early, else registering and loading until the program answers), the
// "Offline" banner while it cannot be reached, and the change feed that keeps the page current:
// assets written, changed and removed are applied as they are reported, the header tells how an
// import and the descriptions are going, and the catalog is read again, conditionally, only when
// the feed cannot say what was missed (its first opening, a reload event).

import { errorText, HttpError, UnreachableError, type Api } from "./api";
import { h } from "./dom";
import { Feed, type FeedEvent } from "./feed";
import type { Asset, Catalog } from "./types";

const RECONNECT_MS = 3000;
/** Changes reported close together are shown together. */
const APPLY_DELAY_MS = 30;

export interface ConnectionHooks {
  /** A catalog arrived; `first` for the first one since the page loaded. */
  showCatalog(catalog: Catalog, first: boolean): void;
  /** Assets written (added or changed) and removed since the last call, in the order reported. */
  applyChanges(upserts: Asset[], removed: ReadonlySet<string>): void;
  /** The catalog has just been read again (or found unchanged). */
  reloaded(): void;
  /** True when the library on screen holds an asset with this id. */
  hasAsset(id: string): boolean;
  /** An import began or ended (the empty grid says which). */
  importingChanged(): void;
  /** Every event of the feed, parsed, for the parts of the page that follow one of their own. */
  heard?(event: string, data: Record<string, unknown>): void;
}

/** What the header tells about the program's work. */
interface Progress {
  processing: boolean;
  /** Files in the inbox still to be taken in (the one in hand included); null: not told. */
  waiting: number | null;
  /** Assets added since the import began. */
  added: Set<string>;
  describing: number;
}

export class Connection {
  /** "Connecting…", "Offline", "Idle", "Importing 3 of 80 · describing 12", … */
  readonly statusText = h("span", { class: "status", role: "status" }, "Connecting…");
  /** Says why the program cannot be reached; hidden while it can. */
  readonly banner = h("div", { class: "banner", role: "alert", hidden: true });
  #loaded = false;
  #etag: string | null = null;
  #progress: Progress = { processing: false, waiting: null, added: new Set(), describing: 0 };
  // Changes not yet shown, and those reported while the catalog is being read again (shown again
  // on top of the catalog read, which may be older than them).
  #upserts = new Map<string, Asset>();
  #removed = new Set<string>();
  #applyTimer = 0;
  #replay: FeedEvent[] | null = null;
  #refreshAgain = false;

  readonly #api: Api;
  readonly #hooks: ConnectionHooks;
  readonly #feed: Feed;

  constructor(api: Api, hooks: ConnectionHooks) {
    this.#api = api;
    this.#hooks = hooks;
    this.#feed = new Feed(api, {
      opened: (resumed) => {
        this.#setOnline(true);
        this.#showStatus();
        if (!resumed) void this.#refresh();
      },
      event: (e) => this.#onEvent(e),
      lost: (err) => {
        if (err instanceof UnreachableError || err instanceof HttpError) this.#setOnline(false, err);
      },
    });
  }

  /** Resolves once a catalog is on screen; until then retries every few seconds. */
  async connect(): Promise<void> {
    if (await this.#takeEarlyStart()) return;
    for (;;) {
      try {
        await this.#api.register();
        const got = await this.#api.catalogIfChanged(null);
        if (got) this.#showCatalog(got.catalog, got.etag);
        this.#setOnline(true);
        return;
      } catch (err) {
        this.#setOnline(false, err);
        await new Promise((r) => setTimeout(r, RECONNECT_MS));
      }
    }
  }

  /** True while the program is taking files in. */
  get importing(): boolean {
    return this.#progress.processing;
  }

  /** Starts following the change feed. */
  watch(): void {
    this.#feed.start();
  }

  /** Uses the token and catalog the page asked for before this script ran; false: none to use. */
  async #takeEarlyStart(): Promise<boolean> {
    const early = window.tavrinEarly;
    window.tavrinEarly = undefined;
    const started = early ? await early : null;
    if (!started) return false;
    const catalog = await started.catalog;
    if (!catalog || !Array.isArray(catalog.assets)) return false;
    this.#api.adopt(started.token);
    this.#showCatalog(catalog, (await started.etag) ?? null);
    this.#setOnline(true);
    return true;
  }

  #setOnline(online: boolean, err?: unknown): void {
    if (online) {
      this.banner.hidden = true;
      return;
    }
    this.banner.hidden = false;
    this.statusText.textContent = "Offline";
    this.banner.textContent =
      err instanceof UnreachableError
        ? `Cannot reach the Tavrin server at ${location.host}. Is Tavrin running? Retrying…`
        : `The Tavrin server answered with an error (${errorText(err)}). Retrying…`;
  }

  #showStatus(): void {
    const p = this.#progress;
    const parts: string[] = [];
    if (this.importing) {
      const added = p.added.size;
      if (p.waiting !== null && p.waiting > 0) parts.push(`Importing ${(added + 1).toLocaleString()} of ${(added + p.waiting).toLocaleString()}`);
      else parts.push(added === 0 ? "Importing…" : `Importing… ${added.toLocaleString()} added so far`);
    }
    if (p.describing > 0) parts.push(`${parts.length > 0 ? "describing" : "Describing"} ${p.describing.toLocaleString()}`);
    this.statusText.textContent = parts.length > 0 ? parts.join(" · ") : "Idle";
  }

  #showCatalog(catalog: Catalog, etag: string | null): void {
    this.#etag = etag;
    this.#hooks.showCatalog(catalog, !this.#loaded);
    this.#loaded = true;
  }

  /** Reads the catalog again unless it is unchanged; changes reported meanwhile are kept. */
  async #refresh(): Promise<void> {
    if (this.#replay) {
      this.#refreshAgain = true;
      return;
    }
    this.#replay = [];
    try {
      const got = await this.#api.catalogIfChanged(this.#etag);
      if (got) {
        this.#showCatalog(got.catalog, got.etag);
        for (const e of this.#replay) this.#noteChange(e);
      }
      this.#hooks.reloaded();
    } catch (err) {
      this.#setOnline(false, err);
    } finally {
      this.#replay = null;
    }
    if (this.#refreshAgain) {
      this.#refreshAgain = false;
      void this.#refresh();
    }
  }

  #onEvent(e: FeedEvent): void {
    let data: Record<string, unknown>;
    try {
      data = JSON.parse(e.data) as Record<string, unknown>;
    } catch {
      return;
    }
    this.#hooks.heard?.(e.event, data);
    const p = this.#progress;
    switch (e.event) {
      case "asset-added":
      case "asset-updated":
      case "asset-removed":
        if (e.event === "asset-added" && this.importing) {
          const id = (data.asset as Asset).id;
          if (!this.#hooks.hasAsset(id) && !p.added.has(id)) {
            p.added.add(id);
            // The file has left the inbox; the program's next count of the inbox, a moment
            // later, would say so too. Until then the total stays what it was.
            if (p.waiting) p.waiting--;
          }
        }
        this.#replay?.push(e);
        this.#noteChange(e, data);
        break;
      case "reload":
        void this.#refresh();
        break;
      case "processing-status": {
        const processing = data.processing === true;
        // A new import, not a moment between two files of the same one (the inbox still held
        // files then).
        if (processing && !p.processing && !p.waiting) p.added = new Set();
        const changed = processing !== p.processing;
        p.processing = processing;
        if (changed) this.#hooks.importingChanged();
        break;
      }
      case "inbox-status":
        p.waiting = typeof data.waiting === "number" ? data.waiting : null;
        break;
      case "enrichment-started":
      case "enrichment-done":
      case "enrichment-failed":
        if (typeof data.describing === "number") p.describing = data.describing;
        break;
      default:
        return;
    }
    this.#showStatus();
  }

  /** Queues one asset change to be shown with the others reported close to it. */
  #noteChange(e: FeedEvent, parsed?: Record<string, unknown>): void {
    const data = parsed ?? (JSON.parse(e.data) as Record<string, unknown>);
    if (e.event === "asset-removed") {
      const id = data.id as string;
      this.#upserts.delete(id);
      this.#removed.add(id);
    } else {
      const asset = data.asset as Asset;
      this.#removed.delete(asset.id);
      this.#upserts.set(asset.id, asset);
    }
    if (this.#applyTimer === 0) this.#applyTimer = window.setTimeout(() => this.#applyChanges(), APPLY_DELAY_MS);
  }

  #applyChanges(): void {
    this.#applyTimer = 0;
    const upserts = [...this.#upserts.values()];
    const removed = this.#removed;
    this.#upserts = new Map();
    this.#removed = new Set();
    if (upserts.length > 0 || removed.size > 0) this.#hooks.applyChanges(upserts, removed);
  }
}
