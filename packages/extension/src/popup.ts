// The toolbar popup: the connection to the program, the page-picture button, the dashboard link
// and the recent saves (kept up to date while the popup is open).

import { checkConnection } from "./connection";
import { client, getPort, recentSaves, type SaveEntry } from "./storage";

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

function timeOf(ms: number): string {
  return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

const STATE_TEXT: Record<SaveEntry["state"], string> = { saving: "Saving…", saved: "Saved", failed: "Failed" };

export function renderSaves(list: SaveEntry[]): void {
  const ul = $("saves");
  ul.replaceChildren(
    ...list.map((entry) => {
      const li = document.createElement("li");
      li.dataset.state = entry.state;
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = entry.name;
      name.title = entry.name;
      const state = document.createElement("span");
      state.className = "state";
      state.textContent = STATE_TEXT[entry.state] ?? entry.state;
      const detail = document.createElement("span");
      detail.className = "detail";
      detail.textContent = entry.state === "failed" ? (entry.message ?? "") : timeOf(entry.at);
      if (entry.detail) detail.title = entry.detail;
      li.append(name, state, detail);
      return li;
    }),
  );
  $("no-saves").hidden = list.length > 0;
}

async function showConnection(): Promise<void> {
  const port = await getPort();
  const dashboard = $<HTMLAnchorElement>("dashboard");
  dashboard.href = `http://localhost:${port}/`;
  const connection = await checkConnection(await client());
  $("status").dataset.state = connection.state;
  $("status-text").textContent = connection.text;
  $("hint").hidden = connection.state === "ok";
  dashboard.setAttribute("aria-disabled", String(connection.state !== "ok"));
}

async function setUpPageButton(): Promise<void> {
  const button = $<HTMLButtonElement>("save-page");
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  button.disabled = !tab?.url || !/^https?:/.test(tab.url);
  button.addEventListener("click", async () => {
    button.disabled = true;
    await chrome.runtime.sendMessage({ type: "save-page", tabId: tab?.id });
    button.disabled = false;
    void showConnection();
  });
}

function openSettings(e: Event): void {
  e.preventDefault();
  void chrome.runtime.openOptionsPage();
}

$("settings").addEventListener("click", openSettings);
$("hint-settings").addEventListener("click", openSettings);
$("dashboard").addEventListener("click", (e) => {
  e.preventDefault();
  void chrome.tabs.create({ url: (e.currentTarget as HTMLAnchorElement).href });
  window.close();
});
chrome.storage.onChanged.addListener((changes, area) => {
  if (area === "local" && changes.saves) renderSaves((changes.saves.newValue as SaveEntry[]) ?? []);
});

void recentSaves().then(renderSaves);
void setUpPageButton();
void showConnection();
