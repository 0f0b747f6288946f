// Fetching the file behind an address with the extension's host permission, so that the site's
// cross-origin rules do not stand in the way, and never holding more than the program would take.

import { typeForMime } from "./file_types";
import { fetchFailed, Problem, siteRefused, streamed, tooLarge } from "./problems";

export interface Fetched {
  bytes: Uint8Array;
  /** The response's Content-Type, or null. */
  contentType: string | null;
  /** The response's Content-Disposition, or null. */
  disposition: string | null;
}

export interface FetchOptions {
  /** At most this many bytes are read; more ends the fetch with the too-large problem. */
  limit: number;
  /** The name used in messages. */
  name: string;
  /** The Accept header (a picture asks for the types the library takes first). */
  accept?: string;
  /** Refuse stream playlists before their bytes are read (saving a video). */
  video?: boolean;
  fetchFn?: typeof fetch;
}

export function hostOf(address: string): string {
  try {
    return new URL(address).host;
  } catch {
    return "";
  }
}

/** The host name of an address, without its port ("" for data: and blob: addresses). */
export function domainOf(address: string): string {
  try {
    return new URL(address).hostname;
  } catch {
    return "";
  }
}

/** Reads a response body, stopping (and cancelling the download) past `limit` bytes. */
export async function readCapped(res: Response, limit: number, name: string, abort?: AbortController): Promise<Uint8Array> {
  const declared = Number(res.headers.get("content-length"));
  if (res.headers.has("content-length") && Number.isFinite(declared) && declared > limit) {
    abort?.abort();
    throw tooLarge(name, declared);
  }
  if (!res.body) return new Uint8Array(await res.arrayBuffer());
  const reader = res.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      await reader.cancel().catch(() => undefined);
      abort?.abort();
      throw tooLarge(name);
    }
    chunks.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.byteLength;
  }
  return out;
}

export async function fetchFile(address: string, opts: FetchOptions): Promise<Fetched> {
  const fetchFn = opts.fetchFn ?? ((...a) => fetch(...a));
  const abort = new AbortController();
  let res: Response;
  try {
    res = await fetchFn(address, {
      credentials: "include",
      headers: opts.accept ? { Accept: opts.accept } : {},
      signal: abort.signal,
    });
  } catch (e) {
    throw fetchFailed(hostOf(address), String((e as Error)?.message ?? e));
  }
  if (!res.ok) {
    abort.abort();
    throw siteRefused(hostOf(address), res.status, res.statusText);
  }
  const contentType = res.headers.get("content-type");
  if (opts.video) {
    const ext = typeForMime(contentType)?.ext;
    if (ext === "m3u8" || ext === "mpd") {
      abort.abort();
      throw streamed(ext === "m3u8" ? "an HLS playlist" : "a DASH manifest");
    }
  }
  let bytes: Uint8Array;
  try {
    bytes = await readCapped(res, opts.limit, opts.name, abort);
  } catch (e) {
    if (e instanceof Problem) throw e;
    throw fetchFailed(hostOf(address), String((e as Error)?.message ?? e));
  }
  return { bytes, contentType, disposition: res.headers.get("content-disposition") };
}
