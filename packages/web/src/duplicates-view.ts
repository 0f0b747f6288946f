// The "Duplicates" view, shown in place of the grid: every group of copies the program found,
// exact copies first, then near ones with a word for how near, each asset with its thumbnail,
// name, size, dimensions and saving date, to be opened or deleted. While the program still checks
// the library in the background it tells how far it has come. Assets waiting for their deletion
// (or gone) leave their groups; a group left with one asset is no group.

import { formatDate } from "./detail";
import { h } from "./dom";
import { nearness, type Duplicates } from "./duplicates";
import { placeholder } from "./grid";
import { displayTitle, formatBytes } from "./library";
import type { Asset, DuplicateGroup } from "./types";

export interface DuplicatesViewHooks {
  thumbnailUrl(id: string): string;
  /** The asset as the page shows it; undefined when gone or waiting for its deletion. */
  asset(id: string): Asset | undefined;
  open(asset: Asset): void;
  /** Asks whether to delete the asset and deletes it (with "Undo") when the answer is yes. */
  remove(asset: Asset): Promise<void>;
  /** Back to the grid. */
  leave(): void;
}

export class DuplicatesView {
  readonly root: HTMLElement;
  readonly #heading = h("h2", { id: "dupes-title", class: "dupes-title", tabindex: "-1" }, "Duplicates");
  readonly #status = h("p", { class: "dupes-status", role: "status" });
  readonly #list = h("div", { class: "dupes-list" });

  readonly #duplicates: Duplicates;
  readonly #hooks: DuplicatesViewHooks;

  constructor(duplicates: Duplicates, hooks: DuplicatesViewHooks) {
    this.#duplicates = duplicates;
    this.#hooks = hooks;
    const back = h("button", { class: "link-button", type: "button", onclick: () => hooks.leave() }, "Back to all assets");
    this.root = h(
      "section",
      { class: "dupes", "aria-labelledby": "dupes-title", hidden: true },
      h("header", { class: "dupes-head" }, this.#heading, back),
      this.#status,
      this.#list,
    );
  }

  get open(): boolean {
    return !this.root.hidden;
  }

  show(): void {
    this.root.hidden = false;
    this.render();
    this.#heading.focus();
  }

  hide(): void {
    this.root.hidden = true;
    this.#list.replaceChildren();
  }

  /** The groups that still have two assets or more on the page, with those assets. */
  shownGroups(): { group: DuplicateGroup; assets: Asset[] }[] {
    const out: { group: DuplicateGroup; assets: Asset[] }[] = [];
    for (const group of this.#duplicates.groups) {
      const assets = group.ids.flatMap((id) => this.#hooks.asset(id) ?? []);
      if (assets.length > 1) out.push({ group, assets });
    }
    return out;
  }

  /**
   * Draws the view again from the groups and the library; the focus stays on its button. Without
   * `whole`, only the progress line is drawn again while there are groups to keep (the check's
   * progress comes several times a second).
   */
  render(whole = true): void {
    if (this.root.hidden) return;
    const d = this.#duplicates;
    const progress = d.progress;
    const { indexed, total } = d.checked;
    this.#status.textContent = progress
      ? `Checking for duplicates: ${progress.done.toLocaleString()} of ${progress.total.toLocaleString()}`
      : d.error
        ? `Could not look for duplicates: ${d.error}`
        : !d.loaded
          ? "Looking for duplicates…"
          : indexed < total
            ? `Checked ${indexed.toLocaleString()} of ${total.toLocaleString()} assets so far.`
            : "";
    this.#status.hidden = this.#status.textContent === "";
    if (!whole && this.#list.querySelector(".dupe-group")) return;

    const focused = (document.activeElement as HTMLElement | null)?.dataset?.focusKey;
    const groups = this.shownGroups();
    if (groups.length === 0) {
      this.#list.replaceChildren(
        d.loaded && !d.error ? h("p", { class: "dupes-empty" }, h("strong", {}, "No duplicates found"), progress ? " so far." : ".") : "",
      );
    } else {
      this.#list.replaceChildren(...groups.map(({ group, assets }, i) => this.#group(group, assets, i)));
    }
    if (focused) this.#list.querySelector<HTMLElement>(`[data-focus-key="${CSS.escape(focused)}"]`)?.focus();
  }

  /** Puts the focus on the asset's "open" button; false when the view does not show it. */
  focusAsset(id: string): boolean {
    if (this.root.hidden) return false;
    const el = this.#list.querySelector<HTMLElement>(`[data-focus-key="${CSS.escape(`open:${id}`)}"]`);
    el?.focus();
    return el !== null;
  }

  #group(group: DuplicateGroup, assets: Asset[], index: number): HTMLElement {
    const id = `dupes-group-${index}`;
    const files = `${assets.length} files`;
    const title =
      group.kind === "exact"
        ? ["Exact copies", `the same file · ${files}`]
        : ["Near copies", `${nearness(group.distance ?? 0)} · ${files}`];
    return h(
      "section",
      { class: `dupe-group dupe-${group.kind}`, "aria-labelledby": id },
      h("h3", { id, class: "dupe-heading" }, title[0], h("span", { class: "dupe-how" }, ` — ${title[1]}`)),
      h(
        "ul",
        { class: "dupe-cards" },
        assets.map((a) => this.#card(a)),
      ),
    );
  }

  #card(a: Asset): HTMLElement {
    const title = displayTitle(a);
    const img = h("img", { src: this.#hooks.thumbnailUrl(a.id), alt: "", loading: "lazy", decoding: "async" });
    img.addEventListener("error", () => img.replaceWith(placeholder(a)), { once: true });
    const facts = [formatBytes(a.fileSize)];
    if (a.width !== null && a.height !== null) facts.push(`${a.width} × ${a.height} px`);
    return h(
      "li",
      { class: "dupe-card", "data-id": a.id },
      h(
        "button",
        { class: "dupe-open", type: "button", "data-focus-key": `open:${a.id}`, "aria-label": `Open “${title}”`, onclick: () => this.#hooks.open(a) },
        h("span", { class: `dupe-thumb type-${a.type}` }, img),
        h("span", { class: "dupe-name", id: `dupe-name-${a.id}`, title }, title),
      ),
      h("span", { class: "dupe-meta" }, facts.join(" · ")),
      h("span", { class: "dupe-meta" }, `Saved ${formatDate(a.savedAt)}`),
      h(
        "button",
        {
          class: "button danger dupe-delete",
          type: "button",
          "data-focus-key": `delete:${a.id}`,
          "aria-describedby": `dupe-name-${a.id}`,
          onclick: () => void this.#remove(a),
        },
        "Delete…",
      ),
    );
  }

  async #remove(a: Asset): Promise<void> {
    // Where the focus goes when the card leaves: the next card's button in the view, else its top.
    const buttons = [...this.#list.querySelectorAll<HTMLElement>(".dupe-delete")];
    const i = buttons.findIndex((b) => b.dataset.focusKey === `delete:${a.id}`);
    const next = buttons[i + 1]?.dataset.focusKey ?? buttons[i - 1]?.dataset.focusKey;
    await this.#hooks.remove(a);
    if (this.root.hidden || this.#hooks.asset(a.id)) return;
    const el = next ? this.#list.querySelector<HTMLElement>(`[data-focus-key="${CSS.escape(next)}"]`) : null;
    (el ?? this.#heading).focus();
  }
}
