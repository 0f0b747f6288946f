// Short notices in the corner of the page (an upload taken in, a failed search, a deletion).
// Each one goes away by itself after a few seconds; a screen reader reads it as it appears.

import { h } from "./dom";

const TOAST_MS = 6000;

export class Toasts {
  readonly root = h("div", { class: "toasts", "aria-live": "polite" });

  show(text: string): void {
    const t = h("div", { class: "toast" }, text);
    this.root.append(t);
    setTimeout(() => t.remove(), TOAST_MS);
  }
}
