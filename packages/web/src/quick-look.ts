// Quick look: a large view of one asset over the page, opened with Space on a card. The arrow
// keys step through the grid's order, Space or Escape closes it and the focus goes back to the
// card of the asset last shown.

import { h } from "./dom";
import { placeholder } from "./grid";
import { displayTitle } from "./library";
import type { Asset } from "./types";

export interface QuickLookHooks {
  at(index: number): Asset | undefined;
  count(): number;
  fileUrl(id: string): string;
  /** Closed while showing the asset at `index`. */
  closed(index: number): void;
}

const STEPS: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

export class QuickLook {
  readonly root = h("dialog", { class: "quick-look", "aria-label": "Quick look" });
  #index = -1;
  readonly #hooks: QuickLookHooks;

  constructor(hooks: QuickLookHooks) {
    this.#hooks = hooks;
    this.root.addEventListener("keydown", (e) => {
      if (e.key in STEPS) {
        e.preventDefault();
        this.move(STEPS[e.key]);
      } else if (e.key === " " || e.key === "Escape") {
        e.preventDefault();
        this.close();
      }
    });
    // Space would also press the button that has the focus when the key comes up.
    this.root.addEventListener("keyup", (e) => e.key === " " && e.preventDefault());
    this.root.addEventListener("click", (e) => e.target === this.root && this.close());
    this.root.addEventListener("close", () => {
      // The event comes a task after the closing, and input may be handled first: a look opened
      // again meanwhile stays as it is.
      if (this.root.open) return;
      this.root.replaceChildren(); // stops a playing video
      this.root.remove(); // in the page only while open
      this.#hooks.closed(this.#index);
    });
  }

  // Closing gives the focus back to what had it when the dialog opened, and the close event
  // comes a task later: the card shown last takes the focus at once, so it never rests on the
  // card the look started from in between.
  close(): void {
    if (!this.root.open) return;
    this.root.close();
    this.#hooks.closed(this.#index);
  }

  get open(): boolean {
    return this.root.open;
  }

  show(index: number): void {
    const a = this.#hooks.at(index);
    if (!a) return;
    this.#index = index;
    this.root.replaceChildren(
      h(
        "figure",
        { class: "quick-figure" },
        media(a, this.#hooks.fileUrl(a.id)),
        h("figcaption", {}, displayTitle(a), h("span", { class: "quick-count" }, ` ${index + 1} of ${this.#hooks.count()}`)),
      ),
    );
    if (!this.root.isConnected) document.body.append(this.root);
    if (!this.root.open) this.root.showModal();
    this.root.focus();
  }

  move(delta: number): void {
    if (this.#hooks.at(this.#index + delta)) this.show(this.#index + delta);
  }
}

function media(a: Asset, url: string): HTMLElement {
  const title = displayTitle(a);
  if (a.type === "video") return h("video", { src: url, controls: true, autoplay: true, "aria-label": title });
  // As in the panel: only a real PDF goes into a frame.
  if (a.type === "pdf") return a.mimeType === "application/pdf" ? h("iframe", { src: `${url}#view=FitH`, title }) : placeholder(a);
  return h("img", { src: url, alt: a.description ?? title });
}
