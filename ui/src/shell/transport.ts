// The one seam between the UI and whatever backend it runs against. Each
// transport carries calls, events and the window's own label; everything the
// rest of the UI needs is built on top of this in the facade (index.ts).

export type EventHandler = (name: string, payload: unknown) => void;

/**
 * Why a page lost the program: "secret" when a page the bridge served came
 * without the launch secret or the bridge refused the one it has (the program
 * was started again), "ended" when its connection to the program closed and
 * did not come back (the program is gone), "replaced" when another page of the
 * same window (another tab, or the desktop window and a tab) took the window:
 * a window has one live page, the one that writes what it shows; "unopened"
 * when the program has not opened the window the page is for (a tab opened
 * for the recording bar while nothing records, or kept after it closed).
 */
export type Severed = "secret" | "ended" | "replaced" | "unopened";

/**
 * The program's words for a page that another page of its window replaced:
 * the reason its socket closes with, and what its calls are refused with.
 */
export const replacedText = "replaced by another page";

/** Whether the page can still reach the program, and who wants to know when it cannot. */
export class Severance {
  private why: Severed | null = null;
  private readonly watchers = new Set<() => void>();

  get severed(): Severed | null {
    return this.why;
  }

  /** The first reason holds: a page cut off stays so. */
  sever(why: Severed): void {
    if (this.why !== null) return;
    this.why = why;
    for (const cb of [...this.watchers]) cb();
  }

  watch(cb: () => void): () => void {
    this.watchers.add(cb);
    return () => {
      this.watchers.delete(cb);
    };
  }
}

/**
 * A new id for this load of the page: it names the page to the program, which
 * keeps one live page per window.
 */
export function newPageId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface Transport {
  /** Which backend this is; used only for diagnostics and asset addresses. */
  readonly kind: "native" | "loopback" | "fake";
  /** The label of the window this page runs in, or null when it cannot be read. */
  readonly label: string | null;
  /** One command call. Resolves with the JSON result, rejects with the message text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Sends an event to every window (`to` null) or to one window. */
  emit(event: string, payload: unknown, to: string | null): Promise<void>;
  /** Receives every event addressed to this window; resolves once events flow. */
  subscribe(handler: EventHandler): Promise<() => void>;
  /** The address under which the page can load a local file. */
  assetUrl(path: string): string;
  /**
   * Present where files are chosen in the page itself (a browser tab, with no
   * file dialog of the program behind it): hands a chosen file to the program,
   * which keeps a copy; resolves with the copy's path.
   */
  upload?(file: Blob, name: string): Promise<string>;
  /**
   * Why the page cannot reach the program any more, or null while it can
   * (absent where it always can).
   */
  severed?(): Severed | null;
  /** Calls `cb` when the page becomes severed; returns the unwatch. */
  watchSevered?(cb: () => void): () => void;
}

/**
 * How `upload` rejects when the program answered and refused the file (a full
 * disk, too many files at once, a transfer that stalled): `reason` is the
 * program's own words for the page, empty when it gave none.
 */
export class UploadRefused {
  constructor(
    readonly status: number,
    readonly reason: string,
  ) {}
  toString(): string {
    return this.reason !== "" ? this.reason : `HTTP ${this.status}`;
  }
}

/** Rejections always carry a message text, whatever the transport. */
export function messageOf(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

/** The label a window was opened with: the `window` query parameter of its address. */
export function labelFromSearch(search: string): string | null {
  const label = new URLSearchParams(search).get("window");
  return label === null || label === "" ? null : label;
}
