// Describing many assets again at once (the selection bar's "Describe again"): the pictures,
// drawings and PDFs among them go to the program one at a time, so the model server is never
// asked for more than one answer by this page; videos and web pages are not described and are
// skipped. It tells its progress as it goes ("Describing 2 of 5") and, at the end, how many were
// described, how many failed (with the first reason) and what was skipped. It can be stopped
// between two assets.

import { errorMessage, type Api } from "./api";
import { displayTitle } from "./library";
import type { Asset, AssetType } from "./types";

/** The kinds of asset the model server describes. */
export const DESCRIBED_TYPES: ReadonlySet<AssetType> = new Set(["image", "vector", "pdf"]);

export interface BulkDescribeHooks {
  /** One asset as the program answered it, described anew. */
  described(asset: Asset): void;
  /** How far the run is ("Describing 2 of 5"); null once it is over. */
  progress(text: string | null): void;
  /** The run's closing words. */
  finished(text: string): void;
}

export class BulkDescribe {
  #running = false;
  #stopping = false;

  readonly #api: Api;
  readonly #hooks: BulkDescribeHooks;

  constructor(api: Api, hooks: BulkDescribeHooks) {
    this.#api = api;
    this.#hooks = hooks;
  }

  get running(): boolean {
    return this.#running;
  }

  /** Ends the run once the asset in hand is described. */
  stop(): void {
    if (this.#running) this.#stopping = true;
  }

  async run(assets: readonly Asset[]): Promise<void> {
    if (this.#running) return;
    const todo = assets.filter((a) => DESCRIBED_TYPES.has(a.type));
    const skipped = kindsText(assets.filter((a) => !DESCRIBED_TYPES.has(a.type)));
    if (todo.length === 0) {
      this.#hooks.finished(`Nothing to describe: only pictures, drawings and PDFs are described, and the selection holds ${skipped}.`);
      return;
    }
    this.#running = true;
    this.#stopping = false;
    let done = 0;
    const failures: string[] = [];
    try {
      for (const [i, a] of todo.entries()) {
        if (this.#stopping) break;
        this.#hooks.progress(`Describing ${i + 1} of ${todo.length}`);
        try {
          this.#hooks.described(await this.#api.describeAgain(a.id));
          done++;
        } catch (err) {
          // The first line only: the program may add the model server's raw answer below it.
          failures.push(`“${displayTitle(a)}”: ${errorMessage(err).split("\n")[0]}`);
        }
      }
    } finally {
      this.#running = false;
      this.#hooks.progress(null);
    }
    const parts = [
      `${this.#stopping ? "Stopped. " : ""}Described ${done} of ${todo.length} again.`,
      failures.length > 0 ? `${failures.length} failed (${failures[0]}).` : "",
      skipped ? `Skipped ${skipped}: only pictures, drawings and PDFs are described.` : "",
    ];
    this.#stopping = false;
    this.#hooks.finished(parts.filter(Boolean).join(" "));
  }
}

/** "1 video and 2 web pages"; "" for none. */
function kindsText(assets: readonly Asset[]): string {
  const videos = assets.filter((a) => a.type === "video").length;
  const pages = assets.length - videos;
  const kinds = [
    videos > 0 ? `${videos} video${videos === 1 ? "" : "s"}` : "",
    pages > 0 ? `${pages} web page${pages === 1 ? "" : "s"}` : "",
  ].filter(Boolean);
  return kinds.join(" and ");
}
