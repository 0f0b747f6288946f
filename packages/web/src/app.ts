// The dashboard's controller: connects to the program, loads the catalog, wires the search box,
// the filters, the grid, the detail panel, uploads and the processing status together, and keeps
// them consistent after every change.

import { Api, HttpError, UnreachableError } from "./api";
import { Detail, errorText } from "./detail";
import { h, isTyping } from "./dom";
import { Grid } from "./grid";
import { displayTitle, Library, NO_FILTER, TYPE_LABELS, type Filter } from "./library";
import { ASSET_TYPES, type Asset, type AssetType, type Catalog, type SearchHit, type SearchStatus } from "./types";

const POLL_MS = 2000;
const RECONNECT_MS = 3000;
/** How long after an upload the catalog is re-read while waiting for the new assets. */
const UPLOAD_WAIT_MS = 60_000;
/** The longest the status calls wait for the first thumbnails. */
const FIRST_SCREEN_WAIT_MS = 1500;

interface Semantic {
  query: string;
  hits: SearchHit[];
}

interface PendingUploads {
  expected: number;
  baseline: number;
  deadline: number;
}

export class App {
  private readonly api = new Api();
  private library = new Library([]);
  private filter: Filter = { ...NO_FILTER };
  private semantic: Semantic | null = null;
  private searchStatus: SearchStatus | null = null;
  private wasProcessing = false;
  private pending: PendingUploads | null = null;
  private online = false;
  private loaded = false;
  private firstScreenPainted: () => void = () => {};
  private readonly firstScreen = new Promise<void>((resolve) => (this.firstScreenPainted = resolve));

  private readonly grid: Grid;
  private readonly detail: Detail;
  private readonly searchInput: HTMLInputElement;
  private readonly typeBar: HTMLElement;
  private readonly tagBar: HTMLElement;
  private readonly countText: HTMLElement;
  private readonly statusText: HTMLElement;
  private readonly semanticText: HTMLElement;
  private readonly banner: HTMLElement;
  private readonly resultsBar: HTMLElement;
  private readonly toasts: HTMLElement;
  private readonly dropZone: HTMLElement;
  private readonly fileInput: HTMLInputElement;
  private readonly confirmDialog: HTMLDialogElement;

  constructor(private readonly root: HTMLElement) {
    this.grid = new Grid({
      thumbnailUrl: (id) => this.api.thumbnailUrl(id),
      open: (asset) => this.openAsset(asset),
      filterTag: (tag) => this.setTag(tag),
      firstThumbnails: () => {
        performance.mark("tavrin:first-thumbnails");
        this.firstScreenPainted();
      },
    });
    this.detail = new Detail({
      fileUrl: (id) => this.api.fileUrl(id),
      update: (asset, update) => this.updateAsset(asset, update),
      remove: (asset) => this.deleteAsset(asset),
      filterTag: (tag) => this.setTag(tag),
      move: (d) => this.move(d),
      close: () => this.closeDetail(),
      confirm: (message, action) => this.confirm(message, action),
    });

    this.searchInput = h("input", {
      id: "search",
      type: "search",
      placeholder: "Search the library (Enter: by meaning)",
      autocomplete: "off",
      spellcheck: "false",
      enterkeyhint: "search",
      "aria-describedby": "semantic-status",
    });
    this.searchInput.addEventListener("input", () => this.onType());
    this.searchInput.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        void this.runSemantic();
      } else if (e.key === "Escape" && this.searchInput.value) {
        e.preventDefault();
        this.searchInput.value = "";
        this.onType();
      }
    });

    this.fileInput = h("input", { type: "file", multiple: true, hidden: true, id: "file-input" });
    this.fileInput.addEventListener("change", () => {
      const files = [...(this.fileInput.files ?? [])];
      this.fileInput.value = "";
      void this.upload(files);
    });

    this.typeBar = h("div", { class: "type-bar", role: "group", "aria-label": "Filter by type" });
    this.tagBar = h("div", { class: "tag-bar" });
    this.countText = h("span", { class: "count", "aria-live": "polite" });
    this.statusText = h("span", { class: "status", role: "status" }, "Connecting…");
    this.semanticText = h("span", { class: "semantic-status", id: "semantic-status" });
    this.banner = h("div", { class: "banner", role: "alert", hidden: true });
    this.resultsBar = h("div", { class: "results-bar", hidden: true });
    this.toasts = h("div", { class: "toasts", "aria-live": "polite" });
    this.dropZone = h("div", { class: "drop-zone", hidden: true }, h("p", {}, "Drop files to add them to the library"));
    this.confirmDialog = h("dialog", { class: "confirm", "aria-labelledby": "confirm-text" });

    const header = h(
      "header",
      { class: "top" },
      h(
        "div",
        { class: "top-row" },
        h("h1", { class: "brand" }, "Tavrin"),
        this.statusText,
        h(
          "button",
          { class: "button primary add", type: "button", onclick: () => this.fileInput.click() },
          "Add files",
        ),
        this.fileInput,
      ),
      h(
        "div",
        { class: "search-row" },
        h("label", { for: "search", class: "visually-hidden" }, "Search the library"),
        this.searchInput,
        this.semanticText,
      ),
      h("div", { class: "filter-row" }, this.typeBar, this.tagBar, this.countText),
    );
    root.append(
      header,
      this.banner,
      this.resultsBar,
      h("main", { class: "content" }, this.grid.root),
      this.detail.root,
      this.dropZone,
      this.toasts,
      this.confirmDialog,
    );
    this.renderTypeBar();
    this.bindGlobalKeys();
    this.bindDrop();
  }

  async start(): Promise<void> {
    await this.connect();
    // The first screenful of thumbnails has every connection to itself; the status calls wait
    // until it is painted (or a moment, when there is nothing to paint).
    await Promise.race([this.firstScreen, new Promise((r) => setTimeout(r, FIRST_SCREEN_WAIT_MS))]);
    void this.loadSearchStatus();
    void this.poll();
    window.setInterval(() => void this.poll(), POLL_MS);
  }

  // ---- connection and loading ----

  private async connect(): Promise<void> {
    if (await this.takeEarlyStart()) return;
    for (;;) {
      try {
        await this.api.register();
        await this.loadCatalog();
        this.setOnline(true);
        return;
      } catch (err) {
        this.setOnline(false, err);
        await new Promise((r) => setTimeout(r, RECONNECT_MS));
      }
    }
  }

  /** Uses the token and catalog the page asked for before this script ran; false: none to use. */
  private async takeEarlyStart(): Promise<boolean> {
    const early = window.tavrinEarly;
    window.tavrinEarly = undefined;
    const started = early ? await early : null;
    if (!started) return false;
    const catalog = await started.catalog;
    if (!catalog || !Array.isArray(catalog.assets)) return false;
    this.api.adopt(started.token);
    this.showCatalog(catalog);
    this.setOnline(true);
    return true;
  }

  private setOnline(online: boolean, err?: unknown): void {
    this.online = online;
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

  private async loadCatalog(): Promise<void> {
    this.showCatalog(await this.api.catalog());
  }

  private showCatalog(catalog: Catalog): void {
    this.library = new Library(catalog.assets);
    if (!this.loaded) performance.mark("tavrin:catalog-loaded");
    const first = !this.loaded;
    this.loaded = true;
    this.refreshView(first);
  }

  private async loadSearchStatus(): Promise<void> {
    try {
      this.searchStatus = await this.api.searchStatus();
    } catch {
      this.searchStatus = null;
    }
    this.renderSemanticStatus();
  }

  /** Every 2 s: the processing status; new assets are fetched once processing is over. */
  private async poll(): Promise<void> {
    if (!this.loaded) return;
    try {
      const st = await this.api.status();
      const reconnected = !this.online;
      this.setOnline(true);
      this.statusText.textContent = st.processing ? `Processing (${st.queueSize})…` : "Idle";
      const finished = this.wasProcessing && !st.processing;
      this.wasProcessing = st.processing;
      if (reconnected || finished || (this.pending && !st.processing)) {
        await this.loadCatalog();
        void this.loadSearchStatus();
        this.settlePending();
      }
    } catch (err) {
      this.setOnline(false, err);
    }
  }

  private settlePending(): void {
    const p = this.pending;
    if (!p) return;
    if (this.library.assets.length >= p.baseline + p.expected || Date.now() > p.deadline) this.pending = null;
  }

  // ---- filtering and search ----

  private onType(): void {
    this.filter = { ...this.filter, text: this.searchInput.value };
    this.semantic = null;
    this.refreshView(true);
  }

  private async runSemantic(): Promise<void> {
    const query = this.searchInput.value;
    if (!query.trim()) return;
    if (this.searchStatus && !this.searchStatus.available) {
      this.toast("Semantic search unavailable: no embedding model is configured.");
      return;
    }
    this.semanticText.textContent = "Searching…";
    try {
      const answer = await this.api.search(query);
      if (!answer.available) {
        this.searchStatus = this.searchStatus && { ...this.searchStatus, available: false };
        this.renderSemanticStatus();
        this.toast("Semantic search unavailable: no embedding model is configured.");
        return;
      }
      if (answer.error) {
        this.renderSemanticStatus();
        this.toast(`Semantic search failed: ${answer.error}`);
        return;
      }
      if (this.searchInput.value !== query) return; // the user typed on meanwhile
      this.semantic = { query, hits: answer.results ?? [] };
      this.renderSemanticStatus();
      this.refreshView(true);
    } catch (err) {
      this.renderSemanticStatus();
      this.toast(`Semantic search failed: ${errorText(err)}`);
    }
  }

  private setType(type: AssetType | null): void {
    this.filter = { ...this.filter, type };
    this.refreshView(true);
  }

  private setTag(tag: string | null): void {
    this.filter = { ...this.filter, tag };
    this.refreshView(true);
  }

  /** Recomputes the visible list from the library, the filters and the semantic hits. */
  private refreshView(resetScroll: boolean): void {
    const items = this.semantic ? this.library.ranked(this.semantic.hits, this.filter) : this.library.filter(this.filter);
    const total = this.library.assets.length;
    const empty =
      total === 0
        ? "The library is empty. Drop files here or use “Add files”."
        : this.semantic
          ? "No asset matches this search by meaning."
          : "No asset matches these filters.";
    this.grid.setItems(items, empty, resetScroll);
    this.countText.textContent =
      items.length === total ? `${total.toLocaleString()} assets` : `${items.length.toLocaleString()} of ${total.toLocaleString()} assets`;
    this.renderTypeBar();
    this.renderTagBar();
    this.renderResultsBar(items.length);

    const current = this.detail.current;
    if (current) {
      const fresh = this.library.byId.get(current.id);
      const editing = this.detail.root.contains(document.activeElement) && isTyping(document.activeElement);
      if (!fresh) this.closeDetail();
      else if (!editing && JSON.stringify(fresh) !== JSON.stringify(current)) this.detail.refresh(fresh);
    }
  }

  private renderTypeBar(): void {
    const button = (type: AssetType | null, label: string, count: number) =>
      h(
        "button",
        {
          class: "filter-chip",
          type: "button",
          "aria-pressed": String(this.filter.type === type),
          "data-type": type ?? "all",
          onclick: () => this.setType(type),
        },
        label,
        h("span", { class: "filter-count" }, count.toLocaleString()),
      );
    const chips = [button(null, "All", this.library.assets.length)];
    for (const t of ASSET_TYPES) {
      const n = this.library.typeCounts.get(t) ?? 0;
      if (n > 0 || this.filter.type === t) chips.push(button(t, TYPE_LABELS[t], n));
    }
    const focusedType = (document.activeElement as HTMLElement | null)?.dataset?.type;
    this.typeBar.replaceChildren(...chips);
    if (focusedType) this.typeBar.querySelector<HTMLElement>(`[data-type="${focusedType}"]`)?.focus();
  }

  private renderTagBar(): void {
    const tag = this.filter.tag;
    this.tagBar.replaceChildren(
      ...(tag === null
        ? []
        : [
            h(
              "button",
              {
                class: "filter-chip active-tag",
                type: "button",
                "aria-label": `Clear tag filter ${tag}`,
                onclick: () => this.setTag(null),
              },
              `Tag: ${tag}`,
              h("span", { "aria-hidden": "true" }, " ✕"),
            ),
          ]),
    );
  }

  private renderResultsBar(shown: number): void {
    if (!this.semantic) {
      this.resultsBar.hidden = true;
      return;
    }
    this.resultsBar.hidden = false;
    this.resultsBar.replaceChildren(
      h("span", {}, `${shown} result${shown === 1 ? "" : "s"} by meaning for “${this.semantic.query}”, best first`),
      h(
        "button",
        {
          class: "link-button",
          type: "button",
          onclick: () => {
            this.semantic = null;
            this.refreshView(true);
          },
        },
        "Back to text matches",
      ),
    );
  }

  private renderSemanticStatus(): void {
    const s = this.searchStatus;
    if (!s) {
      this.semanticText.textContent = "";
    } else {
      const counts = `${s.indexed.toLocaleString()} of ${s.total.toLocaleString()} indexed`;
      this.semanticText.textContent = s.available ? `Search by meaning: ${counts}` : `semantic search unavailable (${counts})`;
    }
  }

  // ---- detail panel ----

  private openAsset(asset: Asset): void {
    this.detail.show(asset);
    this.root.classList.add("with-detail");
    this.detail.root.focus();
  }

  private closeDetail(): void {
    const id = this.detail.current?.id;
    this.detail.hide();
    this.root.classList.remove("with-detail");
    if (id) this.grid.focusIndex(this.grid.indexOf(id));
  }

  private move(delta: number): void {
    const cur = this.detail.current;
    if (!cur) return;
    const i = this.grid.indexOf(cur.id) + delta;
    const next = this.grid.at(i);
    if (!next) return;
    this.grid.scrollToIndex(i);
    this.detail.show(next);
  }

  private async updateAsset(asset: Asset, update: Parameters<Api["updateAsset"]>[1]): Promise<Asset> {
    const updated = await this.api.updateAsset(asset.id, update);
    this.library = this.library.with(asset.id, updated);
    this.refreshView(false);
    return updated;
  }

  private async deleteAsset(asset: Asset): Promise<void> {
    try {
      await this.api.deleteAsset(asset.id);
    } catch (err) {
      if (!(err instanceof HttpError && err.status === 404)) {
        this.toast(`Could not delete “${displayTitle(asset)}”: ${errorText(err)}`);
        return;
      }
    }
    const i = this.grid.indexOf(asset.id);
    this.library = this.library.with(asset.id, null);
    this.detail.hide();
    this.root.classList.remove("with-detail");
    this.refreshView(false);
    this.grid.focusIndex(Math.min(i, this.grid.count - 1));
    this.toast(`Deleted “${displayTitle(asset)}”.`);
    void this.loadSearchStatus();
  }

  private confirm(message: string, action: string): Promise<boolean> {
    const dlg = this.confirmDialog;
    return new Promise((resolve) => {
      const cancel = h("button", { class: "button", type: "button", value: "cancel" }, "Cancel");
      const ok = h("button", { class: "button danger", type: "button", value: "ok" }, action);
      dlg.replaceChildren(h("p", { id: "confirm-text" }, message), h("div", { class: "form-row" }, cancel, ok));
      const done = (result: boolean) => {
        dlg.removeEventListener("close", onClose);
        if (dlg.open) dlg.close();
        resolve(result);
      };
      // The "close" event of an earlier closing is queued and may arrive after the dialog has been
      // opened again; only a dialog that is really closed (Escape) counts as cancelled.
      const onClose = () => {
        if (!dlg.open) done(false);
      };
      dlg.addEventListener("close", onClose);
      cancel.addEventListener("click", () => done(false));
      ok.addEventListener("click", () => done(true));
      dlg.showModal();
      cancel.focus();
    });
  }

  private bindGlobalKeys(): void {
    document.addEventListener("keydown", (e) => {
      if (this.confirmDialog.open || e.altKey || e.ctrlKey || e.metaKey) return;
      if (!this.detail.open || isTyping(e.target)) return;
      const moves: Record<string, number> = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };
      if (e.key in moves) {
        // Inside the grid the card's own arrow handling already moved the focus.
        if ((e.target as HTMLElement).closest?.(".grid-list")) return;
        e.preventDefault();
        this.move(moves[e.key]);
      } else if (e.key === "Escape") {
        e.preventDefault();
        this.closeDetail();
      } else if (e.key === "Delete") {
        e.preventDefault();
        void this.detail.askDelete();
      }
    });
  }

  // ---- uploads ----

  private bindDrop(): void {
    let depth = 0;
    const hasFiles = (e: DragEvent) => e.dataTransfer?.types.includes("Files") ?? false;
    window.addEventListener("dragenter", (e) => {
      if (!hasFiles(e)) return;
      depth++;
      this.dropZone.hidden = false;
    });
    window.addEventListener("dragover", (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
    });
    window.addEventListener("dragleave", (e) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) this.dropZone.hidden = true;
    });
    window.addEventListener("drop", (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      this.dropZone.hidden = true;
      void this.upload([...(e.dataTransfer?.files ?? [])]);
    });
  }

  private async upload(files: File[]): Promise<void> {
    if (files.length === 0) return;
    let saved = 0;
    const problems: string[] = [];
    for (const file of files) {
      try {
        const answer = await this.api.save(file);
        if ("error" in answer) problems.push(`${file.name}: ${answer.error}`);
        else saved++;
      } catch (err) {
        problems.push(`${file.name}: ${errorText(err)}`);
      }
    }
    if (saved > 0) {
      const p = this.pending;
      this.pending = {
        expected: (p?.expected ?? 0) + saved,
        baseline: p?.baseline ?? this.library.assets.length,
        deadline: Date.now() + UPLOAD_WAIT_MS,
      };
      this.toast(`Added ${saved} file${saved === 1 ? "" : "s"}; ${saved === 1 ? "it appears" : "they appear"} once processed.`);
    }
    for (const p of problems) this.toast(`Not added: ${p}`);
  }

  private toast(text: string): void {
    const t = h("div", { class: "toast" }, text);
    this.toasts.append(t);
    setTimeout(() => t.remove(), 6000);
  }
}
