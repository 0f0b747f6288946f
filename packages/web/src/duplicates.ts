// What the page knows of the library's copies: the groups of exact and of near copies the program
// found, how many copies each asset has (the grid's badges), the copies of one asset (the detail
// panel's list, asked for once per asset while the groups stay the same), and how the program's
// background check of the library is going (its duplicates-progress events).
//
// The groups are asked for again a moment after assets come or go and while the check advances,
// at most once per moment however many changes a burst brings, and at once when the check ends.

import { errorMessage, type Api } from "./api";
import type { AssetCopy, DuplicateGroup } from "./types";

const NONE: ReadonlySet<string> = new Set();

/** How long a burst of changes may go on before the groups are asked for again. */
const REFRESH_DELAY_MS = 800;

/** How far the background check has come; null once it is over (or never seen running). */
export interface CheckProgress {
  done: number;
  total: number;
}

export class Duplicates {
  #groups: readonly DuplicateGroup[] = [];
  /** For every asset with copies, the ids of its copies (exact and near together). */
  #copies = new Map<string, Set<string>>();
  #indexed = 0;
  #total = 0;
  #loaded = false;
  #error: string | null = null;
  #progress: CheckProgress | null = null;
  #timer = 0;
  #loading: Promise<void> | null = null;
  #again = false;
  #copyLists = new Map<string, Promise<AssetCopy[]>>();
  #groupsKey = "";

  readonly #api: Api;
  /** What is known changed; `groups` when the groups themselves did (else only the progress). */
  readonly #changed: (groups: boolean) => void;

  constructor(api: Api, changed: (groups: boolean) => void) {
    this.#api = api;
    this.#changed = changed;
  }

  /** Exact copies first, then near ones, each in the program's order. */
  get groups(): readonly DuplicateGroup[] {
    return this.#groups;
  }

  /** False until the first answer (or failure). */
  get loaded(): boolean {
    return this.#loaded;
  }

  /** Why the last asking failed; null when it did not. */
  get error(): string | null {
    return this.#error;
  }

  get progress(): CheckProgress | null {
    return this.#progress;
  }

  /** The assets the program had checked at the last answer, of how many. */
  get checked(): { indexed: number; total: number } {
    return { indexed: this.#indexed, total: this.#total };
  }

  /** The ids of the other assets that are copies of this one. */
  copyIds(id: string): ReadonlySet<string> {
    return this.#copies.get(id) ?? NONE;
  }

  /** The copies of one asset with their kinds and records; asked for once until the groups change. */
  copiesOf(id: string): Promise<AssetCopy[]> {
    let list = this.#copyLists.get(id);
    if (!list) {
      list = this.#api.copiesOf(id).then((a) => a.results);
      // A failure is not kept: the next look asks again.
      list.catch(() => this.#copyLists.delete(id));
      this.#copyLists.set(id, list);
    }
    return list;
  }

  /** Follows the feed: assets coming and going, and the background check's progress. */
  heard(event: string, data: Record<string, unknown>): void {
    if (event === "asset-added" || event === "asset-removed") {
      this.#schedule();
    } else if (event === "duplicates-progress") {
      const done = typeof data.done === "number" ? data.done : 0;
      const total = typeof data.total === "number" ? data.total : 0;
      if (done >= total) {
        this.#progress = null;
        void this.refresh();
      } else {
        this.#progress = { done, total };
        this.#schedule();
      }
      this.#changed(false);
    }
  }

  /** Asks for the groups now (a request already on its way is followed by one more). */
  refresh(): Promise<void> {
    clearTimeout(this.#timer);
    this.#timer = 0;
    if (this.#loading) {
      this.#again = true;
      return this.#loading;
    }
    this.#loading = this.#load().finally(() => {
      this.#loading = null;
      if (this.#again) {
        this.#again = false;
        void this.refresh();
      }
    });
    return this.#loading;
  }

  #schedule(): void {
    if (this.#timer === 0) this.#timer = window.setTimeout(() => void this.refresh(), REFRESH_DELAY_MS);
  }

  async #load(): Promise<void> {
    let changed = false;
    try {
      const answer = await this.#api.duplicates();
      const groups = answer.groups ?? [];
      this.#groups = [...groups.filter((g) => g.kind === "exact"), ...groups.filter((g) => g.kind !== "exact")];
      this.#indexed = answer.indexed;
      this.#total = answer.total;
      this.#error = null;
      const key = JSON.stringify(this.#groups);
      if (key !== this.#groupsKey) {
        this.#groupsKey = key;
        this.#copies = copiesByAsset(this.#groups);
        this.#copyLists.clear();
        changed = true;
      }
    } catch (err) {
      this.#error = errorMessage(err);
    }
    this.#loaded = true;
    this.#changed(changed);
  }
}

/**
 * Each asset's copies across every group it is in: an asset may be an exact copy of one and a
 * near copy of others, and is counted once for each other asset.
 */
export function copiesByAsset(groups: readonly DuplicateGroup[]): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const g of groups) {
    for (const id of g.ids) {
      let set = out.get(id);
      if (!set) out.set(id, (set = new Set()));
      for (const other of g.ids) if (other !== id) set.add(other);
    }
  }
  return out;
}

/** How near the copies of a near group are, in a word (the distance is in bits of 64). */
export function nearness(distance: number): string {
  if (distance <= 0) return "look the same";
  if (distance <= 3) return "nearly identical";
  return "very alike";
}
