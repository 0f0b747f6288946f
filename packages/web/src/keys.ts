// The page-wide keyboard shortcuts, while no text field has the focus. With the detail panel
// open: arrows step to the previous or next asset, Escape closes the panel, Delete asks to
// delete the asset on display. Without it: Ctrl/Cmd-A selects every asset shown, Escape clears
// the selection. Arrow keys inside the grid are the grid's own.

import { isTyping } from "./dom";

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

/** The selection the shortcuts act on. */
interface SelectionKeys {
  selectAll(): void;
  /** False when there was nothing to clear. */
  clearSelection(): boolean;
}

export function bindKeys(question: Question, detail: DetailKeys, selection: SelectionKeys): void {
  document.addEventListener("keydown", (e) => {
    if (question.open || e.altKey || isTyping(e.target)) return;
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
