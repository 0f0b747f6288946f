// The bar shown while assets are selected: how many, and what can be done to all of them at
// once (add or remove a tag, set the category, describe again, delete, clear the selection).
// While they are being described it tells how far that has come and offers to stop.

import { h } from "./dom";

export interface SelectionBarHooks {
  addTag(tag: string): void;
  removeTag(tag: string): void;
  setCategory(category: string): void;
  describe(): void;
  stopDescribing(): void;
  remove(): void;
  clear(): void;
}

export class SelectionBar {
  readonly root: HTMLElement;
  readonly #count = h("span", { class: "selection-count", role: "status" });
  readonly #tag: HTMLInputElement;
  readonly #category: HTMLInputElement;
  readonly #parts: HTMLElement[];
  readonly #progress = h("span", { class: "bar-progress", role: "status" });
  readonly #describe: HTMLButtonElement;
  #describing = false;

  constructor(hooks: SelectionBarHooks) {
    this.#tag = h("input", { type: "text", class: "bar-input", placeholder: "Tag", "aria-label": "Tag for the selected assets", autocomplete: "off", list: "tag-suggestions" });
    this.#category = h("input", { type: "text", class: "bar-input", placeholder: "Category", "aria-label": "Category for the selected assets", autocomplete: "off" });
    const withTag = (fn: (tag: string) => void) => () => {
      const tag = this.#tag.value.trim();
      if (!tag) return this.#tag.focus();
      fn(tag);
      this.#tag.value = "";
    };
    const button = (label: string, onclick: () => void, cls = "button") => h("button", { class: cls, type: "button", onclick }, label);
    this.#tag.addEventListener("keydown", (e) => {
      if (e.key === "Enter") withTag((t) => hooks.addTag(t))();
    });
    this.#category.addEventListener("keydown", (e) => {
      if (e.key === "Enter") hooks.setCategory(this.#category.value.trim());
    });
    this.#describe = button("Describe again", () => (this.#describing ? hooks.stopDescribing() : hooks.describe()));
    this.#parts = [
      this.#count,
      h("span", { class: "bar-group" }, this.#tag, button("Add tag", withTag((t) => hooks.addTag(t))), button("Remove tag", withTag((t) => hooks.removeTag(t)))),
      h("span", { class: "bar-group" }, this.#category, button("Set category", () => hooks.setCategory(this.#category.value.trim()))),
      h("span", { class: "bar-group" }, this.#describe, this.#progress),
      button("Delete…", () => hooks.remove(), "button danger"),
      button("Clear selection", () => hooks.clear(), "link-button"),
    ];
    this.root = h("div", { class: "selection-bar", role: "toolbar", "aria-label": "Selected assets", hidden: true });
  }

  show(count: number): void {
    this.#count.textContent = `${count.toLocaleString()} selected`;
    // Out of the page while nothing is selected, so its fields are no one's to find.
    if (count === 0) this.root.replaceChildren();
    else if (!this.root.firstChild) this.root.append(...this.#parts);
    this.root.hidden = count === 0;
  }

  /** How far describing the selected assets has come ("Describing 2 of 5"); null: not running. */
  describing(text: string | null): void {
    this.#describing = text !== null;
    this.#progress.textContent = text ?? "";
    this.#describe.textContent = text === null ? "Describe again" : "Stop describing";
  }
}
