// The notice that files put into the library's inbox were not taken in ("3 files in the inbox
// were not taken in"): shown while the inbox holds refused files, following the feed's
// inbox-status events; it opens the list of those files with the program's reason for each.

import { errorMessage, type Api } from "./api";
import { h } from "./dom";
import { formatBytes } from "./library";
import type { InboxFile } from "./types";

export class InboxNotice {
  readonly #button = h("button", { class: "notice-button", type: "button", "aria-haspopup": "dialog" });
  /** The bar under the header; hidden while no file is refused. */
  readonly root = h("div", { class: "inbox-notice", hidden: true }, h("span", { class: "notice-mark", "aria-hidden": "true" }, "!"), this.#button);
  readonly dialog = h("dialog", { class: "confirm inbox-list", "aria-labelledby": "inbox-title" });
  readonly #list = h("div", { class: "inbox-files" });
  #asking = 0;

  readonly #api: Api;

  constructor(api: Api) {
    this.#api = api;
    this.#button.addEventListener("click", () => void this.open());
    const close = h("button", { class: "button", type: "button", onclick: () => this.dialog.close() }, "Close");
    this.dialog.append(
      h("h2", { id: "inbox-title", class: "detail-title" }, "Files not taken in"),
      h("p", { class: "inbox-help" }, "These files stay in the inbox folder. Remove them, or put them in again in a form Tavrin takes (a picture, video, PDF, drawing or web page that is not empty)."),
      this.#list,
      h("div", { class: "form-row" }, close),
    );
  }

  /** Asks the program how many files it refused (on load, and when the feed could not tell). */
  async refresh(): Promise<void> {
    try {
      const files = await this.#files();
      this.#show(files.filter((f) => f.state === "refused").length);
    } catch {
      // The count stays as it was; the feed tells the next change.
    }
  }

  /** Follows the feed's inbox-status events. */
  heard(event: string, data: Record<string, unknown>): void {
    if (event !== "inbox-status" || typeof data.refused !== "number") return;
    this.#show(data.refused);
    if (this.dialog.open) void this.#fill();
  }

  async open(): Promise<void> {
    this.#list.replaceChildren(h("p", {}, "Loading…"));
    if (!this.dialog.isConnected) document.body.append(this.dialog);
    if (!this.dialog.open) this.dialog.showModal();
    await this.#fill();
  }

  #show(refused: number): void {
    this.root.hidden = refused === 0;
    this.#button.textContent =
      refused === 1 ? "1 file in the inbox was not taken in" : `${refused.toLocaleString()} files in the inbox were not taken in`;
  }

  /** The list of refused files, asked for anew; answers arriving out of order are dropped. */
  async #fill(): Promise<void> {
    const ask = ++this.#asking;
    let files: InboxFile[];
    try {
      files = (await this.#files()).filter((f) => f.state === "refused");
    } catch (err) {
      if (ask === this.#asking) this.#list.replaceChildren(h("p", {}, `Could not list the inbox: ${errorMessage(err)}`));
      return;
    }
    if (ask !== this.#asking) return;
    this.#show(files.length);
    if (files.length === 0) {
      this.#list.replaceChildren(h("p", {}, "Every file left in the inbox has been taken in or removed."));
      return;
    }
    this.#list.replaceChildren(
      h(
        "ul",
        { class: "inbox-file-list" },
        files.map((f) =>
          h(
            "li",
            {},
            h("span", { class: "inbox-name" }, f.name),
            h("span", { class: "inbox-reason" }, `${f.reason} · ${formatBytes(f.size)}`),
          ),
        ),
      ),
    );
  }

  async #files(): Promise<InboxFile[]> {
    return (await this.#api.inbox()).files ?? [];
  }
}
