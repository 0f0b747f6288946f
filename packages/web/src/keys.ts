// The page-wide keyboard shortcuts, while no text field has the focus. With the detail panel
// open: arrows step to the previous or next asset, Escape closes the panel, Delete asks to
// delete the asset on display. Without it: Ctrl/Cmd-A selects every asset shown, Escape clears
// the selection. Anywhere: "/" goes to the search box, "?" lists the shortcuts. Arrow keys and
// Space inside the grid are the grid's own.

import { h, isTyping } from "./dom";

/** The modal question: while it is open, every shortcut keeps still. */
interface Question {
  readonly open: boolean;
}

/** The detail panel the shortcuts act on. */
interface DetailKeys {
  readonly open: boolean;
  move(delta: number): void;
  close(): void;
  askDelete(): void;
}

const MOVES: Record<string, number> = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };

/** The selection and the rest of the page the shortcuts act on. */
interface PageKeys {
  selectAll(): void;
  /** False when there was nothing to clear. */
  clearSelection(): boolean;
  focusSearch(): void;
}

export function bindKeys(question: Question, detail: DetailKeys, selection: PageKeys): void {
  const help = shortcutHelp();
  document.addEventListener("keydown", (e) => {
    if (question.open || help.open || e.altKey || isTyping(e.target)) return;
    if ((e.target as HTMLElement).closest?.("dialog")) return; // a dialog's keys are its own
    if (e.key === "/" && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      selection.focusSearch();
      return;
    }
    if (e.key === "?") {
      e.preventDefault();
      document.body.append(help);
      help.showModal();
      return;
    }
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a" && !detail.open) {
      e.preventDefault();
      selection.selectAll();
      return;
    }
    if (e.ctrlKey || e.metaKey) return;
    if (!detail.open) {
      if (e.key === "Escape" && selection.clearSelection()) e.preventDefault();
      return;
    }
    if (e.key in MOVES) {
      // Inside the grid the card's own arrow handling already moved the focus.
      if ((e.target as HTMLElement).closest?.(".grid-list")) return;
      e.preventDefault();
      detail.move(MOVES[e.key]);
    } else if (e.key === "Escape") {
      e.preventDefault();
      detail.close();
    } else if (e.key === "Delete") {
      e.preventDefault();
      detail.askDelete();
    }
  });
}

const SHORTCUTS: [string, string][] = [
  ["/", "Search"],
  ["Arrow keys", "Move between cards"],
  ["Enter", "Open the card's details"],
  ["Space", "Quick look (arrows step, Space or Escape closes)"],
  ["Ctrl/Cmd-click, Shift-click", "Select several, a range"],
  ["Ctrl/Cmd-A", "Select every asset shown"],
  ["Delete", "Delete the asset on display"],
  ["Escape", "Close, or clear the selection"],
  ["?", "This list"],
];

/** The list of shortcuts "?" shows. */
function shortcutHelp(): HTMLDialogElement {
  const dl = h("dl", { class: "meta" });
  for (const [key, what] of SHORTCUTS) dl.append(h("dt", {}, h("kbd", {}, key)), h("dd", {}, what));
  const dialog = h("dialog", { class: "confirm help", "aria-labelledby": "help-title" });
  // In the page only while open; the close event comes a task later, and "?" may have opened the
  // list again meanwhile.
  dialog.addEventListener("close", () => dialog.open || dialog.remove());
  const close = h("button", { class: "button", type: "button", onclick: () => dialog.close() }, "Close");
  dialog.append(h("h2", { id: "help-title", class: "detail-title" }, "Keyboard shortcuts"), dl, h("div", { class: "form-row" }, close));
  return dialog;
}
