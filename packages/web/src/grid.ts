// The thumbnail grid. It is virtualised: only the rows near the viewport exist in the DOM
// (each card absolutely placed inside a sizer as tall as all rows), so a library of tens of
// thousands of assets costs a few dozen elements and scrolling never re-lays out the rest.

import { displayTitle, TYPE_LABELS } from "./library";
import { h } from "./dom";
import type { Asset } from "./types";

export interface GridHooks {
  thumbnailUrl(id: string): string;
  fileUrl(id: string): string;
  /** A card was clicked (or Enter pressed on it); the modifier keys decide what that means. */
  open(asset: Asset, index: number, event: MouseEvent): void;
  /** Space on a card: a large look at it. */
  quickLook(index: number): void;
  /** True when the asset is part of the selection. */
  selected(id: string): boolean;
  filterTag(tag: string): void;
  /** How many other assets are copies of this one (a badge on its card tells). */
  copies?(id: string): number;
  /** Called once, when the thumbnails of the first screenful have loaded (or failed). */
  firstThumbnails?(): void;
}

const GAP = 12;
const PAD = 16;
const CAPTION = 58;
const OVERSCAN_ROWS = 2;
const CARD_TAGS = 3;

export class Grid {
  readonly root: HTMLElement;
  readonly #list: HTMLElement;
  readonly #empty: HTMLElement;
  #items: readonly Asset[] = [];
  #cards = new Map<string, HTMLElement>();
  #cols = 1;
  #cardW = 0;
  #thumbH = 0;
  #rowH = 0;
  #frame = 0;
  // The card width the cards in the DOM were built for: a card keeps its size once built, so
  // any change of it (a wider or narrower grid) rebuilds them.
  #builtW = -1;
  // The one card that takes part in the page's Tab order (a roving tab stop); arrows move it.
  #active = 0;
  // The asset shown in the detail panel, marked in the grid.
  #current: string | null = null;
  /** The smallest card width, on a wide screen and on a narrow one. */
  #minCard: [number, number] = [190, 150];
  #firstReported = false;
  // Until the first screenful has loaded, the pictures of the rows around it wait here, so the
  // visible ones get the connections first.
  #deferred: HTMLImageElement[] | null = [];

  readonly #hooks: GridHooks;

  constructor(hooks: GridHooks) {
    this.#hooks = hooks;
    this.#list = h("div", { class: "grid-list", role: "list", "aria-label": "Assets" });
    this.#empty = h("div", { class: "grid-empty", hidden: true });
    this.root = h("div", { class: "grid-scroll", tabindex: "-1" }, this.#list, this.#empty);
    this.root.addEventListener("scroll", () => this.#schedule(), { passive: true });
    this.#list.addEventListener("keydown", (e) => this.#onKey(e));
    this.#list.addEventListener("keyup", (e) => e.key === " " && e.preventDefault());
    this.#list.addEventListener("focusin", (e) => {
      const card = (e.target as HTMLElement).closest<HTMLElement>(".card");
      if (card) this.#setActive(Number(card.dataset.index));
    });
    new ResizeObserver(() => this.#schedule()).observe(this.root);
  }

  /** Shows a new list of assets; `resetScroll` jumps to the top (a new filter or search). */
  setItems(items: readonly Asset[], empty: (Node | string)[], resetScroll: boolean): void {
    this.#items = items;
    if (items.length === 0) this.#empty.replaceChildren(...empty);
    this.#empty.hidden = items.length > 0;
    if (resetScroll) {
      this.root.scrollTop = 0;
      this.#active = 0;
    }
    this.#active = Math.max(0, Math.min(this.#active, items.length - 1));
    // Cards show asset data: any card may be stale after a refresh, so rebuild the visible ones.
    for (const el of this.#cards.values()) el.remove();
    this.#cards.clear();
    this.#render();
  }

  get count(): number {
    return this.#items.length;
  }

  /** Scrolls the card into view and gives it the keyboard focus. */
  focusIndex(index: number): void {
    if (index < 0 || index >= this.#items.length) return;
    this.#active = index;
    this.scrollToIndex(index);
    this.#render();
    this.#cards.get(this.#items[index].id)?.querySelector<HTMLElement>(".card-open")?.focus({ preventScroll: true });
  }

  scrollToIndex(index: number): void {
    this.#measure();
    const top = PAD + Math.floor(index / this.#cols) * this.#rowH;
    const view = this.root.clientHeight;
    if (top < this.root.scrollTop) this.root.scrollTop = top - PAD;
    else if (top + this.#rowH > this.root.scrollTop + view) this.root.scrollTop = top + this.#rowH - view + PAD;
  }

  /** Small, medium or large thumbnails. */
  setSize(size: "small" | "medium" | "large"): void {
    this.#minCard = size === "small" ? [130, 100] : size === "large" ? [290, 170] : [190, 150];
    this.root.dataset.size = size;
    this.#render();
  }

  /** Marks the selected cards again after the selection changed. */
  refreshMarks(): void {
    for (const [id, el] of this.#cards) markSelected(el, this.#hooks.selected(id));
  }

  /** Updates the copies' badges of the cards in place after the copies found changed. */
  refreshCopies(): void {
    for (const [id, el] of this.#cards) markCopies(el, this.#hooks.copies?.(id) ?? 0);
  }

  /** Marks the card of the asset shown in the detail panel (null: none). */
  setCurrent(id: string | null): void {
    this.#current = id;
    for (const [cid, el] of this.#cards) markCurrent(el, cid === id);
  }

  indexOf(id: string): number {
    return this.#items.findIndex((a) => a.id === id);
  }

  at(index: number): Asset | undefined {
    return this.#items[index];
  }

  #schedule(): void {
    if (this.#frame) return;
    this.#frame = requestAnimationFrame(() => {
      this.#frame = 0;
      this.#render();
    });
  }

  #measure(): void {
    const width = Math.max(0, this.root.clientWidth - 2 * PAD);
    const min = width < 560 ? this.#minCard[1] : this.#minCard[0];
    this.#cols = Math.max(1, Math.floor((width + GAP) / (min + GAP)));
    this.#cardW = Math.floor((width - GAP * (this.#cols - 1)) / this.#cols);
    this.#thumbH = Math.round(this.#cardW * 0.8);
    this.#rowH = this.#thumbH + CAPTION + GAP;
  }

  #render(): void {
    this.#measure();
    if (this.#builtW !== this.#cardW) {
      for (const el of this.#cards.values()) el.remove();
      this.#cards.clear();
      this.#builtW = this.#cardW;
    }
    const rows = Math.ceil(this.#items.length / this.#cols);
    this.#list.style.height = `${rows === 0 ? 0 : PAD * 2 + rows * this.#rowH - GAP}px`;

    const top = this.root.scrollTop - PAD;
    const view = this.root.clientHeight;
    const firstVisibleRow = Math.max(0, Math.floor(top / this.#rowH));
    const lastVisibleRow = Math.min(rows - 1, Math.floor((top + view) / this.#rowH));
    const firstRow = Math.max(0, firstVisibleRow - OVERSCAN_ROWS);
    const lastRow = Math.min(rows - 1, lastVisibleRow + OVERSCAN_ROWS);
    const start = firstRow * this.#cols;
    const end = Math.min(this.#items.length, (lastRow + 1) * this.#cols);

    const keep = new Set<string>();
    for (let i = start; i < end; i++) {
      const asset = this.#items[i];
      keep.add(asset.id);
      let card = this.#cards.get(asset.id);
      if (!card) {
        const row = Math.floor(i / this.#cols);
        card = this.#card(asset, row >= firstVisibleRow && row <= lastVisibleRow);
        this.#cards.set(asset.id, card);
        this.#list.append(card);
      }
      card.dataset.index = String(i);
      card.setAttribute("aria-posinset", String(i + 1));
      card.setAttribute("aria-setsize", String(this.#items.length));
      const x = PAD + (i % this.#cols) * (this.#cardW + GAP);
      const y = PAD + Math.floor(i / this.#cols) * this.#rowH;
      card.style.transform = `translate(${x}px, ${y}px)`;
    }
    for (const [id, el] of this.#cards) {
      if (!keep.has(id)) {
        el.remove();
        this.#cards.delete(id);
      }
    }
    // The tab stop stays on the active card; when that one is scrolled away, on the first shown.
    const stop = this.#active >= start && this.#active < end ? this.#active : start;
    for (const el of this.#cards.values()) {
      el.querySelector(".card-open")?.setAttribute("tabindex", Number(el.dataset.index) === stop ? "0" : "-1");
    }
    if (!this.#firstReported && this.#items.length > 0 && view > 0) this.#watchFirstScreen(top, view);
  }

  #card(asset: Asset, visible: boolean): HTMLElement {
    const title = displayTitle(asset);
    const thumb = h("div", { class: `thumb type-${asset.type}` });
    thumb.style.height = `${this.#thumbH}px`;
    // Only cards near the viewport exist, so creating the image is what makes it load lazily;
    // the browser's own lazy loading would only add a layout pass before each request.
    const img = h("img", { alt: "", decoding: "async", draggable: "false", fetchpriority: visible ? "high" : "low" });
    img.addEventListener("error", () => img.replaceWith(placeholder(asset)), { once: true });
    const src = this.#hooks.thumbnailUrl(asset.id);
    if (visible || !this.#deferred) img.src = src;
    else {
      img.dataset.src = src;
      this.#deferred.push(img);
    }
    thumb.append(img);

    const open = h(
      "button",
      {
        class: "card-open",
        type: "button",
        "data-label": `${title}, ${TYPE_LABELS[asset.type] ?? asset.type}`,
        draggable: "true",
        onclick: (e: Event) => this.#hooks.open(asset, Number(card.dataset.index), e as MouseEvent),
        ondragstart: (e: Event) => this.#dragOut(asset, e as DragEvent),
      },
      thumb,
      h("span", { class: "card-title", title }, title),
    );

    const meta = h("div", { class: "card-meta" }, swatches(asset.colorPalette, "card-swatches"));
    for (const tag of asset.tags.slice(0, CARD_TAGS)) {
      meta.append(
        h(
          "button",
          {
            class: "tag",
            type: "button",
            tabindex: "-1",
            "aria-label": `Show assets tagged ${tag}`,
            onclick: () => this.#hooks.filterTag(tag),
          },
          tag,
        ),
      );
    }
    const card = h("div", { class: "card", role: "listitem", "data-id": asset.id }, open, meta);
    card.style.width = `${this.#cardW}px`;
    markCurrent(card, asset.id === this.#current);
    markCopies(card, this.#hooks.copies?.(asset.id) ?? 0);
    markSelected(card, this.#hooks.selected(asset.id));
    label(card);
    return card;
  }

  /** Arrow keys move between cards: left and right by one, up and down by a row. */
  #onKey(e: KeyboardEvent): void {
    const card = (e.target as HTMLElement).closest<HTMLElement>(".card");
    if (!card || !(e.target as HTMLElement).classList.contains("card-open")) return;
    const i = Number(card.dataset.index);
    if (e.key === " " && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault(); // not a click on the card
      this.#hooks.quickLook(i);
      return;
    }
    const step: Record<string, number> = {
      ArrowRight: 1,
      ArrowLeft: -1,
      ArrowDown: this.#cols,
      ArrowUp: -this.#cols,
      Home: -i,
      End: this.#items.length - 1 - i,
    };
    const d = step[e.key];
    if (d === undefined) return;
    e.preventDefault();
    // Past either end the focus stays where it is.
    if (i + d >= 0 && i + d < this.#items.length) this.focusIndex(i + d);
  }

  /** Dragging a card out carries its file: other programs and pages take it as a download. */
  #dragOut(asset: Asset, e: DragEvent): void {
    const dt = e.dataTransfer;
    if (!dt) return;
    const url = new URL(this.#hooks.fileUrl(asset.id), location.href).href;
    // The download's name: the original one, without the colons that separate the fields.
    const name = (asset.originalName || asset.fileName).replaceAll(":", "_");
    dt.effectAllowed = "copy";
    dt.setData("DownloadURL", `${asset.mimeType}:${name}:${url}`);
    dt.setData("text/uri-list", url);
    dt.setData("text/plain", url);
  }

  #setActive(index: number): void {
    if (index === this.#active) return;
    this.#active = index;
    for (const el of this.#cards.values()) {
      el.querySelector(".card-open")?.setAttribute("tabindex", Number(el.dataset.index) === index ? "0" : "-1");
    }
  }

  #watchFirstScreen(top: number, view: number): void {
    this.#firstReported = true;
    const imgs: HTMLImageElement[] = [];
    for (const el of this.#cards.values()) {
      const i = Number(el.dataset.index);
      const y = PAD + Math.floor(i / this.#cols) * this.#rowH;
      if (y + this.#rowH < top || y > top + view) continue;
      const img = el.querySelector("img");
      if (img) imgs.push(img);
    }
    const settled = imgs.map((img) =>
      img.complete
        ? Promise.resolve()
        : new Promise<void>((resolve) => {
            img.addEventListener("load", () => resolve(), { once: true });
            img.addEventListener("error", () => resolve(), { once: true });
          }),
    );
    void Promise.all(settled).then(() =>
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          this.#hooks.firstThumbnails?.();
          this.#loadDeferred();
        }),
      ),
    );
  }

  #loadDeferred(): void {
    const waiting = this.#deferred ?? [];
    this.#deferred = null;
    for (const img of waiting) {
      if (img.isConnected && img.dataset.src) img.src = img.dataset.src;
    }
  }
}

function markSelected(card: HTMLElement, selected: boolean): void {
  if (card.classList.contains("selected") === selected) return;
  card.classList.toggle("selected", selected);
  label(card);
}

/** The badge telling how many other assets are copies of this one (none for none). */
function markCopies(card: HTMLElement, copies: number): void {
  const text = copies === 0 ? "" : copies === 1 ? "1 copy" : `${copies} copies`;
  let badge = card.querySelector<HTMLElement>(".copies-badge");
  if ((badge?.textContent ?? "") === text) return;
  if (!text) badge?.remove();
  else if (badge) badge.textContent = text;
  else card.querySelector(".thumb")?.append((badge = h("span", { class: "copies-badge", "aria-hidden": "true" }, text)));
  label(card);
}

/** The card's name as heard: title and type, its copies, whether it is selected. */
function label(card: HTMLElement): void {
  const open = card.querySelector<HTMLElement>(".card-open");
  if (!open) return;
  const copies = card.querySelector(".copies-badge")?.textContent;
  const parts = [open.dataset.label ?? "", copies, card.classList.contains("selected") ? "selected" : ""];
  open.setAttribute("aria-label", parts.filter(Boolean).join(", "));
}

function markCurrent(card: HTMLElement, current: boolean): void {
  card.classList.toggle("current", current);
  if (current) card.setAttribute("aria-current", "true");
  else card.removeAttribute("aria-current");
}

export function placeholder(asset: Asset): HTMLElement {
  return h(
    "span",
    { class: "placeholder", "aria-hidden": "true" },
    h("span", { class: "placeholder-icon" }, ICONS[asset.type] ?? "?"),
    h("span", { class: "placeholder-label" }, TYPE_LABELS[asset.type] ?? asset.type),
  );
}

const ICONS: Record<string, string> = { image: "▧", video: "▶", pdf: "❏", website: "◎", vector: "✎" };

const COLOR = /^#[0-9A-Fa-f]{6}$/;

export function swatches(palette: readonly string[] | null, cls: string, labelled = false): HTMLElement {
  const box = h("span", { class: cls });
  if (!labelled) box.setAttribute("aria-hidden", "true");
  for (const c of palette ?? []) {
    if (!COLOR.test(c)) continue;
    const s = h("span", { class: "swatch", title: c });
    s.style.backgroundColor = c;
    if (labelled) box.append(h("span", { class: "swatch-item" }, s, h("code", {}, c)));
    else box.append(s);
  }
  return box;
}
