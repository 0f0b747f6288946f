// The modal question asked before anything is destroyed ("Delete …?"): a native <dialog>, so
// the page behind it is inert and Escape cancels.

import { h } from "./dom";

export class Confirmation {
  readonly root = h("dialog", { class: "confirm", "aria-labelledby": "confirm-text" });

  /** True while a question is on screen; the page's shortcuts keep still meanwhile. */
  get open(): boolean {
    return this.root.open;
  }

  /** Asks `message` with a Cancel button and one named `action`; true when the action is chosen. */
  ask(message: string, action: string): Promise<boolean> {
    const dlg = this.root;
    return new Promise((resolve) => {
      const cancel = h("button", { class: "button", type: "button", value: "cancel" }, "Cancel");
      const ok = h("button", { class: "button danger", type: "button", value: "ok" }, action);
      dlg.replaceChildren(h("p", { id: "confirm-text" }, message), h("div", { class: "form-row" }, cancel, ok));
      const done = (result: boolean) => {
        dlg.removeEventListener("close", onClose);
        if (dlg.open) dlg.close();
        resolve(result);
      };
      // The "close" event of an earlier closing is queued and may arrive after the dialog has been
      // opened again; only a dialog that is really closed (Escape) counts as cancelled.
      const onClose = () => {
        if (!dlg.open) done(false);
      };
      dlg.addEventListener("close", onClose);
      cancel.addEventListener("click", () => done(false));
      ok.addEventListener("click", () => done(true));
      dlg.showModal();
      cancel.focus();
    });
  }
}
