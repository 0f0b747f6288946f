// Adding files: the "Add files" picker and files dropped anywhere on the page go to the save
// route one by one. The program files them through its inbox a moment later; the change feed
// then brings each new asset onto the page.

import { errorText, type Api } from "./api";
import { h } from "./dom";
import type { Toasts } from "./toasts";

export class Uploads {
  /** The hidden file picker the "Add files" button opens. */
  readonly fileInput: HTMLInputElement;
  /** The sheet shown while files are dragged over the page. */
  readonly dropZone: HTMLElement;

  readonly #api: Api;
  readonly #toasts: Toasts;

  constructor(api: Api, toasts: Toasts) {
    this.#api = api;
    this.#toasts = toasts;
    this.fileInput = h("input", { type: "file", multiple: true, hidden: true, id: "file-input" });
    this.fileInput.addEventListener("change", () => {
      const files = [...(this.fileInput.files ?? [])];
      this.fileInput.value = "";
      void this.#upload(files);
    });
    this.dropZone = h("div", { class: "drop-zone", hidden: true }, h("p", {}, "Drop files to add them to the library"));
  }

  /** Opens the file picker. */
  pick(): void {
    this.fileInput.click();
  }

  /** Takes files dropped anywhere on the window. */
  bindDrop(): void {
    let depth = 0;
    const hasFiles = (e: DragEvent) => e.dataTransfer?.types.includes("Files") ?? false;
    window.addEventListener("dragenter", (e) => {
      if (!hasFiles(e)) return;
      depth++;
      this.dropZone.hidden = false;
    });
    window.addEventListener("dragover", (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
    });
    window.addEventListener("dragleave", (e) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) this.dropZone.hidden = true;
    });
    window.addEventListener("drop", (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      this.dropZone.hidden = true;
      void this.#upload([...(e.dataTransfer?.files ?? [])]);
    });
  }

  async #upload(files: File[]): Promise<void> {
    if (files.length === 0) return;
    let saved = 0;
    const problems: string[] = [];
    for (const file of files) {
      try {
        const answer = await this.#api.save(file);
        if ("error" in answer) problems.push(`${file.name}: ${answer.error}`);
        else saved++;
      } catch (err) {
        problems.push(`${file.name}: ${errorText(err)}`);
      }
    }
    if (saved > 0) {
      this.#toasts.show(`Added ${saved} file${saved === 1 ? "" : "s"}; ${saved === 1 ? "it appears" : "they appear"} once processed.`);
    }
    for (const p of problems) this.#toasts.show(`Not added: ${p}`);
  }
}
