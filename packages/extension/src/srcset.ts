// Choosing the largest version of a picture from what the page offers: the <img>'s own srcset
// and src, and the <source> elements of its <picture>.

import { typeForMime } from "./file_types";

/** One set of versions of the picture, as read from the page. */
export interface SourceSet {
  /** The srcset attribute as written (may be empty). */
  srcset: string;
  /** The `type` attribute of a <source>, "" when absent. */
  type: string;
  /** Whether the `media` condition of a <source> holds now (true when it has none). */
  mediaMatches: boolean;
  /** The <img>'s src attribute; only on the set of the <img> itself. */
  src?: string;
}

/** What the page reports about the picture that was clicked. */
export interface PictureInPage {
  baseUrl: string;
  /** <source> sets in document order, then the <img>'s own set last. */
  sets: SourceSet[];
}

export interface Candidate {
  url: string;
  /** Width descriptor ("400w" → 400), or undefined. */
  width?: number;
  /** Pixel-density descriptor ("2x" → 2); 1 when neither descriptor is given. */
  density: number;
}

/** Parses a srcset attribute the way browsers do: addresses may hold commas, descriptors not. */
export function parseSrcset(text: string, baseUrl: string): Candidate[] {
  const out: Candidate[] = [];
  let i = 0;
  const n = text.length;
  const isSpace = (c: string) => c === " " || c === "\t" || c === "\n" || c === "\r" || c === "\f";
  while (i < n) {
    while (i < n && (isSpace(text[i]) || text[i] === ",")) i++;
    if (i >= n) break;
    let start = i;
    while (i < n && !isSpace(text[i])) i++;
    let address = text.slice(start, i);
    let descriptors = "";
    if (address.endsWith(",")) {
      address = address.replace(/,+$/, "");
    } else {
      start = i;
      let depth = 0;
      while (i < n && (text[i] !== "," || depth > 0)) {
        if (text[i] === "(") depth++;
        else if (text[i] === ")" && depth > 0) depth--;
        i++;
      }
      descriptors = text.slice(start, i).trim();
      i++;
    }
    if (!address) continue;
    const candidate: Candidate = { url: "", density: 1 };
    let valid = true;
    for (const d of descriptors.split(/\s+/).filter(Boolean)) {
      const m = /^(\d+(?:\.\d+)?)([wx])$/i.exec(d);
      if (!m) {
        if (!/^\d+h$/i.test(d)) valid = false;
        continue;
      }
      const value = Number(m[1]);
      if (m[2].toLowerCase() === "w") candidate.width = value;
      else candidate.density = value;
    }
    if (!valid) continue;
    try {
      candidate.url = new URL(address, baseUrl).href;
    } catch {
      continue;
    }
    out.push(candidate);
  }
  return out;
}

/** The candidates of one set: its srcset, plus the <img>'s src where that counts as 1x. */
function candidatesOf(set: SourceSet, baseUrl: string): Candidate[] {
  const list = parseSrcset(set.srcset, baseUrl);
  if (set.src && !list.some((c) => c.width !== undefined || c.density === 1)) {
    try {
      list.push({ url: new URL(set.src, baseUrl).href, density: 1 });
    } catch {
      // an unusable src adds nothing
    }
  }
  return list;
}

function largest(list: Candidate[]): Candidate {
  return list.reduce((best, c) => ((c.width ?? 0) * 1e6 + c.density > (best.width ?? 0) * 1e6 + best.density ? c : best));
}

/** A <source> whose type the library could not take is passed over ("" means unstated). */
const typeUsable = (set: SourceSet) => set.type === "" || typeForMime(set.type)?.kind !== undefined;

/**
 * The address of the largest version of the picture shown at `shown`: the largest candidate of
 * the set that `shown` comes from; when that set holds a type the library does not take (a JPEG
 * XL <source>), the largest of the first set that applies now and holds a usable type. Falls back
 * to `shown` itself.
 */
export function pickLargest(picture: PictureInPage | null | undefined, shown: string): string {
  if (!picture) return shown;
  const sets = picture.sets.map((s) => ({ set: s, list: candidatesOf(s, picture.baseUrl) }));
  const home = sets.find((s) => s.list.some((c) => c.url === shown));
  if (home && typeUsable(home.set)) return largest(home.list).url;
  const usable = sets.find((s) => s.set.mediaMatches && typeUsable(s.set) && s.list.length > 0);
  return usable ? largest(usable.list).url : shown;
}
