// What the grid shows: the search box (typing filters locally at once, Enter searches by
// meaning through the program), the type chips with their counts, the active tag chip, the bar
// above the results of a search by meaning or of "More like this" (the assets nearest to one, in
// the program's order), the count of assets shown, and the line saying how much of the library
// the semantic index covers.

import { errorText, type Api } from "./api";
import { h } from "./dom";
import { NO_FILTER, SORT_LABELS, sortAssets, TYPE_LABELS, type Filter, type Library, type SortKey } from "./library";
import type { Toasts } from "./toasts";
import { ASSET_TYPES, type Asset, type AssetType, type SearchHit, type SearchStatus } from "./types";

interface Semantic {
  query: string;
  hits: SearchHit[];
}

/** The assets nearest to one asset ("more like this"), best first. */
interface Likeness {
  title: string;
  hits: SearchHit[];
}

export class Filters {
  readonly searchInput: HTMLInputElement;
  readonly typeBar = h("div", { class: "type-bar", role: "group", "aria-label": "Filter by type" });
  /** Shown while the type chips run past the right edge (a narrow screen): scrolls them on. */
  readonly #moreTypes = h("button", { class: "scroll-hint", type: "button", "aria-label": "More type filters", hidden: true }, "›");
  /** The type chips with the hint that the row scrolls. */
  readonly typeRow = h("div", { class: "type-row" }, this.typeBar, this.#moreTypes);
  readonly tagBar = h("div", { class: "tag-bar" });
  readonly countText = h("span", { class: "count", "aria-live": "polite" });
  readonly semanticText = h("span", { class: "semantic-status", id: "semantic-status" });
  readonly resultsBar = h("div", { class: "results-bar", hidden: true });
  #filter: Filter = { ...NO_FILTER, tags: [], color: null };
  /** Every tag of the library, offered while a tag is typed anywhere on the page. */
  readonly tagList = h("datalist", { id: "tag-suggestions" });
  readonly #colorInput = h("input", { type: "color", class: "color-input", "aria-label": "Filter by colour", title: "Filter by colour" });
  readonly #sort = h("select", { class: "view-select", "aria-label": "Sort" });
  readonly #size = h("select", { class: "view-select", "aria-label": "Thumbnail size" });
  /** Sorting, thumbnail size and the colour picker; the choices are remembered in this browser. */
  readonly viewControls = h("div", { class: "view-controls" }, this.#colorInput, this.#sort, this.#size);
  #tagsKey = "";
  #semantic: Semantic | null = null;
  #like: Likeness | null = null;
  #searchStatus: SearchStatus | null = null;
  #searchStatusTimer: ReturnType<typeof setTimeout> | undefined;

  readonly #api: Api;
  readonly #toasts: Toasts;
  /** The filters or the search changed: show the list again from the top. */
  readonly #changed: () => void;

  constructor(api: Api, toasts: Toasts, changed: () => void, sized: (size: GridSize) => void) {
    this.#api = api;
    this.#toasts = toasts;
    this.#changed = changed;
    for (const [key, label] of Object.entries(SORT_LABELS)) this.#sort.append(h("option", { value: key }, label));
    for (const [key, label] of Object.entries(SIZE_LABELS)) this.#size.append(h("option", { value: key }, label));
    this.#sort.value = remembered(SORT_KEY, Object.keys(SORT_LABELS), "newest");
    this.#size.value = remembered(SIZE_KEY, Object.keys(SIZE_LABELS), "medium");
    this.#sort.addEventListener("change", () => {
      remember(SORT_KEY, this.#sort.value);
      this.#changed();
    });
    this.#size.addEventListener("change", () => {
      remember(SIZE_KEY, this.#size.value);
      sized(this.#size.value as GridSize);
    });
    this.#colorInput.addEventListener("change", () => this.setColor(this.#colorInput.value));
    this.searchInput = h("input", {
      id: "search",
      type: "search",
      placeholder: "Search the library (Enter: by meaning)",
      autocomplete: "off",
      spellcheck: "false",
      enterkeyhint: "search",
      "aria-describedby": "semantic-status",
    });
    this.searchInput.addEventListener("input", () => this.#onType());
    this.typeBar.addEventListener("scroll", () => this.#showScrollHint(), { passive: true });
    new ResizeObserver(() => this.#showScrollHint()).observe(this.typeBar);
    this.#moreTypes.addEventListener("click", () =>
      this.typeBar.scrollBy({ left: this.typeBar.clientWidth * 0.8, behavior: "smooth" }),
    );
    this.searchInput.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        void this.#runSemantic();
      } else if (e.key === "Escape" && this.searchInput.value) {
        e.preventDefault();
        this.searchInput.value = "";
        this.#onType();
      }
    });
  }

  /** The assets to show: the semantic hits in ranked order, else the local matches newest first. */
  select(library: Library): Asset[] {
    const ranked = this.#like ?? this.#semantic;
    return ranked
      ? library.ranked(ranked.hits, this.#filter)
      : sortAssets(library.filter(this.#filter), this.#sort.value as SortKey);
  }

  /** Shows the assets most like the one titled `title` (its nearest by meaning), best first. */
  showLike(title: string, hits: SearchHit[]): void {
    this.#like = { title, hits };
    this.#semantic = null;
    this.#changed();
  }

  /** The thumbnail size chosen (remembered from the last visit). */
  get size(): GridSize {
    return this.#size.value as GridSize;
  }

  /** True while any filter or search narrows the library. */
  get active(): boolean {
    const f = this.#filter;
    return this.#semantic !== null || this.#like !== null || f.type !== null || (f.tags ?? []).length > 0 || !!f.color || f.text.trim() !== "";
  }

  /** Drops every filter and the search: the whole library again. */
  clear(): void {
    this.#filter = { ...NO_FILTER, tags: [], color: null };
    this.#semantic = null;
    this.#like = null;
    this.searchInput.value = "";
    this.#changed();
  }

  /** What the grid says when `select` found nothing: a sentence, and a way out when filtered. */
  emptyContent(total: number): (Node | string)[] {
    if (total > 0 && this.#like) {
      return [
        `No other asset is like “${this.#like.title}” yet. `,
        h("button", { class: "button", type: "button", onclick: () => this.clear() }, "Back to all assets"),
      ];
    }
    if (total > 0) {
      return [
        this.#semantic ? "No asset matches this search by meaning. " : "No asset matches these filters. ",
        h("button", { class: "button", type: "button", onclick: () => this.clear() }, "Clear filters"),
      ];
    }
    return [
      h("strong", { class: "empty-title" }, "The library is empty."),
      h("span", {}, "Drop files here, use “Add files”, or put files into the ", h("code", {}, "inbox"), " folder inside the Tavrin library folder (Settings shows where it is): they are taken in at once."),
      h("span", {}, "Descriptions, tags and search by meaning come from a local model server: start Ollama (or a compatible server) and choose its models in Tavrin’s Settings."),
    ];
  }

  /** Shows the count, the chips and the results bar for `shown` of the library's assets. */
  render(library: Library, shown: number): void {
    const total = library.assets.length;
    this.countText.textContent =
      shown === total ? `${total.toLocaleString()} assets` : `${shown.toLocaleString()} of ${total.toLocaleString()} assets`;
    this.renderTypeBar(library);
    this.#renderTagBar();
    const tags = library.allTags();
    const key = tags.join("\n");
    if (key !== this.#tagsKey) {
      this.#tagsKey = key;
      this.tagList.replaceChildren(...tags.map((t) => h("option", { value: t })));
    }
    this.#renderResultsBar(shown);
  }

  /** Adds a tag to the tag filter (assets must carry every one); null drops them all. */
  setTag(tag: string | null): void {
    const tags = this.#filter.tags ?? [];
    if (tag !== null && tags.includes(tag)) return;
    this.#filter = { ...this.#filter, tags: tag === null ? [] : [...tags, tag] };
    this.#changed();
  }

  removeTag(tag: string): void {
    this.#filter = { ...this.#filter, tags: (this.#filter.tags ?? []).filter((t) => t !== tag) };
    this.#changed();
  }

  /** Shows the assets whose palette holds a colour near `hex` (null: any colour). */
  setColor(hex: string | null): void {
    this.#filter = { ...this.#filter, color: hex ? hex.toUpperCase() : null };
    this.#changed();
  }

  async loadSearchStatus(): Promise<void> {
    try {
      this.#searchStatus = await this.#api.searchStatus();
    } catch {
      this.#searchStatus = null;
    }
    this.#renderSemanticStatus();
    // The program has just started and is still reading its vectors: ask again shortly.
    if (this.#searchStatus?.loading) this.loadSearchStatusSoon(2000);
  }

  /** Asks for the search status once the library has been quiet for `ms` (changes come in bursts). */
  loadSearchStatusSoon(ms = 1000): void {
    clearTimeout(this.#searchStatusTimer);
    this.#searchStatusTimer = setTimeout(() => void this.loadSearchStatus(), ms);
  }

  /** The type chips: "All" and every type the library holds (or the one filtered on). */
  renderTypeBar(library: Library): void {
    const button = (type: AssetType | null, label: string, count: number) =>
      h(
        "button",
        {
          class: "filter-chip",
          type: "button",
          "aria-pressed": String(this.#filter.type === type),
          "data-type": type ?? "all",
          onclick: () => this.#setType(type),
        },
        label,
        h("span", { class: "filter-count" }, count.toLocaleString()),
      );
    const chips = [button(null, "All", library.assets.length)];
    for (const t of ASSET_TYPES) {
      const n = library.typeCounts.get(t) ?? 0;
      if (n > 0 || this.#filter.type === t) chips.push(button(t, TYPE_LABELS[t], n));
    }
    const focusedType = (document.activeElement as HTMLElement | null)?.dataset?.type;
    this.typeBar.replaceChildren(...chips);
    if (focusedType) this.typeBar.querySelector<HTMLElement>(`[data-type="${focusedType}"]`)?.focus();
    this.#showScrollHint();
  }

  #showScrollHint(): void {
    const bar = this.typeBar;
    const more = bar.scrollLeft + bar.clientWidth < bar.scrollWidth - 1;
    this.#moreTypes.hidden = !more;
    bar.classList.toggle("more", more);
  }

  #onType(): void {
    this.#filter = { ...this.#filter, text: this.searchInput.value };
    this.#semantic = null;
    this.#like = null;
    this.#changed();
  }

  async #runSemantic(): Promise<void> {
    const query = this.searchInput.value;
    if (!query.trim()) return;
    if (this.#searchStatus && !this.#searchStatus.available) {
      this.#toasts.show("Semantic search unavailable: no embedding model is configured.");
      return;
    }
    this.semanticText.textContent = "Searching…";
    try {
      const answer = await this.#api.search(query);
      if (!answer.available) {
        this.#searchStatus = this.#searchStatus && { ...this.#searchStatus, available: false };
        this.#renderSemanticStatus();
        this.#toasts.show("Semantic search unavailable: no embedding model is configured.");
        return;
      }
      if (answer.error) {
        this.#renderSemanticStatus();
        this.#toasts.show(`Semantic search failed: ${answer.error}`);
        return;
      }
      if (this.searchInput.value !== query) return; // the user typed on meanwhile
      this.#semantic = { query, hits: answer.results ?? [] };
      this.#like = null;
      this.#renderSemanticStatus();
      this.#changed();
    } catch (err) {
      this.#renderSemanticStatus();
      this.#toasts.show(`Semantic search failed: ${errorText(err)}`);
    }
  }

  #setType(type: AssetType | null): void {
    this.#filter = { ...this.#filter, type };
    this.#changed();
  }

  #renderTagBar(): void {
    const chip = (label: string, clearLabel: string, clear: () => void, swatch?: string) => {
      const b = h(
        "button",
        { class: "filter-chip active-tag", type: "button", "aria-label": clearLabel, onclick: clear },
        label,
        h("span", { "aria-hidden": "true" }, " ✕"),
      );
      if (swatch) {
        const s = h("span", { class: "swatch" });
        s.style.backgroundColor = swatch;
        b.prepend(s);
      }
      return b;
    };
    const chips = (this.#filter.tags ?? []).map((tag) => chip(`Tag: ${tag}`, `Clear tag filter ${tag}`, () => this.removeTag(tag)));
    const color = this.#filter.color;
    if (color) chips.push(chip(`Colour ${color}`, `Clear colour filter ${color}`, () => this.setColor(null), color));
    this.tagBar.replaceChildren(...chips);
  }

  #renderResultsBar(shown: number): void {
    if (this.#like) {
      this.resultsBar.hidden = false;
      this.resultsBar.replaceChildren(
        h("h2", { class: "results-title" }, `Like “${this.#like.title}”`),
        h("span", {}, `${shown} asset${shown === 1 ? "" : "s"}, most alike first`),
        h(
          "button",
          {
            class: "link-button",
            type: "button",
            "aria-label": `Clear “Like ${this.#like.title}”: back to all assets`,
            onclick: () => {
              this.#like = null;
              this.#changed();
            },
          },
          "Back to all assets",
        ),
      );
      return;
    }
    if (!this.#semantic) {
      this.resultsBar.hidden = true;
      return;
    }
    this.resultsBar.hidden = false;
    this.resultsBar.replaceChildren(
      h("span", {}, `${shown} result${shown === 1 ? "" : "s"} by meaning for “${this.#semantic.query}”, best first`),
      h(
        "button",
        {
          class: "link-button",
          type: "button",
          onclick: () => {
            this.#semantic = null;
            this.#changed();
          },
        },
        "Back to text matches",
      ),
    );
  }

  #renderSemanticStatus(): void {
    const s = this.#searchStatus;
    if (!s) {
      this.semanticText.textContent = "";
    } else {
      const counts = `${s.indexed.toLocaleString()} of ${s.total.toLocaleString()} indexed`;
      this.semanticText.textContent = !s.available
        ? `semantic search unavailable (${counts})`
        : s.loading
          ? "Search by meaning: reading the index…"
          : `Search by meaning: ${counts}`;
    }
  }
}

export type GridSize = "small" | "medium" | "large";

const SIZE_LABELS: Record<GridSize, string> = { small: "Small", medium: "Medium", large: "Large" };
const SORT_KEY = "tavrin.sort";
const SIZE_KEY = "tavrin.gridSize";

/** A choice remembered in this browser, when it is still one of `allowed`. */
function remembered(key: string, allowed: string[], fallback: string): string {
  try {
    const v = localStorage.getItem(key);
    return v !== null && allowed.includes(v) ? v : fallback;
  } catch {
    return fallback;
  }
}

function remember(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage refused (private mode, quota): the choice lasts for this visit only.
  }
}
