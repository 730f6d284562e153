// The loopback bridge's transport, for a page served by the backend over
// http://127.0.0.1:PORT: calls are POST /ipc/<command> carrying the launch
// secret and the window label in headers; events travel over one WebSocket at
// /events whose first message carries the same two values.
import { messageOf, UploadRefused, type EventHandler, type Severed, type Transport } from "./transport";

type FetchLike = (input: string, init: RequestInit) => Promise<Response>;
type WebSocketLike = {
  send(data: string): void;
  close(): void;
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onclose: ((ev: CloseEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
};
type WebSocketFactory = new (url: string) => WebSocketLike;

export interface LoopbackOptions {
  /** e.g. "http://127.0.0.1:41234" */
  origin: string;
  secret: string;
  label: string | null;
  fetch?: FetchLike;
  WebSocket?: WebSocketFactory;
  /** Delay before the event socket is opened again after it dropped. */
  reconnectDelayMs?: number;
  /**
   * How many attempts in a row to open a dropped event socket again may fail
   * (the program's port refuses them) before the page takes the program for
   * ended. An attempt still under way is not a failure: a busy program is
   * waited for.
   */
  reopenAttempts?: number;
  /** Told once when the bridge refuses the secret (the page's kept copy is then useless). */
  onSecretRefused?: () => void;
}

/** Close code with which the bridge refuses a wrong secret or an unknown label. */
const policyViolation = 1008;

/**
 * The bridge's answer (403) to a call whose secret it does not know; a 403
 * with another text (a window that is not open) says nothing about the secret.
 */
const wrongSecretText = "missing or wrong secret";

/** Whether the page can still reach the program, and who wants to know when it cannot. */
class Severance {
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
 * Reads the launch secret from an address fragment "#secret=…". The page must
 * then remove the fragment from its address (see stripFragment).
 */
export function secretFromHash(hash: string): string | null {
  const fragment = hash.startsWith("#") ? hash.slice(1) : hash;
  const secret = new URLSearchParams(fragment).get("secret");
  return secret === null || secret === "" ? null : secret;
}

export class LoopbackTransport implements Transport {
  readonly kind = "loopback" as const;
  readonly label: string | null;
  private readonly origin: string;
  private readonly secret: string;
  private readonly fetchFn: FetchLike;
  private readonly Socket: WebSocketFactory;
  private readonly reconnectDelayMs: number;
  private readonly reopenAttempts: number;
  /** Attempts in a row whose socket closed without ever opening. */
  private failedOpens = 0;
  private readonly handlers = new Set<EventHandler>();
  private socket: WebSocketLike | null = null;
  private opened: Promise<void> | null = null;
  private refused: string | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly severance = new Severance();
  private readonly onSecretRefused: (() => void) | undefined;

  constructor(options: LoopbackOptions) {
    this.origin = options.origin.replace(/\/+$/, "");
    this.secret = options.secret;
    this.label = options.label;
    this.fetchFn = options.fetch ?? ((input, init) => fetch(input, init));
    this.Socket = options.WebSocket ?? (WebSocket as unknown as WebSocketFactory);
    this.reconnectDelayMs = options.reconnectDelayMs ?? 1000;
    this.reopenAttempts = options.reopenAttempts ?? 5;
    this.onSecretRefused = options.onSecretRefused;
  }

  severed(): Severed | null {
    return this.severance.severed;
  }

  watchSevered(cb: () => void): () => void {
    return this.severance.watch(cb);
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const headers: Record<string, string> = {
      "Content-Type": "application/json",
      "X-Quellon-Secret": this.secret,
    };
    if (this.label !== null) headers["X-Quellon-Window"] = this.label;
    let body: string;
    try {
      body = JSON.stringify(args);
    } catch (err) {
      throw `${cmd}: the arguments cannot be sent (${messageOf(err)})`;
    }
    let response: Response;
    let text: string;
    try {
      response = await this.fetchFn(`${this.origin}/ipc/${encodeURIComponent(cmd)}`, {
        method: "POST",
        headers,
        body,
        cache: "no-store",
      });
      text = await response.text();
    } catch (err) {
      throw `${cmd}: the backend cannot be reached (${messageOf(err)})`;
    }
    if (!response.ok) throw this.rejection(response.status, text);
    if (text === "") return null;
    try {
      return JSON.parse(text);
    } catch {
      throw `${cmd}: the answer is not JSON`;
    }
  }

  // The file goes as the body, read from the disk as it is sent; the name is
  // only a hint (the program keeps its extension at most).
  async upload(file: Blob, name: string): Promise<string> {
    const headers: Record<string, string> = {
      "X-Quellon-Secret": this.secret,
      "X-Quellon-File-Name": encodeURIComponent(name),
    };
    if (this.label !== null) headers["X-Quellon-Window"] = this.label;
    let response: Response;
    let text: string;
    try {
      response = await this.fetchFn(`${this.origin}/upload`, { method: "POST", headers, body: file, cache: "no-store" });
      text = await response.text();
    } catch (err) {
      throw `upload: the backend cannot be reached (${messageOf(err)})`;
    }
    if (!response.ok) {
      this.rejection(response.status, text); // a refused secret severs the page here too
      throw new UploadRefused(response.status, statedReason(text));
    }
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      throw "upload: the answer is not JSON";
    }
    const path = (value as { path?: unknown } | null)?.path;
    if (typeof path !== "string" || path === "") throw "upload: the answer names no file";
    return path;
  }

  async emit(event: string, payload: unknown, to: string | null): Promise<void> {
    const socket = await this.connect();
    const message: Record<string, unknown> = { emit: event, payload: payload ?? null };
    if (to !== null) message.to = to;
    socket.send(JSON.stringify(message));
  }

  async subscribe(handler: EventHandler): Promise<() => void> {
    this.handlers.add(handler);
    try {
      await this.connect();
    } catch (err) {
      this.handlers.delete(handler);
      throw err;
    }
    return () => {
      this.handlers.delete(handler);
    };
  }

  // Media and pictures load without our headers: the secret rides along as
  // the query's "k" (same origin, so it is never sent elsewhere).
  assetUrl(path: string): string {
    return `${this.origin}/asset/${encodeURIComponent(path)}?k=${encodeURIComponent(this.secret)}`;
  }

  /**
   * Where a worker of this page calls the bridge itself: handed over in a
   * message (never in an address, which would end up in logs and history).
   */
  bridgeAddress(): { origin: string; secret: string; label: string | null } {
    return { origin: this.origin, secret: this.secret, label: this.label };
  }

  /** Closes the event socket for good (tests, page teardown). */
  close(): void {
    this.refused = "closed";
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.socket?.close();
    this.socket = null;
    this.opened = null;
  }

  /** A refusal's text; a refused secret also severs the page. */
  private rejection(status: number, body: string): string {
    const text = rejectionText(status, body);
    if (status === 403 && text === wrongSecretText && this.severance.severed === null) {
      this.onSecretRefused?.();
      this.severance.sever("secret");
    }
    return text;
  }

  private connect(): Promise<WebSocketLike> {
    if (this.refused !== null) return Promise.reject(this.refused);
    if (this.opened === null) this.opened = this.open();
    return this.opened.then(() => {
      if (this.socket === null) throw "the event connection is closed";
      return this.socket;
    });
  }

  private open(): Promise<void> {
    const url = `${this.origin.replace(/^http/, "ws")}/events`;
    return new Promise<void>((resolve, reject) => {
      const socket = new this.Socket(url);
      this.socket = socket;
      let settled = false;
      socket.onopen = () => {
        socket.send(JSON.stringify({ secret: this.secret, window: this.label }));
        this.failedOpens = 0;
        settled = true;
        resolve();
      };
      socket.onmessage = (ev) => this.deliver(ev.data);
      socket.onerror = () => {
        // The close that follows decides what happens next.
      };
      socket.onclose = (ev) => {
        if (this.socket === socket) {
          this.socket = null;
          this.opened = null;
        }
        if (ev.code === policyViolation) {
          this.refused = `the event connection was refused: ${ev.reason || "policy violation"}`;
          console.warn(this.refused);
        }
        if (!settled) {
          settled = true;
          this.failedOpens += 1;
          reject(this.refused ?? `the event connection closed (${ev.code})`);
          return;
        }
        if (this.refused === null && this.handlers.size > 0) this.scheduleReconnect();
      };
    });
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (this.refused !== null || this.opened !== null) return;
      this.connect().catch(() => {
        if (this.refused !== null || this.handlers.size === 0) return;
        if (this.failedOpens >= this.reopenAttempts) this.programEnded();
        else this.scheduleReconnect();
      });
    }, this.reconnectDelayMs);
  }

  // Nothing answers where the program was: the page stops trying and says so
  // (its views, and with them their timers, give way to that one line).
  private programEnded(): void {
    this.refused = "the program has ended";
    this.severance.sever("ended");
  }

  private deliver(data: unknown): void {
    if (typeof data !== "string") return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      console.warn("event message is not JSON");
      return;
    }
    if (typeof message !== "object" || message === null) return;
    const { event, payload } = message as { event?: unknown; payload?: unknown };
    if (typeof event !== "string") return;
    for (const handler of [...this.handlers]) handler(event, payload ?? null);
  }
}

/** The program's reason in a refusal's body (a JSON string), or "" when it gave none. */
function statedReason(body: string): string {
  try {
    const value: unknown = JSON.parse(body);
    return typeof value === "string" ? value : "";
  } catch {
    return "";
  }
}

function rejectionText(status: number, body: string): string {
  try {
    const value: unknown = JSON.parse(body);
    if (typeof value === "string") return value;
  } catch {
    // not JSON: fall through
  }
  return body !== "" ? body : `HTTP ${status}`;
}

/**
 * A page the bridge served that holds no launch secret (its address came
 * without one and the tab kept none): it cannot reach the program, so it
 * answers every call with that instead of pretending to be an empty one.
 */
export class SecretlessTransport implements Transport {
  readonly kind = "loopback" as const;
  private static readonly why = "this page holds no launch secret: open Quellon's address again";

  constructor(readonly label: string | null) {}

  severed(): Severed {
    return "secret";
  }

  watchSevered(): () => void {
    return () => {};
  }

  invoke(cmd: string): Promise<unknown> {
    return Promise.reject(`${cmd}: ${SecretlessTransport.why}`);
  }

  emit(event: string): Promise<void> {
    return Promise.reject(`${event}: ${SecretlessTransport.why}`);
  }

  subscribe(): Promise<() => void> {
    return Promise.reject(SecretlessTransport.why);
  }

  assetUrl(): string {
    return "about:blank";
  }
}
