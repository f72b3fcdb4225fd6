// Saves that must land in the order the user made them: one call in flight at a time, and
// while it runs only the newest value waits (older waiting values are never sent).
export class LatestSaver<T> {
  private inFlight = false;
  private pending: { value: T } | null = null;
  private edits = 0;

  constructor(
    private readonly save: (value: T) => Promise<unknown>,
    private readonly onError: (e: unknown) => void,
  ) {}

  submit(value: T): void {
    this.edits++;
    if (this.inFlight) {
      this.pending = { value };
      return;
    }
    void this.run(value);
  }

  // A number that changes with every submitted value: a load started before an edit must not
  // replace what the user changed since.
  get generation(): number {
    return this.edits;
  }

  get busy(): boolean {
    return this.inFlight || this.pending !== null;
  }

  private async run(value: T): Promise<void> {
    this.inFlight = true;
    try {
      await this.save(value);
    } catch (e) {
      this.onError(e);
    } finally {
      this.inFlight = false;
      const next = this.pending;
      this.pending = null;
      if (next) void this.run(next.value);
    }
  }
}

// Runs `load` and hands its result to `apply` only if nothing was submitted to `saver` while it
// ran and no save is still on its way.
export async function loadUnlessEdited<T>(saver: { generation: number; busy: boolean }, load: () => Promise<T>, apply: (v: T) => void): Promise<void> {
  const before = saver.generation;
  const value = await load();
  if (saver.generation === before && !saver.busy) apply(value);
}
