// The queue of server meeting deletions kept in pending_deletes.json, so a
// deletion made while offline or refused still reaches the server later,
// also across restarts. Every read and write of the file runs in one chain.

export type InvokeFn = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface PendingDeleteDeps {
  invoke: InvokeFn;
  deleteSyncMeeting(id: string): Promise<boolean>;
  now(): number;
}

const MINUTE = 60_000;

/** Earliest next timer flush after 1, 2, 3 and 4+ consecutive failing flushes. */
export function pendingDeleteBackoffMs(failures: number): number {
  if (failures <= 0) return 0;
  const minutes = [1, 5, 15][failures - 1] ?? 60;
  return minutes * MINUTE;
}

export const PENDING_DELETE_FLUSH_PERIOD_MS = 60_000;

function parseList(text: unknown): unknown[] {
  if (typeof text !== "string") return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

export interface PendingDeleteQueue {
  /** Adds the id (once) and flushes. */
  queue(id: string): Promise<void>;
  /** Sends what is queued; a timer flush waits for its back-off time. */
  flush(fromTimer?: boolean): Promise<void>;
  /** Consecutive failing flushes (for tests and diagnostics). */
  failures(): number;
}

export function createPendingDeleteQueue(deps: PendingDeleteDeps): PendingDeleteQueue {
  let chain: Promise<unknown> = Promise.resolve();
  const serial = <T>(step: () => Promise<T>): Promise<T> => {
    const next = chain.then(step, step);
    chain = next.catch(() => undefined);
    return next;
  };
  const load = async () => parseList(await deps.invoke<string>("load_pending_deletes"));
  const save = (list: unknown[]) => deps.invoke<void>("save_pending_deletes", { content: JSON.stringify(list) });

  let failing = 0;
  let nextTimerAt = 0;
  let running: Promise<void> | null = null;
  let again = false;

  async function flushOnce(): Promise<void> {
    const list = await serial(load);
    const valid = (e: unknown): e is string => typeof e === "string" && e !== "";
    const sent = new Set<string>();
    let droppedInvalid = false;
    let failed = false;
    for (const entry of list) {
      if (!valid(entry)) {
        droppedInvalid = true;
        continue;
      }
      if (await deps.deleteSyncMeeting(entry)) sent.add(entry);
      else failed = true;
    }
    if (sent.size > 0 || droppedInvalid) {
      // A fresh load keeps ids queued while this flush was sending.
      await serial(async () => save((await load()).filter((e) => valid(e) && !sent.has(e))));
    }
    if (failed) {
      failing += 1;
      nextTimerAt = deps.now() + pendingDeleteBackoffMs(failing);
    } else {
      failing = 0;
      nextTimerAt = 0;
    }
  }

  async function flush(fromTimer = false): Promise<void> {
    if (fromTimer && deps.now() < nextTimerAt) return;
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await flushOnce().catch(() => undefined);
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  }

  return {
    async queue(id) {
      await serial(async () => {
        const list = await load();
        if (!list.includes(id)) {
          list.push(id);
          await save(list);
        }
      });
      await flush();
    },
    flush,
    failures: () => failing,
  };
}
