// The four ways of saving — a picture, a video, a linked file, a picture of the page — from the
// click to the upload: find the right address, fetch the bytes, tell their real type, describe
// the page, post it all to the program, and tell the user what went wrong when something did.

import { BODY_LIMIT, NotRunningError, RefusedError, saveBody, type ItemMetadata } from "./client";
import { decideType, typeForExtension, urlExtension, type FileType } from "./file_types";
import { domainOf, fetchFile, hostOf } from "./fetch_file";
import { addressName, dispositionName, nameWithExtension, safeName } from "./names";
import { OnceGuard } from "./once";
import { findPicture, findVideoSource, readBlobSlice, readPageFacts, type PageFacts } from "./page_scripts";
import * as problems from "./problems";
import { Problem } from "./problems";
import { pickLargest } from "./srcset";
import { addSave, changeSave, client } from "./storage";

export type SaveAction =
  | { kind: "image"; tab: chrome.tabs.Tab; frameId?: number; srcUrl: string }
  | { kind: "video"; tab: chrome.tabs.Tab; frameId?: number; srcUrl: string }
  | { kind: "link"; tab: chrome.tabs.Tab; linkUrl: string }
  | { kind: "page"; tab: chrome.tabs.Tab };

export interface SaveOutcome {
  state: "saved" | "failed" | "ignored";
  /** The program's id for the saved item. */
  id?: string;
  /** The name it was saved under. */
  name?: string;
  title?: string;
  message?: string;
}

/** The bytes of an item and what is known about them before their type is told. */
interface Item {
  bytes: Uint8Array;
  contentType: string | null;
  /** The address the item came from (the page's for data:, blob: and page pictures). */
  source: string;
  /** A name it already had, before its extension is made right. */
  name: string;
  fallbackName: string;
}

// The envelope of a save request beside the file: a generous bound on its size, so a file the
// program cannot take is refused before it is downloaded; the exact size is checked afterwards.
const ENVELOPE_ALLOWANCE = 64 * 1024;
const FILE_LIMIT = BODY_LIMIT - ENVELOPE_ALLOWANCE;

// A picture asks the site first for the types the library takes (sites that negotiate would
// otherwise often send AVIF).
const PICTURE_ACCEPT = "image/webp,image/png,image/jpeg,image/gif,image/svg+xml;q=0.9,image/*;q=0.5,*/*;q=0.3";

const guard = new OnceGuard();

function keyOf(action: SaveAction): string {
  const target = action.kind === "link" ? action.linkUrl : action.kind === "page" ? (action.tab.url ?? "") : action.srcUrl;
  return `${action.kind} ${action.tab.id} ${target}`;
}

function firstName(action: SaveAction): string {
  if (action.kind === "page") return action.tab.title || hostOf(action.tab.url ?? "") || "Page";
  const address = action.kind === "link" ? action.linkUrl : action.srcUrl;
  if (!/^https?:/i.test(address)) return action.kind;
  return addressName(address) || address.replace(/^https?:\/\//i, "").slice(0, 80);
}

async function run<T>(tab: chrome.tabs.Tab, frameId: number, func: (...args: any[]) => T | Promise<T>, args: unknown[] = []): Promise<T | undefined> {
  if (tab.id === undefined) return undefined;
  try {
    const [result] = await chrome.scripting.executeScript({ target: { tabId: tab.id, frameIds: [frameId] }, func, args } as any);
    return (result?.result as T) ?? undefined;
  } catch {
    // Pages the extension may not script (the browser's own, stores): use what the tab tells.
    return undefined;
  }
}

async function pageFacts(tab: chrome.tabs.Tab): Promise<PageFacts> {
  const facts = await run(tab, 0, readPageFacts);
  return {
    title: facts?.title || tab.title || "",
    url: tab.url || facts?.url || "",
    description: facts?.description ?? "",
  };
}

/** The bytes behind a blob: address, read by the page that made it, in slices. */
async function readBlob(tab: chrome.tabs.Tab, frameId: number, address: string, name: string): Promise<{ bytes: Uint8Array; type: string } | undefined> {
  const SLICE = 8 * 1024 * 1024;
  let bytes: Uint8Array | undefined;
  let type = "";
  for (let offset = 0; bytes === undefined || offset < bytes.length; offset += SLICE) {
    const part = await run(tab, frameId, readBlobSlice, [address, offset, SLICE]);
    if (!part || "error" in part) return undefined;
    if (part.size > FILE_LIMIT) throw problems.tooLarge(name, part.size);
    if (!bytes) {
      bytes = new Uint8Array(part.size);
      type = part.type;
    }
    const bin = atob(part.base64);
    for (let i = 0; i < bin.length; i++) bytes[offset + i] = bin.charCodeAt(i);
    if (part.size === 0) break;
  }
  return { bytes: bytes!, type };
}

async function dataUrlBytes(address: string, name: string): Promise<{ bytes: Uint8Array; type: string }> {
  // A data: address is the file itself; the browser decodes it without any network.
  const res = await fetch(address);
  const bytes = new Uint8Array(await res.arrayBuffer());
  if (bytes.length > FILE_LIMIT) throw problems.tooLarge(name, bytes.length);
  return { bytes, type: res.headers.get("content-type") ?? "" };
}

/** Fetches an http(s) address; when the site refuses the extension, the page may fetch it. */
async function fetchAddress(tab: chrome.tabs.Tab, frameId: number, address: string, name: string, picture: boolean, video: boolean): Promise<Item> {
  try {
    const got = await fetchFile(address, { limit: FILE_LIMIT, name, accept: picture ? PICTURE_ACCEPT : undefined, video });
    return { bytes: got.bytes, contentType: got.contentType, source: address, name: dispositionName(got.disposition) || addressName(address), fallbackName: name };
  } catch (e) {
    // A site that guards its files by cookie or referrer still gives them to its own page.
    if (!(e instanceof Problem) || e.title !== "The site refused the file") throw e;
    const inPage = await readBlob(tab, frameId, address, name);
    if (!inPage) throw e;
    return { bytes: inPage.bytes, contentType: inPage.type || null, source: address, name: addressName(address), fallbackName: name };
  }
}

async function obtain(action: SaveAction, page: PageFacts): Promise<Item> {
  const tab = action.tab;
  if (action.kind === "page") {
    let url: string;
    try {
      url = await chrome.tabs.captureVisibleTab(tab.windowId, { format: "png" });
    } catch (e) {
      throw problems.captureFailed(String((e as Error)?.message ?? e));
    }
    const got = await dataUrlBytes(url, "The picture of this page");
    const title = safeName(page.title) || hostOf(page.url) || "Page";
    return { bytes: got.bytes, contentType: "image/png", source: page.url, name: `${title}.png`, fallbackName: "page" };
  }
  const frameId = action.kind === "link" ? 0 : (action.frameId ?? 0);
  let address: string;
  if (action.kind === "image") {
    address = pickLargest(await run(tab, frameId, findPicture, [action.srcUrl]), action.srcUrl);
  } else if (action.kind === "video") {
    address = (await run(tab, frameId, findVideoSource, [action.srcUrl])) || action.srcUrl;
    if (!address) throw problems.noVideoSource();
    const ext = urlExtension(address);
    if (ext === "m3u8") throw problems.streamed("an HLS playlist");
    if (ext === "mpd") throw problems.streamed("a DASH manifest");
  } else {
    address = action.linkUrl;
  }
  const name = addressName(address) || (action.kind === "link" ? hostOf(address) : action.kind);
  const scheme = address.slice(0, address.indexOf(":") + 1).toLowerCase();
  if (scheme === "data:") {
    const got = await dataUrlBytes(address, action.kind === "image" ? "The picture" : "The file");
    return { bytes: got.bytes, contentType: got.type, source: page.url, name: "", fallbackName: action.kind };
  }
  if (scheme === "blob:") {
    const got = await readBlob(tab, frameId, address, action.kind === "image" ? "The picture" : "The file");
    if (!got) {
      // A video played through Media Source Extensions has no file behind its blob: address.
      if (action.kind === "video") throw problems.streamed("Media Source");
      throw problems.fetchFailed("The page", "its blob: address can no longer be read");
    }
    return { bytes: got.bytes, contentType: got.type || null, source: page.url, name: "", fallbackName: action.kind };
  }
  if (scheme !== "http:" && scheme !== "https:") throw problems.fetchFailed(address.slice(0, 40), "only http and https addresses can be fetched");
  return fetchAddress(tab, frameId, address, name, action.kind === "image", action.kind === "video");
}

function refuseUntaken(action: SaveAction, item: Item, type: FileType | undefined): asserts type is FileType & { kind: NonNullable<FileType["kind"]> } {
  const shown = item.name || item.fallbackName;
  if (!type) throw problems.unknownType(shown);
  if (type.kind) return;
  if (action.kind === "link" && type.ext === "html") throw problems.linkIsPage(action.linkUrl);
  if (action.kind === "video" && (type.ext === "m3u8" || type.ext === "mpd")) throw problems.streamed(type.ext === "m3u8" ? "an HLS playlist" : "a DASH manifest");
  throw problems.notTaken(nameWithExtension(item.name, item.fallbackName, type), type.label);
}

function asProblem(e: unknown, port: number): Problem {
  if (e instanceof Problem) return e;
  if (e instanceof NotRunningError) return problems.notRunning(port);
  if (e instanceof RefusedError) return problems.tavrinRefused(e.message);
  return new Problem("Tavrin could not save this", String((e as Error)?.message ?? e));
}

let notes = 0;

export function notify(p: Problem): void {
  chrome.notifications.create(`tavrin-${Date.now()}-${++notes}`, {
    type: "basic",
    iconUrl: chrome.runtime.getURL("icons/icon-128.png"),
    title: p.title,
    message: p.message,
    priority: 1,
  });
}

/** Runs one save from start to end; the outcome says what happened (for the caller and tests). */
export async function save(action: SaveAction): Promise<SaveOutcome> {
  const key = keyOf(action);
  if (!guard.begin(key)) return { state: "ignored" };
  const entryId = crypto.randomUUID();
  let saved = false;
  const tavrin = await client();
  try {
    await addSave({ id: entryId, name: firstName(action), state: "saving", at: Date.now() });
    // Find out first whether the program is there, before any download.
    await tavrin.health();
    const page = await pageFacts(action.tab);
    const item = await obtain(action, page);
    const type = action.kind === "page" ? typeForExtension("png") : decideType(item.bytes, item.contentType, item.source);
    refuseUntaken(action, item, type);
    const name = nameWithExtension(item.name, item.fallbackName, type);
    const metadata: ItemMetadata = {
      sourceUrl: item.source,
      sourceDomain: domainOf(item.source),
      pageUrl: page.url,
      pageTitle: page.title,
      type: action.kind === "page" ? "website" : type.kind,
      mimeType: type.mime,
      originalName: name,
      fileSize: item.bytes.length,
    };
    if (page.description) metadata.metaDescription = page.description;
    const body = saveBody(item.bytes, name, type.mime, metadata);
    if (body.size > BODY_LIMIT) throw problems.tooLarge(name, item.bytes.length);
    const answer = await tavrin.save(body);
    saved = true;
    await changeSave(entryId, { state: "saved", name });
    return { state: "saved", id: answer.id, name };
  } catch (e) {
    const p = asProblem(e, tavrin.port);
    notify(p);
    await changeSave(entryId, { state: "failed", message: p.title, detail: p.message }).catch(() => undefined);
    return { state: "failed", title: p.title, message: p.message };
  } finally {
    guard.end(key, saved);
  }
}
