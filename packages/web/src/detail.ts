// The detail panel: a large preview of one asset, all its metadata, its copies, and the edits the
// API allows (tags, description, category) plus deletion, describing again and "More like this".
// Edits are sent at once and the panel shows the asset as the server answered it, so normalised
// tags appear as stored.

import { errorText } from "./api";
import { DESCRIBED_TYPES } from "./bulk-describe";
import { nearness } from "./duplicates";
import { displayTitle, formatBytes, safeHttpUrl, TYPE_LABELS } from "./library";
import { clear, h } from "./dom";
import type { Asset, AssetCopy, AssetUpdate } from "./types";

export interface DetailHooks {
  fileUrl(id: string): string;
  update(asset: Asset, update: AssetUpdate): Promise<Asset>;
  remove(asset: Asset): Promise<void>;
  /** Describes the asset again with the model server; resolves once the library shows it. */
  describe(asset: Asset): Promise<void>;
  /** Shows the assets most like this one; resolves with what the panel should say of it (null: nothing). */
  moreLike(asset: Asset): Promise<string | null>;
  /** The other assets that are copies of this one. */
  copies(asset: Asset): Promise<AssetCopy[]>;
  thumbnailUrl(id: string): string;
  /** Shows another asset in the panel. */
  openAsset(id: string): void;
  filterTag(tag: string): void;
  filterColor(hex: string): void;
  move(delta: number): void;
  close(): void;
  confirm(message: string, action: string): Promise<boolean>;
}

export class Detail {
  readonly root: HTMLElement;
  readonly #body: HTMLElement;
  readonly #heading: HTMLElement;
  #asset: Asset | null = null;

  readonly #hooks: DetailHooks;

  constructor(hooks: DetailHooks) {
    this.#hooks = hooks;
    this.#heading = h("h2", { id: "detail-title", class: "detail-title" });
    const closeBtn = h(
      "button",
      { class: "icon-button", type: "button", "aria-label": "Close details", onclick: () => hooks.close() },
      "✕",
    );
    const prev = h(
      "button",
      { class: "icon-button", type: "button", "aria-label": "Previous asset", onclick: () => hooks.move(-1) },
      "‹",
    );
    const next = h(
      "button",
      { class: "icon-button", type: "button", "aria-label": "Next asset", onclick: () => hooks.move(1) },
      "›",
    );
    this.#body = h("div", { class: "detail-body" });
    this.root = h(
      "aside",
      { class: "detail", role: "dialog", "aria-labelledby": "detail-title", hidden: true, tabindex: "-1" },
      h("header", { class: "detail-head" }, this.#heading, h("div", { class: "detail-nav" }, prev, next, closeBtn)),
      this.#body,
    );
  }

  get current(): Asset | null {
    return this.#asset;
  }

  get open(): boolean {
    return !this.root.hidden;
  }

  show(asset: Asset): void {
    const same = this.#asset?.id === asset.id && this.open;
    this.#asset = asset;
    this.root.hidden = false;
    if (!same) {
      this.#render(asset);
      this.#body.scrollTop = 0; // a new asset is read from its top
    }
  }

  /** The description and category as typed, when they differ from the asset's; else null. */
  pendingEdit(): AssetUpdate | null {
    const a = this.#asset;
    const desc = this.#body.querySelector<HTMLTextAreaElement>("#detail-description");
    const cat = this.#body.querySelector<HTMLInputElement>("#detail-category");
    if (!a || !desc || !cat) return null;
    if (desc.value === (a.description ?? "") && cat.value === (a.category ?? "")) return null;
    return { description: desc.value, category: cat.value };
  }

  /** Shows changed data for the asset on display without rebuilding the preview. */
  refresh(asset: Asset): void {
    if (this.#asset?.id !== asset.id) return;
    this.#asset = asset;
    this.#render(asset, true);
  }

  hide(): void {
    this.root.hidden = true;
    this.#asset = null;
    clear(this.#body); // stops a playing video
  }

  async askDelete(): Promise<void> {
    const a = this.#asset;
    if (!a) return;
    const ok = await this.#hooks.confirm(
      `Delete “${displayTitle(a)}”? Its file and thumbnail are removed from the library.`,
      "Delete",
    );
    if (ok) await this.#hooks.remove(a);
  }

  #render(a: Asset, keepPreview = false): void {
    this.#heading.textContent = displayTitle(a);
    const oldPreview = keepPreview ? this.#body.querySelector(".preview") : null;
    clear(this.#body);
    this.#body.append(
      oldPreview ?? this.#preview(a),
      h(
        "div",
        { class: "detail-actions" },
        h("a", { class: "button", href: this.#hooks.fileUrl(a.id), target: "_blank", rel: "noopener noreferrer" }, "Open file"),
        DESCRIBED_TYPES.has(a.type) ? this.#describeButton(a) : null,
        this.#moreLikeButton(a),
        h("button", { class: "button danger", type: "button", onclick: () => void this.askDelete() }, "Delete…"),
      ),
      h("p", { class: "detail-note", role: "status" }),
      this.#tagEditor(a),
      this.#textEditor(a),
      this.#metadata(a),
      this.#copies(a),
    );
  }

  /** Shows the assets nearest to this one; what came of it is told under the buttons. */
  #moreLikeButton(a: Asset): HTMLElement {
    const button = h("button", { class: "button", type: "button" }, "More like this") as HTMLButtonElement;
    button.onclick = () => {
      // Busy, not disabled: a disabled button would lose the keyboard focus.
      if (button.getAttribute("aria-busy") === "true") return;
      button.setAttribute("aria-busy", "true");
      const note = this.#body.querySelector(".detail-note");
      if (note) note.textContent = "";
      this.#hooks
        .moreLike(a)
        .then((told) => {
          const again = this.#body.querySelector(".detail-note");
          if (told !== null && again && this.#asset?.id === a.id) again.textContent = told;
        })
        .finally(() => button.removeAttribute("aria-busy"));
    };
    return button;
  }

  /** The asset's copies, listed once the program has told them (nothing while there are none). */
  #copies(a: Asset): HTMLElement {
    const section = h("section", { class: "detail-section copies", "aria-labelledby": "copies-title", hidden: true });
    this.#hooks.copies(a).then(
      (copies) => {
        if (this.#asset?.id !== a.id || copies.length === 0) return;
        const list = h("ul", { class: "copy-list" });
        for (const c of copies) {
          const title = displayTitle(c.asset);
          const img = h("img", { src: this.#hooks.thumbnailUrl(c.id), alt: "", loading: "lazy" });
          img.addEventListener("error", () => img.remove(), { once: true });
          const facts = [c.kind === "exact" ? "Exact copy" : `Near copy, ${nearness(c.distance)}`, formatBytes(c.asset.fileSize)];
          if (c.asset.width !== null && c.asset.height !== null) facts.push(`${c.asset.width} × ${c.asset.height} px`);
          list.append(
            h(
              "li",
              {},
              h(
                "button",
                { class: "copy-open", type: "button", onclick: () => this.#hooks.openAsset(c.id) },
                h("span", { class: "copy-thumb" }, img),
                h("span", { class: "copy-text" }, h("span", { class: "copy-name" }, title), h("span", { class: "copy-meta" }, facts.join(" · "))),
              ),
            ),
          );
        }
        const n = copies.length;
        section.replaceChildren(h("h3", { id: "copies-title" }, n === 1 ? "1 copy" : `${n} copies`), list);
        section.hidden = false;
      },
      () => {
        // Without the list the panel is still whole; the grid's badge tells of copies too.
      },
    );
    return section;
  }

  /** Asks for a new description; the button says so while the model server works. */
  #describeButton(a: Asset): HTMLElement {
    const button = h("button", { class: "button", type: "button" }, "Describe again") as HTMLButtonElement;
    button.onclick = () => {
      button.disabled = true;
      button.textContent = "Describing…";
      button.setAttribute("aria-busy", "true");
      this.#hooks.describe(a).finally(() => {
        // The panel has usually been drawn anew by then; this button may be gone.
        button.disabled = false;
        button.textContent = "Describe again";
        button.removeAttribute("aria-busy");
      });
    };
    return button;
  }

  #preview(a: Asset): HTMLElement {
    const url = this.#hooks.fileUrl(a.id);
    const title = displayTitle(a);
    let media: HTMLElement;
    if (a.type === "video") {
      media = h("video", { src: url, controls: true, preload: "metadata", "aria-label": title });
    } else if (a.type === "pdf" && a.mimeType === "application/pdf") {
      // Only a real PDF goes into a frame: the file is served with its stored media type, and a
      // frame would run anything else (an HTML page, say) with this page's origin.
      media = h("iframe", { src: `${url}#view=FitH`, title });
    } else if (a.type === "pdf") {
      media = h("p", { class: "preview-note" }, "No preview for this document.");
    } else {
      // Pictures, page captures and SVG drawings. An <img> never runs a drawing's scripts.
      media = h("img", { src: url, alt: a.description ?? title });
    }
    return h("div", { class: `preview preview-${a.type}` }, media);
  }

  #tagEditor(a: Asset): HTMLElement {
    const chips = h("ul", { class: "chips", "aria-label": "Tags" });
    for (const tag of a.tags) {
      chips.append(
        h(
          "li",
          { class: "chip" },
          h(
            "button",
            { class: "chip-text", type: "button", title: `Show assets tagged ${tag}`, onclick: () => this.#hooks.filterTag(tag) },
            tag,
          ),
          h(
            "button",
            {
              class: "chip-remove",
              type: "button",
              "aria-label": `Remove tag ${tag}`,
              onclick: () => void this.#saveTags(a, a.tags.filter((t) => t !== tag), ".tag-input"),
            },
            "×",
          ),
        ),
      );
    }
    const input = h("input", {
      class: "tag-input",
      id: "tag-input",
      type: "text",
      placeholder: "Add a tag",
      autocomplete: "off",
      enterkeyhint: "done",
      list: "tag-suggestions",
    });
    const add = () => {
      const words = input.value.split(",").map((t) => t.trim()).filter(Boolean);
      if (words.length > 0) void this.#saveTags(a, [...a.tags, ...words], ".tag-input");
    };
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        add();
      }
    });
    return h(
      "section",
      { class: "detail-section" },
      h("h3", {}, "Tags"),
      chips,
      h("label", { for: "tag-input", class: "visually-hidden" }, "Add a tag"),
      h(
        "div",
        { class: "tag-add" },
        input,
        h("button", { class: "button", type: "button", onclick: add }, "Add"),
      ),
    );
  }

  #textEditor(a: Asset): HTMLElement {
    const desc = h("textarea", { id: "detail-description", rows: 4 });
    desc.value = a.description ?? "";
    const cat = h("input", { id: "detail-category", type: "text", autocomplete: "off" });
    cat.value = a.category ?? "";
    const note = h("span", { class: "save-note", role: "status" });
    const form = h(
      "form",
      { class: "detail-section text-form" },
      h("label", { for: "detail-description" }, "Description"),
      desc,
      h("label", { for: "detail-category" }, "Category"),
      cat,
      h("div", { class: "form-row" }, h("button", { class: "button primary", type: "submit" }, "Save"), note),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      note.textContent = "Saving…";
      this.#hooks
        .update(a, { description: desc.value, category: cat.value })
        .then((updated) => {
          this.refresh(updated);
          const again = this.#body.querySelector(".save-note");
          if (again) again.textContent = "Saved";
        })
        .catch((err: unknown) => {
          note.textContent = `Not saved: ${errorText(err)}`;
        });
    });
    return form;
  }

  async #saveTags(a: Asset, tags: string[], refocus: string): Promise<void> {
    try {
      const updated = await this.#hooks.update(a, { tags });
      this.refresh(updated);
      this.#body.querySelector<HTMLElement>(refocus)?.focus();
    } catch (err) {
      const input = this.#body.querySelector(".tag-input");
      input?.setAttribute("aria-invalid", "true");
      this.#body.querySelector(".tag-add")?.append(h("span", { class: "save-note", role: "alert" }, `Not saved: ${errorText(err)}`));
    }
  }

  /** The palette's colours, each a button that shows the assets holding a near colour. */
  #palette(colors: readonly string[]): HTMLElement {
    const box = h("span", { class: "detail-swatches" });
    for (const c of colors) {
      if (!/^#[0-9A-Fa-f]{6}$/.test(c)) continue;
      const s = h("span", { class: "swatch" });
      s.style.backgroundColor = c;
      box.append(
        h(
          "button",
          { class: "swatch-item", type: "button", "aria-label": `Show assets with colours near ${c}`, title: `Show assets with colours near ${c}`, onclick: () => this.#hooks.filterColor(c) },
          s,
          h("code", {}, c),
        ),
      );
    }
    return box;
  }

  #metadata(a: Asset): HTMLElement {
    const rows: [string, Node | string][] = [];
    const link = (text: string) => {
      const url = safeHttpUrl(text);
      return url ? h("a", { href: url, target: "_blank", rel: "noopener noreferrer" }, text) : text;
    };
    if (a.sourceUrl) rows.push(["Source", link(a.sourceUrl)]);
    if (a.sourceDomain) rows.push(["Domain", a.sourceDomain]);
    if (a.pageTitle) rows.push(["Page title", a.pageTitle]);
    if (a.pageUrl) rows.push(["Page", link(a.pageUrl)]);
    rows.push(["Original name", a.originalName]);
    rows.push(["Type", `${TYPE_LABELS[a.type] ?? a.type} (${a.mimeType})`]);
    if (a.width !== null && a.height !== null) rows.push(["Dimensions", `${a.width} × ${a.height} px`]);
    rows.push(["Size", formatBytes(a.fileSize)]);
    rows.push(["Saved", formatDate(a.savedAt)]);
    if (a.colorPalette && a.colorPalette.length > 0) rows.push(["Palette", this.#palette(a.colorPalette)]);
    rows.push(["Described by AI", a.aiEnriched ? "Yes" : "Not yet"]);
    const dl = h("dl", { class: "meta" });
    for (const [k, v] of rows) dl.append(h("dt", {}, k), h("dd", {}, v));
    return h("section", { class: "detail-section" }, h("h3", {}, "Details"), dl);
  }
}

export function formatDate(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}
