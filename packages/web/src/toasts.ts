// Short notices in the corner of the page (an upload taken in, a failed search, a deletion).
// Each one goes away by itself after a few seconds; a screen reader reads it as it appears. A
// notice may carry one action ("Undo"), which ends it.

import { h } from "./dom";

const TOAST_MS = 6000;

export class Toasts {
  readonly root = h("div", { class: "toasts", "aria-live": "polite" });

  show(text: string): void {
    const t = h("div", { class: "toast" }, text);
    this.root.append(t);
    setTimeout(() => t.remove(), TOAST_MS);
  }

  /** A notice with a button; returns what takes it away early. */
  showAction(text: string, label: string, action: () => void, ms = TOAST_MS): () => void {
    const button = h("button", { class: "toast-action", type: "button" }, label);
    const t = h("div", { class: "toast" }, h("span", {}, text), button);
    const remove = () => t.remove();
    button.addEventListener("click", () => {
      remove();
      action();
    });
    this.root.append(t);
    setTimeout(remove, ms);
    return remove;
  }
}
