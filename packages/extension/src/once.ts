// Keeps one action from running twice: a second click on the same thing while the first is
// still saving, or just after it saved, is ignored. A failed save can be tried again at once.

export class OnceGuard {
  /** Per key: when its save finished, or Infinity while it runs. */
  private readonly marks = new Map<string, number>();

  constructor(
    private readonly holdMs = 3000,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /** True when the action may start; it then counts as running until `end`. */
  begin(key: string): boolean {
    const t = this.now();
    for (const [k, at] of this.marks) if (at !== Infinity && t - at >= this.holdMs) this.marks.delete(k);
    if (this.marks.has(key)) return false;
    this.marks.set(key, Infinity);
    return true;
  }

  /** The action ended; a successful one keeps blocking repeats for a short while. */
  end(key: string, succeeded: boolean): void {
    if (succeeded) this.marks.set(key, this.now());
    else this.marks.delete(key);
  }
}
