// Functions run inside a web page (through chrome.scripting), each on its own: the browser sends
// only the function's text, so nothing outside its body may be referred to.

import type { PictureInPage } from "./srcset";

export interface PageFacts {
  title: string;
  url: string;
  /** `<meta name="description">`, else `og:description`; "" when the page has neither. */
  description: string;
}

export function readPageFacts(): PageFacts {
  const meta = (selector: string) => (document.querySelector(selector) as HTMLMetaElement | null)?.content?.trim() ?? "";
  return {
    title: document.title,
    url: location.href,
    description:
      meta('meta[name="description" i]') || meta('meta[property="og:description" i]') || meta('meta[name="og:description" i]'),
  };
}

/** The versions of the picture shown at `shown` (an <img>'s currentSrc), or null. */
export function findPicture(shown: string): PictureInPage | null {
  const images = Array.from(document.images);
  const img = images.find((i) => i.currentSrc === shown) ?? images.find((i) => i.src === shown);
  if (!img) return null;
  const sets: PictureInPage["sets"] = [];
  const parent = img.parentElement;
  if (parent && parent.tagName === "PICTURE") {
    for (const source of Array.from(parent.children)) {
      if (source.tagName !== "SOURCE") continue;
      const media = source.getAttribute("media");
      sets.push({
        srcset: source.getAttribute("srcset") ?? "",
        type: source.getAttribute("type") ?? "",
        mediaMatches: !media || matchMedia(media).matches,
      });
    }
  }
  sets.push({ srcset: img.getAttribute("srcset") ?? "", type: "", mediaMatches: true, src: img.getAttribute("src") ?? "" });
  return { baseUrl: document.baseURI, sets };
}

/** The address a <video> plays from, as the page sees it ("" when it plays none). */
export function findVideoSource(shown: string): string {
  const videos = Array.from(document.querySelectorAll("video"));
  const video = videos.find((v) => v.currentSrc === shown) ?? videos.find((v) => v.src === shown);
  return video ? video.currentSrc || video.src : shown;
}

/**
 * A slice of the bytes behind a blob: address, which only the page that made it can read.
 * Resolves with the total size and the slice as base64, or with the reason it could not.
 */
export async function readBlobSlice(
  address: string,
  offset: number,
  length: number,
): Promise<{ size: number; type: string; base64: string } | { error: string }> {
  // The whole file is kept in this frame between slices (the extension's own world of the page
  // keeps its globals from one call to the next) and dropped after the last one.
  const cache: Map<string, Blob> = ((globalThis as any).__tavrinBlobs ??= new Map());
  let blob = offset > 0 ? cache.get(address) : undefined;
  if (!blob) {
    try {
      const res = await fetch(address);
      if (!res.ok) return { error: `${res.status} ${res.statusText}` };
      blob = await res.blob();
    } catch (e) {
      return { error: String((e as Error)?.message ?? e) };
    }
  }
  if (offset + length < blob.size) cache.set(address, blob);
  else cache.delete(address);
  const part = new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer());
  let bin = "";
  for (let i = 0; i < part.length; i += 0x8000) bin += String.fromCharCode(...part.subarray(i, i + 0x8000));
  return { size: blob.size, type: blob.type, base64: btoa(bin) };
}
