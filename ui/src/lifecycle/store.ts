// The authoritative lists of the main window (meetings, folders) and the
// saves that write them. A list changes only through `update`; an update made
// while another runs (an updater that updates again) is queued and applied
// after it, in order, and the views get one publish at the end.

export type Updater<T> = T[] | ((current: T[]) => T[]);

export class ListStore<T> {
  private current: T[];
  private running = false;
  private readonly queued: Updater<T>[] = [];
  private readonly listeners = new Set<(list: T[]) => void>();

  constructor(initial: T[] = []) {
    this.current = initial;
  }

  get list(): T[] {
    return this.current;
  }

  subscribe(listener: (list: T[]) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  update(updater: Updater<T>): T[] {
    if (this.running) {
      this.queued.push(updater);
      return this.current;
    }
    this.running = true;
    try {
      this.current = apply(updater, this.current);
      while (this.queued.length > 0) this.current = apply(this.queued.shift()!, this.current);
    } finally {
      this.running = false;
      this.queued.length = 0;
    }
    const published = this.current;
    for (const l of this.listeners) l(published);
    return published;
  }
}

function apply<T>(updater: Updater<T>, list: T[]): T[] {
  return typeof updater === "function" ? updater(list) : updater;
}

/**
 * At most one write per key in flight; contents given meanwhile replace each
 * other and the latest is written when the running write ends, so an older
 * content is never written after a newer one. Failures are logged and the
 * next write carries the whole content again.
 */
export class CoalescingSaver<C> {
  private readonly inFlight = new Map<string, Promise<void>>();
  private readonly waiting = new Map<string, C>();

  constructor(private readonly write: (key: string, content: C) => Promise<unknown>, private readonly label = "save") {}

  save(key: string, content: C): Promise<void> {
    if (this.inFlight.has(key)) {
      this.waiting.set(key, content);
      return this.inFlight.get(key)!;
    }
    const run = (async () => {
      let next: C | undefined = content;
      while (next !== undefined) {
        try {
          await this.write(key, next);
        } catch (err) {
          console.error(`${this.label} failed:`, err);
        }
        next = this.waiting.get(key);
        this.waiting.delete(key);
      }
      // Same turn as the last look at `waiting`: a save after this starts anew.
      this.inFlight.delete(key);
    })();
    this.inFlight.set(key, run);
    return run;
  }

  /** Resolves when nothing of this key is written or waiting. */
  idle(key: string): Promise<void> {
    return this.inFlight.get(key) ?? Promise.resolve();
  }
}
