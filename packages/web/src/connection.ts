// The dashboard's link to the program: the first connection (taking over the token and catalog
// the page asked for early, else registering and loading until the program answers), the
// "Offline" banner while it cannot be reached, and the status poll that keeps the page current:
// the processing status every 2 s, the catalog every few seconds while files are taken in and
// once more when that is over.

import { errorText, UnreachableError, type Api } from "./api";
import { h } from "./dom";
import type { Catalog } from "./types";

const POLL_MS = 2000;
const RECONNECT_MS = 3000;
/** During an import, the catalog is read again every this many polls. */
const IMPORT_RELOAD_POLLS = 2;

export interface ConnectionHooks {
  /** A catalog arrived; `first` for the first one since the page loaded. */
  showCatalog(catalog: Catalog, first: boolean): void;
  /** True while new assets are expected (uploads), so the catalog is read again when idle. */
  expectingAssets(): boolean;
  /** The poll has just read the catalog again. */
  reloaded(): void;
  /** How many assets the library on screen holds. */
  assetCount(): number;
}

export class Connection {
  /** "Connecting…", "Offline", "Idle" or "Importing… n added so far". */
  readonly statusText = h("span", { class: "status", role: "status" }, "Connecting…");
  /** Says why the program cannot be reached; hidden while it can. */
  readonly banner = h("div", { class: "banner", role: "alert", hidden: true });
  #online = false;
  #loaded = false;
  #wasProcessing = false;
  // While files are being taken in: the library's size when it began, and polls since a reload.
  #importBaseline = 0;
  #pollsSinceReload = 0;

  readonly #api: Api;
  readonly #hooks: ConnectionHooks;

  constructor(api: Api, hooks: ConnectionHooks) {
    this.#api = api;
    this.#hooks = hooks;
  }

  /** Resolves once a catalog is on screen; until then retries every few seconds. */
  async connect(): Promise<void> {
    if (await this.#takeEarlyStart()) return;
    for (;;) {
      try {
        await this.#api.register();
        await this.#loadCatalog();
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
    return this.#wasProcessing;
  }

  /** Starts the status poll. */
  watch(): void {
    void this.#poll();
    window.setInterval(() => void this.#poll(), POLL_MS);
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
    this.#showCatalog(catalog);
    this.#setOnline(true);
    return true;
  }

  #setOnline(online: boolean, err?: unknown): void {
    this.#online = online;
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

  #showStatus(processing: boolean): void {
    if (!processing) {
      this.statusText.textContent = "Idle";
      return;
    }
    const added = Math.max(0, this.#hooks.assetCount() - this.#importBaseline);
    this.statusText.textContent = added === 0 ? "Importing…" : `Importing… ${added.toLocaleString()} added so far`;
  }

  async #loadCatalog(): Promise<void> {
    this.#showCatalog(await this.#api.catalog());
  }

  #showCatalog(catalog: Catalog): void {
    this.#hooks.showCatalog(catalog, !this.#loaded);
    this.#loaded = true;
  }

  /** The processing status; new assets are fetched once processing is over. */
  async #poll(): Promise<void> {
    if (!this.#loaded) return;
    try {
      const st = await this.#api.status();
      const reconnected = !this.#online;
      this.#setOnline(true);
      const started = st.processing && !this.#wasProcessing;
      const finished = this.#wasProcessing && !st.processing;
      this.#wasProcessing = st.processing;
      if (started) {
        this.#importBaseline = this.#hooks.assetCount();
        this.#pollsSinceReload = IMPORT_RELOAD_POLLS; // the first new assets show at once
      }
      // While an import runs, the catalog is read again every few seconds so the new assets
      // appear as they are taken in, not all at the end.
      const during = st.processing && ++this.#pollsSinceReload > IMPORT_RELOAD_POLLS;
      if (reconnected || finished || during || (this.#hooks.expectingAssets() && !st.processing)) {
        if (during) this.#pollsSinceReload = 0;
        await this.#loadCatalog();
        this.#hooks.reloaded();
      }
      this.#showStatus(st.processing);
    } catch (err) {
      this.#setOnline(false, err);
    }
  }
}
