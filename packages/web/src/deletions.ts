// Deleting that forgives: the assets leave the grid at once, a notice offers "Undo" for a few
// seconds, and only then are they deleted in the program. Undo brings them back untouched;
// leaving the page meanwhile deletes them right away (the user did ask for it).

import { errorText, HttpError, type Api } from "./api";
import { displayTitle } from "./library";
import type { Toasts } from "./toasts";
import type { Asset } from "./types";

/** How long "Undo" is offered before the deletion is carried out. */
export const UNDO_MS = 6000;

export interface DeletionHooks {
  /** The set of assets hidden for deletion changed: show the library again. */
  changed(): void;
  /** These assets are gone from the program. */
  removed(ids: string[]): void;
}

export class Deletions {
  readonly #pending = new Map<string, Asset>();
  readonly #api: Api;
  readonly #toasts: Toasts;
  readonly #hooks: DeletionHooks;

  constructor(api: Api, toasts: Toasts, hooks: DeletionHooks) {
    this.#api = api;
    this.#toasts = toasts;
    this.#hooks = hooks;
  }

  /** True while the asset waits for its deletion (and is not shown). */
  has(id: string): boolean {
    return this.#pending.has(id);
  }

  get size(): number {
    return this.#pending.size;
  }

  schedule(assets: readonly Asset[]): void {
    if (assets.length === 0) return;
    for (const a of assets) this.#pending.set(a.id, a);
    this.#hooks.changed();
    const ids = assets.map((a) => a.id);
    let settled = false;
    const finish = () => {
      settled = true;
      clearTimeout(timer);
      window.removeEventListener("pagehide", commit);
    };
    const commit = () => {
      if (settled) return;
      finish();
      dismiss();
      void this.#commit(ids, true);
    };
    const timer = setTimeout(commit, UNDO_MS);
    window.addEventListener("pagehide", commit);
    const text = assets.length === 1 ? `Deleted “${displayTitle(assets[0])}”` : `Deleted ${assets.length} assets`;
    const dismiss = this.#toasts.showAction(
      text,
      "Undo",
      () => {
        if (settled) return;
        finish();
        for (const id of ids) this.#pending.delete(id);
        this.#hooks.changed();
        this.#toasts.show(assets.length === 1 ? "Restored." : `Restored ${assets.length} assets.`);
      },
      UNDO_MS,
    );
  }

  async #commit(ids: string[], keepalive: boolean): Promise<void> {
    const gone: string[] = [];
    const problems: string[] = [];
    await Promise.all(
      ids.map(async (id) => {
        try {
          await this.#api.deleteAsset(id, keepalive);
          gone.push(id);
        } catch (err) {
          if (err instanceof HttpError && err.status === 404) gone.push(id);
          else problems.push(`“${displayTitle(this.#pending.get(id)!)}”: ${errorText(err)}`);
        }
      }),
    );
    for (const id of ids) this.#pending.delete(id);
    this.#hooks.removed(gone);
    for (const p of problems) this.#toasts.show(`Could not delete ${p}`);
  }
}
