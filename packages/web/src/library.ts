// The catalog as the dashboard browses it: newest first, with what the filters need
// precomputed once per catalog load (lower-cased search text, counts by type and tag), so that
// filtering tens of thousands of assets on every keystroke stays a single linear pass.

import type { Asset, AssetType, SearchHit } from "./types";

export interface Filter {
  type: AssetType | null;
  tag: string | null;
  text: string;
  /** Further tags an asset must all carry (tag A and tag B). */
  tags?: readonly string[];
  /** A colour ("#rrggbb") the asset's palette must hold a near one of. */
  color?: string | null;
}

export const NO_FILTER: Filter = { type: null, tag: null, text: "" };

export class Library {
  /** Newest first. */
  readonly assets: readonly Asset[];
  readonly typeCounts: ReadonlyMap<AssetType, number>;
  // Built on first use: the first paint of a large library needs neither.
  #index: Map<string, Asset> | null = null;
  #haystacks: string[] | null = null;

  constructor(assets: readonly Asset[]) {
    this.assets = newestFirst(assets);
    const typeCounts = new Map<AssetType, number>();
    for (const a of this.assets) typeCounts.set(a.type, (typeCounts.get(a.type) ?? 0) + 1);
    this.typeCounts = typeCounts;
  }

  get byId(): ReadonlyMap<string, Asset> {
    if (!this.#index) {
      this.#index = new Map();
      for (const a of this.assets) if (!this.#index.has(a.id)) this.#index.set(a.id, a);
    }
    return this.#index;
  }

  /** A copy of this library with one asset replaced (after an edit) or removed (after a delete). */
  with(id: string, replacement: Asset | null): Library {
    const next: Asset[] = [];
    for (const a of this.assets) {
      if (a.id !== id) next.push(a);
      else if (replacement) next.push(replacement);
    }
    return new Library(next);
  }

  /**
   * A copy with `upserts` in place of the assets with their ids (added when new) and without the
   * `removed` ids: the changes the program's feed reports.
   */
  merged(upserts: readonly Asset[], removed: ReadonlySet<string>): Library {
    const byId = new Map(upserts.map((a) => [a.id, a]));
    const next: Asset[] = [];
    for (const a of this.assets) {
      if (removed.has(a.id)) continue;
      const replacement = byId.get(a.id);
      if (replacement) byId.delete(a.id);
      next.push(replacement ?? a);
    }
    for (const a of byId.values()) if (!removed.has(a.id)) next.push(a);
    return new Library(next);
  }

  /** A copy of this library without the given assets. */
  without(ids: ReadonlySet<string>): Library {
    return new Library(this.assets.filter((a) => !ids.has(a.id)));
  }

  /** Assets passing the type, tag and text filters, newest first. */
  filter(f: Filter): Asset[] {
    const terms = queryTerms(f.text);
    const hay = terms.length > 0 ? (this.#haystacks ??= this.assets.map(haystack)) : [];
    const out: Asset[] = [];
    this.assets.forEach((a, i) => {
      if (this.#passes(a, f) && terms.every((t) => hay[i].includes(t))) out.push(a);
    });
    return out;
  }

  /**
   * Semantic hits joined with the catalog, in ranked order; hits for assets the catalog no
   * longer holds are dropped. The type and tag filters still apply, the text filter does not
   * (a hit by meaning need not contain the words).
   */
  ranked(hits: readonly SearchHit[], f: Filter): Asset[] {
    const out: Asset[] = [];
    const seen = new Set<string>();
    for (const h of hits) {
      const a = this.byId.get(h.id);
      if (!a || seen.has(a.id)) continue;
      seen.add(a.id);
      if (this.#passes(a, f)) out.push(a);
    }
    return out;
  }

  /** Every tag in the library, most used first. */
  allTags(): string[] {
    const counts = new Map<string, number>();
    for (const a of this.assets) for (const t of a.tags) counts.set(t, (counts.get(t) ?? 0) + 1);
    return [...counts].sort((x, y) => y[1] - x[1] || x[0].localeCompare(y[0])).map(([t]) => t);
  }

  #passes(a: Asset, f: Filter): boolean {
    return (
      (f.type === null || a.type === f.type) &&
      (f.tag === null || a.tags.includes(f.tag)) &&
      (f.tags ?? []).every((t) => a.tags.includes(t)) &&
      (!f.color || nearColor(a.colorPalette, f.color))
    );
  }
}

export type SortKey = "newest" | "oldest" | "name" | "size" | "dimensions";

export const SORT_LABELS: Record<SortKey, string> = {
  newest: "Newest first",
  oldest: "Oldest first",
  name: "Name",
  size: "File size",
  dimensions: "Dimensions",
};

/** `items` (newest first) in the order `key` asks for; largest first for size and dimensions. */
export function sortAssets(items: readonly Asset[], key: SortKey): Asset[] {
  const out = items.slice();
  if (key === "newest") return out;
  if (key === "oldest") return out.reverse();
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  const by: Record<Exclude<SortKey, "newest" | "oldest">, (a: Asset, b: Asset) => number> = {
    name: (a, b) => collator.compare(displayTitle(a), displayTitle(b)),
    size: (a, b) => b.fileSize - a.fileSize,
    dimensions: (a, b) => (b.width ?? 0) * (b.height ?? 0) - (a.width ?? 0) * (a.height ?? 0),
  };
  // Array sort is stable: equal keys stay newest first.
  return out.sort(by[key]);
}

/** How far two colours may lie apart (straight-line distance in RGB) and still count as near. */
const NEAR_COLOR = 60;

/** True when the palette holds a colour near `hex`. */
export function nearColor(palette: readonly string[] | null, hex: string): boolean {
  const want = rgb(hex);
  if (!want || !palette) return false;
  return palette.some((c) => {
    const got = rgb(c);
    return got !== null && Math.hypot(got[0] - want[0], got[1] - want[1], got[2] - want[2]) <= NEAR_COLOR;
  });
}

function rgb(hex: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  return m ? [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)] : null;
}

/** Lower-cased words of a query; every word must occur somewhere in an asset's text. */
export function queryTerms(text: string): string[] {
  return text.toLowerCase().split(/\s+/u).filter((t) => t.length > 0);
}

/** The text the local search looks in: title, original name, tags, description, category, domain. */
export function haystack(a: Asset): string {
  return [a.pageTitle, a.originalName, a.tags.join("\n"), a.description ?? "", a.category ?? "", a.sourceDomain]
    .join("\n")
    .toLowerCase();
}

/** Newest first by saving time; equal times keep the later-added asset first. */
export function newestFirst(assets: readonly Asset[]): Asset[] {
  const times = assets.map((a) => savedTime(a.savedAt));
  // Assets are appended as they are taken in, so the catalog is nearly always in time order
  // already: then reversing it is all the sorting needed.
  if (times.every((t, i) => i === 0 || times[i - 1] <= t)) return assets.slice().reverse();
  const order = assets.map((_, i) => i);
  order.sort((x, y) => times[y] - times[x] || y - x);
  return order.map((i) => assets[i]);
}

/**
 * Milliseconds since the epoch, sub-millisecond digits kept as a fraction so that two assets
 * saved within the same millisecond still sort. Unparseable times sort last.
 */
export function savedTime(text: string): number {
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return -Infinity;
  const frac = /\.(\d+)/.exec(text);
  const extra = frac && frac[1].length > 3 ? Number(`0.${frac[1].slice(3)}`) : 0;
  return ms + extra;
}

/** The name shown for an asset: the page title when there is one, else the original file name. */
export function displayTitle(a: Asset): string {
  return a.pageTitle.trim() || a.originalName.trim() || a.fileName;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

export const TYPE_LABELS: Record<AssetType, string> = {
  image: "Image",
  video: "Video",
  pdf: "PDF",
  website: "Web page",
  vector: "Drawing",
};

/** Only web addresses become links: a stored address is outside input and may be anything. */
export function safeHttpUrl(text: string): string | null {
  try {
    const u = new URL(text);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}
