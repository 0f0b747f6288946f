// The dashboard: builds the page from its parts and keeps them consistent. It owns the library
// on screen; after every change of it (a catalog read, an edit, a deletion) or of the filters,
// `refreshView` recomputes the visible list and brings the grid, the filter bar and the detail
// panel up to date. The parts live in files of their own: connection (first load, offline
// banner, the change feed), filters (search box and chips), detail-control (the panel over the grid
// and its edits), duplicates and its view (shown in place of the grid), bulk-describe, the inbox
// notice, uploads, confirmation, keys and toasts.

import { Api, errorText } from "./api";
import { BulkDescribe } from "./bulk-describe";
import { Confirmation } from "./confirmation";
import { Connection } from "./connection";
import { Deletions } from "./deletions";
import { DetailControl } from "./detail-control";
import { h } from "./dom";
import { Duplicates } from "./duplicates";
import { DuplicatesView } from "./duplicates-view";
import { Filters } from "./filters";
import { Grid } from "./grid";
import { InboxNotice } from "./inbox-notice";
import { bindKeys } from "./keys";
import { displayTitle, Library } from "./library";
import { QuickLook } from "./quick-look";
import { Selection } from "./selection";
import { SelectionBar } from "./selection-bar";
import { Toasts } from "./toasts";
import type { Asset, AssetUpdate, Catalog } from "./types";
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
  /** What the grid shows now, in its order. */
  #items: readonly Asset[] = [];
  readonly #selection = new Selection(() => this.#selectionChanged());
  readonly #selectionBar: SelectionBar;
  readonly #deletions: Deletions;
  readonly #quickLook: QuickLook;
  readonly #grid: Grid;
  readonly #detail: DetailControl;
  readonly #filters: Filters;
  readonly #uploads: Uploads;
  readonly #connection: Connection;
  readonly #duplicates: Duplicates;
  readonly #duplicatesView: DuplicatesView;
  /** The header's way into the Duplicates view, with the number of groups. */
  readonly #duplicatesChip = h("button", { class: "filter-chip dupes-chip", type: "button", "aria-pressed": "false" });
  readonly #inboxNotice: InboxNotice;
  readonly #bulkDescribe: BulkDescribe;

  readonly #root: HTMLElement;

  constructor(root: HTMLElement) {
    this.#root = root;
    this.#deletions = new Deletions(this.#api, this.#toasts, {
      changed: () => this.#refreshView(false),
      removed: (ids) => {
        this.#library = this.#library.without(new Set(ids));
        this.#refreshView(false);
        void this.#filters.loadSearchStatus();
      },
    });
    this.#selectionBar = this.#createSelectionBar();
    this.#bulkDescribe = new BulkDescribe(this.#api, {
      described: (asset) => {
        this.#library = this.#library.with(asset.id, asset);
        this.#refreshView(false);
      },
      progress: (text) => this.#selectionBar.describing(text),
      finished: (text) => this.#toasts.show(text),
    });
    this.#duplicates = new Duplicates(this.#api, (groups) => this.#duplicatesChanged(groups));
    this.#duplicatesView = this.#createDuplicatesView();
    this.#duplicatesChip.addEventListener("click", () => (this.#duplicatesView.open ? this.#leaveDuplicates(true) : this.#showDuplicates()));
    this.#inboxNotice = new InboxNotice(this.#api);
    this.#quickLook = new QuickLook({
      at: (i) => this.#items[i],
      count: () => this.#items.length,
      fileUrl: (id) => this.#api.fileUrl(id),
      closed: (i) => this.#grid.focusIndex(i),
    });
    this.#grid = this.#createGrid();
    this.#detail = this.#createDetail();
    this.#filters = this.#createFilters();
    this.#uploads = this.#createUploads();
    this.#connection = this.#createConnection();
    this.#layOut();
    this.#grid.setSize(this.#filters.size);
    this.#filters.renderTypeBar(this.#library);
    bindKeys(this.#confirmation, this.#detail, {
      selectAll: () => this.#selection.selectAll(this.#items),
      focusSearch: () => this.#filters.searchInput.focus(),
      clearSelection: () => {
        if (this.#selection.size === 0) return false;
        this.#selection.clear();
        return true;
      },
    });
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
      fileUrl: (id) => this.#api.fileUrl(id),
      open: (asset, index, e) => this.#activate(asset, index, e),
      selected: (id) => this.#selection.has(id),
      quickLook: (i) => this.#quickLook.show(i),
      filterTag: (tag) => this.#filters.setTag(tag),
      copies: (id) => {
        // Copies waiting for their deletion (or gone before the groups were asked for again) are
        // not counted: the badge tells what the page shows.
        let n = 0;
        for (const copy of this.#duplicates.copyIds(id)) if (this.#shown(copy)) n++;
        return n;
      },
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
      filterColor: (hex) => this.#filters.setColor(hex),
      remove: (assets) => this.#deletions.schedule(assets),
      showLike: (asset, hits) => this.#filters.showLike(displayTitle(asset), hits),
      copies: (id) => this.#duplicates.copiesOf(id),
      closed: (id) => this.#duplicatesView.focusAsset(id),
      asset: (id) => (this.#shown(id) ? this.#library.byId.get(id) : undefined),
    });
  }

  #createDuplicatesView(): DuplicatesView {
    return new DuplicatesView(this.#duplicates, {
      thumbnailUrl: (id) => this.#api.thumbnailUrl(id),
      asset: (id) => (this.#shown(id) ? this.#library.byId.get(id) : undefined),
      open: (asset) => this.#detail.show(asset),
      remove: async (asset) => {
        const ok = await this.#confirmation.ask(
          `Delete “${displayTitle(asset)}”? Its file and thumbnail are removed from the library.`,
          "Delete",
        );
        if (!ok) return;
        if (this.#detail.panel.current?.id === asset.id) this.#detail.close();
        this.#deletions.schedule([asset]);
      },
      leave: () => this.#leaveDuplicates(true),
    });
  }

  /** True when the asset is in the library and not waiting for its deletion. */
  #shown(id: string): boolean {
    return this.#library.byId.has(id) && !this.#deletions.has(id);
  }

  #showDuplicates(): void {
    this.#selection.clear();
    this.#root.classList.add("showing-dupes");
    this.#grid.root.hidden = true;
    this.#duplicatesChip.setAttribute("aria-pressed", "true");
    this.#duplicatesView.show();
    void this.#duplicates.refresh();
  }

  /** Back to the grid; `focus` puts the focus on its first card (the view had it). */
  #leaveDuplicates(focus: boolean): void {
    if (!this.#duplicatesView.open) return;
    this.#duplicatesView.hide();
    this.#root.classList.remove("showing-dupes");
    this.#grid.root.hidden = false;
    this.#duplicatesChip.setAttribute("aria-pressed", "false");
    if (focus) this.#grid.focusIndex(0);
  }

  /**
   * `groups`: the groups changed, so the badges on the cards may have too; they are marked in
   * place (the cards stay as they are, and so does the focus on one).
   */
  #duplicatesChanged(groups: boolean): void {
    if (groups) {
      this.#grid.refreshCopies();
      this.#duplicatesView.render();
      this.#renderDuplicatesChip();
    } else this.#duplicatesView.render(false);
  }

  /** "Duplicates" and the number of groups shown. */
  #renderDuplicatesChip(): void {
    const groups = this.#duplicatesView.shownGroups().length;
    this.#duplicatesChip.replaceChildren("Duplicates", groups > 0 ? h("span", { class: "filter-count" }, groups.toLocaleString()) : "");
  }

  #createSelectionBar(): SelectionBar {
    const edit = (verb: string, change: (a: Asset) => AssetUpdate) => void this.#editSelected(verb, change);
    return new SelectionBar({
      addTag: (tag) => edit(`Tagged “${tag}”`, (a) => ({ tags: [...a.tags, tag] })),
      removeTag: (tag) => edit(`Removed the tag “${tag}” from`, (a) => ({ tags: a.tags.filter((t) => t !== tag.toLowerCase() && t !== tag) })),
      setCategory: (category) => edit(`Set the category “${category}” on`, () => ({ category })),
      describe: () => void this.#bulkDescribe.run(this.#selectedAssets()),
      stopDescribing: () => this.#bulkDescribe.stop(),
      remove: () => void this.#deleteSelected(),
      clear: () => this.#selection.clear(),
    });
  }

  /** A click on a card: Ctrl/Cmd adds it to the selection, Shift takes a range, else it opens. */
  #activate(asset: Asset, index: number, e: MouseEvent): void {
    if (e.ctrlKey || e.metaKey) this.#selection.toggle(asset.id, index);
    else if (e.shiftKey) this.#selection.extend(this.#items, index);
    else {
      this.#selection.clear();
      this.#selection.setAnchor(index);
      this.#detail.show(asset);
    }
  }

  #selectionChanged(): void {
    this.#grid.refreshMarks();
    this.#selectionBar.show(this.#selection.size);
  }

  #selectedAssets(): Asset[] {
    const byId = this.#library.byId;
    return this.#selection.ids(this.#items).flatMap((id) => byId.get(id) ?? []);
  }

  /** Applies one edit to every selected asset, one request at a time. */
  async #editSelected(verb: string, change: (a: Asset) => AssetUpdate): Promise<void> {
    const assets = this.#selectedAssets();
    let done = 0;
    for (const a of assets) {
      try {
        const updated = await this.#api.updateAsset(a.id, change(a));
        this.#library = this.#library.with(a.id, updated);
        done++;
      } catch (err) {
        this.#toasts.show(`Could not change “${displayTitle(a)}”: ${errorText(err)}`);
      }
    }
    this.#refreshView(false);
    this.#toasts.show(`${verb} ${done} asset${done === 1 ? "" : "s"}.`);
  }

  async #deleteSelected(): Promise<void> {
    const assets = this.#selectedAssets();
    if (assets.length === 0) return;
    const n = assets.length;
    const ok = await this.#confirmation.ask(
      `Delete ${n} asset${n === 1 ? "" : "s"}? ${n === 1 ? "Its file and thumbnail are" : "Their files and thumbnails are"} removed from the library.`,
      "Delete",
    );
    if (!ok) return;
    this.#selection.clear();
    this.#deletions.schedule(assets);
  }

  #createFilters(): Filters {
    return new Filters(
      this.#api,
      this.#toasts,
      () => {
        this.#leaveDuplicates(false);
        this.#refreshView(true);
      },
      (size) => this.#grid.setSize(size),
    );
  }

  #createUploads(): Uploads {
    return new Uploads(this.#api, this.#toasts);
  }

  #createConnection(): Connection {
    return new Connection(this.#api, {
      showCatalog: (catalog, first) => this.#showCatalog(catalog, first),
      applyChanges: (upserts, removed) => {
        this.#library = this.#library.merged(upserts, removed);
        this.#refreshView(false);
        // Assets come and go and get their vectors: the "N of M indexed" counts follow.
        this.#filters.loadSearchStatusSoon();
      },
      reloaded: () => {
        void this.#filters.loadSearchStatus();
        void this.#duplicates.refresh();
        void this.#inboxNotice.refresh();
      },
      heard: (event, data) => {
        this.#duplicates.heard(event, data);
        this.#inboxNotice.heard(event, data);
      },
      hasAsset: (id) => this.#library.byId.has(id),
      importingChanged: () => this.#refreshView(false),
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
      h("div", { class: "filter-row" }, filters.typeRow, this.#duplicatesChip, filters.tagBar, filters.countText, filters.viewControls),
      filters.tagList,
    );
    this.#root.append(
      header,
      this.#inboxNotice.root,
      connection.banner,
      filters.resultsBar,
      this.#selectionBar.root,
      h("main", { class: "content" }, this.#grid.root, this.#duplicatesView.root),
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
    let items = this.#filters.select(this.#library);
    if (this.#deletions.size > 0) items = items.filter((a) => !this.#deletions.has(a.id));
    this.#items = items;
    if (this.#selection.keepOnly(items)) this.#selectionBar.show(this.#selection.size);
    const total = this.#library.assets.length;
    const empty =
      total === 0 && this.#connection.importing
        ? ["Importing files… they appear here as they are taken in."]
        : this.#filters.emptyContent(total);
    this.#grid.setItems(items, empty, resetScroll);
    this.#filters.render(this.#library, items.length);
    this.#detail.sync(this.#library);
    this.#duplicatesView.render();
    this.#renderDuplicatesChip();
  }
}
