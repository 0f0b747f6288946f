// The extension's background: the context menu entries, the messages from the popup, and the
// saves they start.

import { save, type SaveAction, type SaveOutcome } from "./saver";

const WEB = ["http://*/*", "https://*/*"];

const MENUS: chrome.contextMenus.CreateProperties[] = [
  { id: "save-image", title: "Save image to Tavrin", contexts: ["image"], documentUrlPatterns: WEB },
  { id: "save-video", title: "Save video to Tavrin", contexts: ["video"], documentUrlPatterns: WEB },
  { id: "save-link", title: "Save linked file to Tavrin", contexts: ["link"], documentUrlPatterns: WEB, targetUrlPatterns: WEB },
  { id: "save-page", title: "Save picture of this page", contexts: ["page", "action"] },
];

function createMenus(): void {
  chrome.contextMenus.removeAll(() => {
    for (const menu of MENUS) chrome.contextMenus.create(menu, () => void chrome.runtime.lastError);
  });
}

/** The save a menu click asks for; undefined for a click this extension does not handle. */
export function actionForMenu(info: chrome.contextMenus.OnClickData, tab: chrome.tabs.Tab | undefined): SaveAction | undefined {
  if (!tab) return undefined;
  switch (info.menuItemId) {
    case "save-image":
      return info.srcUrl ? { kind: "image", tab, frameId: info.frameId, srcUrl: info.srcUrl } : undefined;
    case "save-video":
      return { kind: "video", tab, frameId: info.frameId, srcUrl: info.srcUrl ?? "" };
    case "save-link":
      return info.linkUrl ? { kind: "link", tab, linkUrl: info.linkUrl } : undefined;
    case "save-page":
      return { kind: "page", tab };
  }
  return undefined;
}

/** What a menu click does: the same function the browser's click calls. */
export async function onMenuClick(info: chrome.contextMenus.OnClickData, tab?: chrome.tabs.Tab): Promise<SaveOutcome | undefined> {
  const action = actionForMenu(info, tab);
  return action ? save(action) : undefined;
}

/** The popup's button: a picture of the given tab, or of the active tab of the last window. */
export async function savePageOfTab(tabId?: number): Promise<SaveOutcome | undefined> {
  const tab = tabId !== undefined ? await chrome.tabs.get(tabId) : (await chrome.tabs.query({ active: true, lastFocusedWindow: true }))[0];
  return tab ? save({ kind: "page", tab }) : undefined;
}

chrome.runtime.onInstalled.addListener(createMenus);
chrome.contextMenus.onClicked.addListener((info, tab) => void onMenuClick(info, tab));
chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (sender.id !== chrome.runtime.id || message?.type !== "save-page") return false;
  savePageOfTab(typeof message.tabId === "number" ? message.tabId : undefined).then(reply, () => reply(undefined));
  return true;
});

// The worker's entry points, reachable from the extension's own pages and from a debugger.
Object.assign(globalThis, { tavrin: { onMenuClick, savePageOfTab } });
