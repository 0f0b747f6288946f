// What the grid shows: the search box (typing filters locally at once, Enter searches by
// meaning through the program), the type chips with their counts, the active tag chip, the bar
// above the results of a search by meaning, the count of assets shown, and the line saying how
// much of the library the semantic index covers.

import { errorText, type Api } from "./api";
import { h } from "./dom";
import { NO_FILTER, TYPE_LABELS, type Filter, type Library } from "./library";
import type { Toasts } from "./toasts";
import { ASSET_TYPES, type Asset, type AssetType, type SearchHit, type SearchStatus } from "./types";

interface Semantic {
  query: string;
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
  #filter: Filter = { ...NO_FILTER };
  #semantic: Semantic | null = null;
  #searchStatus: SearchStatus | null = null;

  readonly #api: Api;
  readonly #toasts: Toasts;
  /** The filters or the search changed: show the list again from the top. */
  readonly #changed: () => void;

  constructor(api: Api, toasts: Toasts, changed: () => void) {
    this.#api = api;
    this.#toasts = toasts;
    this.#changed = changed;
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
    return this.#semantic ? library.ranked(this.#semantic.hits, this.#filter) : library.filter(this.#filter);
  }

  /** True while any filter or search narrows the library. */
  get active(): boolean {
    const f = this.#filter;
    return this.#semantic !== null || f.type !== null || f.tag !== null || f.text.trim() !== "";
  }

  /** Drops every filter and the search: the whole library again. */
  clear(): void {
    this.#filter = { ...NO_FILTER };
    this.#semantic = null;
    this.searchInput.value = "";
    this.#changed();
  }

  /** What the grid says when `select` found nothing: a sentence, and a way out when filtered. */
  emptyContent(total: number): (Node | string)[] {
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
    this.#renderResultsBar(shown);
  }

  setTag(tag: string | null): void {
    this.#filter = { ...this.#filter, tag };
    this.#changed();
  }

  async loadSearchStatus(): Promise<void> {
    try {
      this.#searchStatus = await this.#api.searchStatus();
    } catch {
      this.#searchStatus = null;
    }
    this.#renderSemanticStatus();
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
    const tag = this.#filter.tag;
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

  #renderResultsBar(shown: number): void {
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
      this.semanticText.textContent = s.available ? `Search by meaning: ${counts}` : `semantic search unavailable (${counts})`;
    }
  }
}
