// Many assets chosen at once: Ctrl/Cmd-click adds or drops one, Shift-click takes the range from
// the last card clicked, Ctrl/Cmd-A takes every asset shown. The selection holds ids, so it
// survives catalog reloads; ids no longer shown drop out when the list changes.

export class Selection {
  readonly #ids = new Set<string>();
  /** The index the next Shift-click counts from. */
  #anchor = -1;
  readonly #changed: () => void;

  constructor(changed: () => void) {
    this.#changed = changed;
  }

  get size(): number {
    return this.#ids.size;
  }

  has(id: string): boolean {
    return this.#ids.has(id);
  }

  /** The chosen ids, in the order of `shown`. */
  ids(shown: readonly { id: string }[]): string[] {
    return shown.filter((a) => this.#ids.has(a.id)).map((a) => a.id);
  }

  /** Where later Shift-clicks start from (a plain click or an opened card). */
  setAnchor(index: number): void {
    this.#anchor = index;
  }

  /** Ctrl/Cmd-click: adds the card or drops it. */
  toggle(id: string, index: number): void {
    if (this.#ids.has(id)) this.#ids.delete(id);
    else this.#ids.add(id);
    this.#anchor = index;
    this.#changed();
  }

  /** Shift-click: every card from the anchor to this one joins (the first card when none). */
  extend(shown: readonly { id: string }[], index: number): void {
    const from = this.#anchor < 0 ? index : this.#anchor;
    const [lo, hi] = from <= index ? [from, index] : [index, from];
    for (let i = lo; i <= hi && i < shown.length; i++) this.#ids.add(shown[i].id);
    if (this.#anchor < 0) this.#anchor = index;
    this.#changed();
  }

  selectAll(shown: readonly { id: string }[]): void {
    for (const a of shown) this.#ids.add(a.id);
    this.#changed();
  }

  clear(): void {
    if (this.#ids.size === 0) return;
    this.#ids.clear();
    this.#changed();
  }

  /** After the shown list changed: drops what is no longer there. True when anything dropped. */
  keepOnly(shown: readonly { id: string }[]): boolean {
    if (this.#ids.size === 0) return false;
    const present = new Set(shown.map((a) => a.id));
    let dropped = false;
    for (const id of this.#ids) {
      if (!present.has(id)) {
        this.#ids.delete(id);
        dropped = true;
      }
    }
    return dropped;
  }
}
