// The dashboard's link to the program: the first connection (taking over the token and catalog
// the page asked for early, else registering and loading until the program answers), the
// "Offline" banner while it cannot be reached, and the status poll that keeps the page current:
// the processing status every 2 s, and the catalog again once processing is over.

import { errorText, UnreachableError, type Api } from "./api";
import { h } from "./dom";
import type { Catalog } from "./types";

const POLL_MS = 2000;
const RECONNECT_MS = 3000;

export interface ConnectionHooks {
  /** A catalog arrived; `first` for the first one since the page loaded. */
  showCatalog(catalog: Catalog, first: boolean): void;
  /** True while new assets are expected (uploads), so the catalog is read again when idle. */
  expectingAssets(): boolean;
  /** The poll has just read the catalog again. */
  reloaded(): void;
}

export class Connection {
  /** "Connecting…", "Offline", "Idle" or "Processing (n)…". */
  readonly statusText = h("span", { class: "status", role: "status" }, "Connecting…");
  /** Says why the program cannot be reached; hidden while it can. */
  readonly banner = h("div", { class: "banner", role: "alert", hidden: true });
  #online = false;
  #loaded = false;
  #wasProcessing = false;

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
      this.statusText.textContent = st.processing ? `Processing (${st.queueSize})…` : "Idle";
      const finished = this.#wasProcessing && !st.processing;
      this.#wasProcessing = st.processing;
      if (reconnected || finished || (this.#hooks.expectingAssets() && !st.processing)) {
        await this.#loadCatalog();
        this.#hooks.reloaded();
      }
    } catch (err) {
      this.#setOnline(false, err);
    }
  }
}
