// The detail panel over the grid: opening an asset, stepping to the previous or next one in the
// grid's order, closing (the focus goes back to the asset's card), and carrying the panel's
// edits and deletions to the program and into the library on screen. After every change of the
// library it keeps the panel on the asset's latest data, or closes it when the asset is gone.

import { errorMessage, errorText, HttpError, type Api } from "./api";
import type { Confirmation } from "./confirmation";
import { Detail } from "./detail";
import { isTyping } from "./dom";
import type { Grid } from "./grid";
import { displayTitle, type Library } from "./library";
import type { Toasts } from "./toasts";
import type { Asset, AssetCopy, AssetUpdate, SimilarHit } from "./types";

export interface DetailControlHooks {
  /** Replaces one asset of the library (null: removes it); the view is refreshed separately. */
  replace(id: string, asset: Asset | null): void;
  /** Shows the library again, keeping the scroll position. */
  refresh(): void;
  filterTag(tag: string): void;
  filterColor(hex: string): void;
  /** Deletes assets (they leave the view at once; the program deletes them after a grace time). */
  remove(assets: Asset[]): void;
  /** Shows the assets most like `asset` in the grid, best first. */
  showLike(asset: Asset, hits: SimilarHit[]): void;
  /** The copies of an asset. */
  copies(id: string): Promise<AssetCopy[]>;
  /** The panel closed on this asset: true when the page put the focus somewhere itself. */
  closed?(id: string): boolean;
  /** The asset with this id as the page shows it (undefined while it waits for its deletion). */
  asset(id: string): Asset | undefined;
}

/** Wide enough to show the panel beside the grid (else the panel covers it). */
const SIDE_BY_SIDE = "(min-width: 721px)";

export class DetailControl {
  readonly panel: Detail;

  readonly #page: HTMLElement;
  readonly #api: Api;
  readonly #grid: Grid;
  readonly #toasts: Toasts;
  readonly #hooks: DetailControlHooks;

  constructor(page: HTMLElement, api: Api, grid: Grid, toasts: Toasts, confirmation: Confirmation, hooks: DetailControlHooks) {
    this.#page = page;
    this.#api = api;
    this.#grid = grid;
    this.#toasts = toasts;
    this.#hooks = hooks;
    this.panel = new Detail({
      fileUrl: (id) => this.#api.fileUrl(id),
      update: (asset, update) => this.#update(asset, update),
      remove: (asset) => this.#remove(asset),
      describe: (asset) => this.#describe(asset),
      moreLike: (asset) => this.#moreLike(asset),
      // Copies waiting for their deletion are not listed.
      copies: async (asset) => (await this.#hooks.copies(asset.id)).filter((c) => this.#hooks.asset(c.id) !== undefined),
      thumbnailUrl: (id) => this.#api.thumbnailUrl(id),
      openAsset: (id) => {
        const asset = this.#hooks.asset(id);
        if (asset) this.show(asset);
      },
      filterTag: (tag) => this.#hooks.filterTag(tag),
      filterColor: (hex) => this.#hooks.filterColor(hex),
      move: (d) => this.move(d),
      close: () => this.close(),
      confirm: (message, action) => confirmation.ask(message, action),
    });
  }

  get open(): boolean {
    return this.panel.open;
  }

  show(asset: Asset): void {
    if (this.panel.current?.id !== asset.id) this.#keepEdits();
    this.panel.show(asset);
    this.#grid.setCurrent(asset.id);
    this.#page.classList.add("with-detail");
    this.panel.root.focus();
  }

  close(): void {
    this.#keepEdits();
    const id = this.panel.current?.id;
    this.panel.hide();
    this.#grid.setCurrent(null);
    this.#page.classList.remove("with-detail");
    if (id && !this.#hooks.closed?.(id)) this.#grid.focusIndex(this.#grid.indexOf(id));
  }

  /** Asks whether to delete the asset on display, and deletes it when the answer is yes. */
  askDelete(): void {
    void this.panel.askDelete();
  }

  /** Shows the asset `delta` places away in the grid's order, if there is one. */
  move(delta: number): void {
    const cur = this.panel.current;
    if (!cur) return;
    const i = this.#grid.indexOf(cur.id) + delta;
    const next = this.#grid.at(i);
    if (!next) return;
    this.#grid.scrollToIndex(i);
    this.#keepEdits();
    this.panel.show(next);
    this.#grid.setCurrent(next.id);
  }

  /** After the library changed: the panel follows its asset, unless the user is typing in it. */
  sync(library: Library): void {
    const current = this.panel.current;
    if (!current) return;
    const fresh = library.byId.get(current.id);
    const editing =
      (this.panel.root.contains(document.activeElement) && isTyping(document.activeElement)) || this.panel.pendingEdit() !== null;
    if (!fresh) this.close();
    else if (!editing && JSON.stringify(fresh) !== JSON.stringify(current)) this.panel.refresh(fresh);
  }

  /** Leaving an asset with an unsaved description or category saves it rather than dropping it. */
  #keepEdits(): void {
    const asset = this.panel.current;
    const edit = this.panel.pendingEdit();
    if (!asset || !edit) return;
    const title = displayTitle(asset);
    this.#update(asset, edit).then(
      () => this.#toasts.show(`Saved your changes to “${title}”.`),
      (err: unknown) => this.#toasts.show(`Could not save your changes to “${title}”: ${errorText(err)}`),
    );
  }

  async #update(asset: Asset, update: AssetUpdate): Promise<Asset> {
    const updated = await this.#api.updateAsset(asset.id, update);
    this.#hooks.replace(asset.id, updated);
    this.#hooks.refresh();
    return updated;
  }

  async #describe(asset: Asset): Promise<void> {
    const title = displayTitle(asset);
    try {
      const described = await this.#api.describeAgain(asset.id);
      this.#hooks.replace(asset.id, described);
      this.#hooks.refresh();
      this.#toasts.show(`Described “${title}” again.`);
    } catch (err) {
      this.#toasts.show(`Could not describe “${title}” again: ${errorMessage(err)}`);
    }
  }

  /**
   * Asks for the assets nearest to this one and has the grid show them. A narrow screen closes
   * the panel to show them, with the focus on the first; beside the grid, the panel says what the
   * grid now shows. What keeps it from showing them is answered in words for the panel to tell.
   */
  async #moreLike(asset: Asset): Promise<string | null> {
    const title = displayTitle(asset);
    let hits: SimilarHit[];
    try {
      hits = (await this.#api.similar(asset.id)).results;
    } catch (err) {
      if (err instanceof HttpError && err.status === 409)
        return `No assets like “${title}” can be found yet: it has no search vector. It gets one once it is described while an embedding model is chosen in Tavrin’s Settings.`;
      if (err instanceof HttpError && err.status === 404) return `“${title}” is no longer in the library.`;
      return `Could not find assets like “${title}”: ${errorMessage(err)}`;
    }
    if (this.panel.current?.id !== asset.id) return null; // the user went on meanwhile
    this.#hooks.showLike(asset, hits);
    if (!window.matchMedia(SIDE_BY_SIDE).matches) {
      this.close();
      this.#grid.focusIndex(0);
      return null;
    }
    const n = this.#grid.count;
    return n === 0
      ? "No other asset is like this one yet."
      : `The grid shows the ${n === 1 ? "asset" : `${n} assets`} most like this one, most alike first.`;
  }

  /** The asset leaves the panel and the grid; the deletion itself waits for its "Undo". */
  async #remove(asset: Asset): Promise<void> {
    const i = this.#grid.indexOf(asset.id);
    this.panel.hide();
    this.#grid.setCurrent(null);
    this.#page.classList.remove("with-detail");
    this.#hooks.remove([asset]);
    this.#grid.focusIndex(Math.min(i, this.#grid.count - 1));
  }
}
