// The dashboard: builds the page from its parts and keeps them consistent. It owns the library
// on screen; after every change of it (a catalog read, an edit, a deletion) or of the filters,
// `refreshView` recomputes the visible list and brings the grid, the filter bar and the detail
// panel up to date. The parts live in files of their own: connection (first load, offline
// banner, status poll), filters (search box and chips), detail-control (the panel over the grid
// and its edits), uploads, confirmation, keys and toasts.

import { Api } from "./api";
import { Confirmation } from "./confirmation";
import { Connection } from "./connection";
import { DetailControl } from "./detail-control";
import { h } from "./dom";
import { Filters } from "./filters";
import { Grid } from "./grid";
import { bindKeys } from "./keys";
import { Library } from "./library";
import { Toasts } from "./toasts";
import type { Catalog } from "./types";
import { Uploads } from "./uploads";

/** The longest the status calls wait for the first thumbnails. */
const FIRST_SCREEN_WAIT_MS = 1500;

export class App {
  readonly #api = new Api();
  #library = new Library([]);
  #firstScreenPainted: () => void = () => {};
  readonly #firstScreen = new Promise<void>((resolve) => (this.#firstScreenPainted = resolve));

  readonly #toasts = new Toasts();
  readonly #confirmation = new Confirmation();
  readonly #grid: Grid;
  readonly #detail: DetailControl;
  readonly #filters: Filters;
  readonly #uploads: Uploads;
  readonly #connection: Connection;

  readonly #root: HTMLElement;

  constructor(root: HTMLElement) {
    this.#root = root;
    this.#grid = this.#createGrid();
    this.#detail = this.#createDetail();
    this.#filters = this.#createFilters();
    this.#uploads = this.#createUploads();
    this.#connection = this.#createConnection();
    this.#layOut();
    this.#filters.renderTypeBar(this.#library);
    bindKeys(this.#confirmation, this.#detail);
    this.#uploads.bindDrop();
  }

  async start(): Promise<void> {
    await this.#connection.connect();
    // The first screenful of thumbnails has every connection to itself; the status calls wait
    // until it is painted (or a moment, when there is nothing to paint).
    await Promise.race([this.#firstScreen, new Promise((r) => setTimeout(r, FIRST_SCREEN_WAIT_MS))]);
    void this.#filters.loadSearchStatus();
    this.#connection.watch();
  }

  #createGrid(): Grid {
    return new Grid({
      thumbnailUrl: (id) => this.#api.thumbnailUrl(id),
      open: (asset) => this.#detail.show(asset),
      filterTag: (tag) => this.#filters.setTag(tag),
      firstThumbnails: () => {
        performance.mark("tavrin:first-thumbnails");
        this.#firstScreenPainted();
      },
    });
  }

  #createDetail(): DetailControl {
    return new DetailControl(this.#root, this.#api, this.#grid, this.#toasts, this.#confirmation, {
      replace: (id, asset) => (this.#library = this.#library.with(id, asset)),
      refresh: () => this.#refreshView(false),
      filterTag: (tag) => this.#filters.setTag(tag),
      deleted: () => void this.#filters.loadSearchStatus(),
    });
  }

  #createFilters(): Filters {
    return new Filters(this.#api, this.#toasts, () => this.#refreshView(true));
  }

  #createUploads(): Uploads {
    return new Uploads(this.#api, this.#toasts, () => this.#library.assets.length);
  }

  #createConnection(): Connection {
    return new Connection(this.#api, {
      showCatalog: (catalog, first) => this.#showCatalog(catalog, first),
      expectingAssets: () => this.#uploads.waiting,
      reloaded: () => {
        void this.#filters.loadSearchStatus();
        this.#uploads.settle();
      },
      assetCount: () => this.#library.assets.length,
    });
  }

  /** Puts the parts on the page: the header (status, search, filters), the grid and the overlays. */
  #layOut(): void {
    const connection = this.#connection;
    const filters = this.#filters;
    const uploads = this.#uploads;
    const header = h(
      "header",
      { class: "top" },
      h(
        "div",
        { class: "top-row" },
        h("h1", { class: "brand" }, "Tavrin"),
        connection.statusText,
        h("button", { class: "button primary add", type: "button", onclick: () => uploads.pick() }, "Add files"),
        uploads.fileInput,
      ),
      h(
        "div",
        { class: "search-row" },
        h("label", { for: "search", class: "visually-hidden" }, "Search the library"),
        filters.searchInput,
        filters.semanticText,
      ),
      h("div", { class: "filter-row" }, filters.typeRow, filters.tagBar, filters.countText),
    );
    this.#root.append(
      header,
      connection.banner,
      filters.resultsBar,
      h("main", { class: "content" }, this.#grid.root),
      this.#detail.panel.root,
      uploads.dropZone,
      this.#toasts.root,
      this.#confirmation.root,
    );
  }

  #showCatalog(catalog: Catalog, first: boolean): void {
    this.#library = new Library(catalog.assets);
    if (first) performance.mark("tavrin:catalog-loaded");
    this.#refreshView(first);
  }

  /** Recomputes the visible list from the library, the filters and the semantic hits. */
  #refreshView(resetScroll: boolean): void {
    const items = this.#filters.select(this.#library);
    const total = this.#library.assets.length;
    const empty =
      total === 0 && this.#connection.importing
        ? ["Importing files… they appear here as they are taken in."]
        : this.#filters.emptyContent(total);
    this.#grid.setItems(items, empty, resetScroll);
    this.#filters.render(this.#library, items.length);
    this.#detail.sync(this.#library);
  }
}
