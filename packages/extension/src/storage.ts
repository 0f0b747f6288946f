// What the extension keeps: the port (synced settings would follow the user to machines where
// Tavrin may listen elsewhere, so it stays local), the token, and the list of recent saves.
//
// The token lives in session storage: it is held in memory only, never written to disk, and is
// fetched again from the program (one loopback call) after the browser restarts.

import { DEFAULT_PORT, TavrinClient, validPort, type TokenStore } from "./client";

export async function getPort(): Promise<number> {
  const { port } = await chrome.storage.local.get("port");
  return validPort(port) ? port : DEFAULT_PORT;
}

/** Sets the port; a token given by the program on another port is forgotten. */
export async function setPort(port: number): Promise<void> {
  if (!validPort(port)) throw new Error(`not a port: ${port}`);
  await chrome.storage.local.set({ port });
  await chrome.storage.session.remove("token");
}

export const sessionTokens: TokenStore = {
  async get() {
    const { token } = await chrome.storage.session.get("token");
    return typeof token === "string" && token ? token : undefined;
  },
  async set(token) {
    if (token) await chrome.storage.session.set({ token });
    else await chrome.storage.session.remove("token");
  },
};

export async function client(): Promise<TavrinClient> {
  return new TavrinClient(await getPort(), sessionTokens);
}

export type SaveState = "saving" | "saved" | "failed";

/** One line of the popup's list of recent saves. */
export interface SaveEntry {
  id: string;
  /** The item's name, or the page's title for a page picture. */
  name: string;
  state: SaveState;
  /** Why it failed, in short (the notification's title), for a failed save. */
  message?: string;
  /** The notification's whole message. */
  detail?: string;
  /** When it began, milliseconds since the epoch. */
  at: number;
}

const KEEP = 8;
let queue: Promise<unknown> = Promise.resolve();

/** Applies `change` to the stored list; changes run one after another so none is lost. */
function updateSaves(change: (list: SaveEntry[]) => SaveEntry[]): Promise<void> {
  const next = queue.then(async () => {
    const { saves } = await chrome.storage.local.get("saves");
    const list = Array.isArray(saves) ? (saves as SaveEntry[]) : [];
    await chrome.storage.local.set({ saves: change(list).slice(0, KEEP) });
  });
  queue = next.catch(() => undefined);
  return next;
}

export function addSave(entry: SaveEntry): Promise<void> {
  return updateSaves((list) => [entry, ...list.filter((e) => e.id !== entry.id)]);
}

export function changeSave(id: string, change: Partial<SaveEntry>): Promise<void> {
  return updateSaves((list) => list.map((e) => (e.id === id ? { ...e, ...change } : e)));
}

export async function recentSaves(): Promise<SaveEntry[]> {
  const { saves } = await chrome.storage.local.get("saves");
  return Array.isArray(saves) ? (saves as SaveEntry[]) : [];
}
