// The loopback bridge's transport, for a page served by the backend over
// http://127.0.0.1:PORT: one WebSocket at /events, whose first message carries
// the launch secret, the window label and this load's page id, carries the
// page's calls and the events both ways once the bridge has welcomed that
// hello. A call goes out with an id and its answer comes back with it, so
// however many calls wait on jobs or questions, none holds back the next: a
// browser opens only six connections to one address for all its tabs, and a
// call that kept one of them for as long as its job ran would soon leave
// none. Files for the import go as the body of POST /upload.
import {
  messageOf,
  newPageId,
  replacedText,
  Severance,
  UploadRefused,
  type EventHandler,
  type Severed,
  type Transport,
} from "./transport";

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
  /** false: the socket carries calls only and hears no events (a worker's). */
  events?: boolean;
  /**
   * The id of the page load this transport speaks for. Without one, the
   * transport is its page's own: it makes a new id and its first hello takes
   * the window (the program keeps one live page per window, and the newest
   * load is where the user works). With one (a worker's socket, handed its
   * page's id), it follows that page and never takes the window itself.
   */
  page?: string;
}

/**
 * Close code with which the bridge refuses a wrong secret or an unknown label;
 * the close's reason is the text a call gets for it.
 */
const policyViolation = 1008;

/**
 * Close code with which the bridge ends the socket of a page that another page
 * of its window replaced, or refuses one that asks to come back after that.
 */
const replacedCode = 4001;

/**
 * The bridge's refusal (403, or the reason of the socket's close) of a secret
 * it does not know; another refusal (a window that is not open) says nothing
 * about the secret.
 */
const wrongSecretText = "missing or wrong secret";

/** The bridge's refusal of a window the program has not opened (or has closed). */
const unknownWindowText = "unknown window";

/**
 * Whether a message is the bridge's welcome: its answer to a hello it took,
 * the socket's first message. A hello it refuses is answered with a close.
 */
function isWelcome(data: unknown): boolean {
  if (typeof data !== "string") return false;
  try {
    const message: unknown = JSON.parse(data);
    return typeof message === "object" && message !== null && (message as { welcome?: unknown }).welcome === true;
  } catch {
    return false;
  }
}

/** A call on its way: waiting for the socket, or sent on one and waiting for its answer. */
interface Call {
  cmd: string;
  message: string;
  sentOn: WebSocketLike | null;
  resolve(value: unknown): void;
  reject(reason: string): void;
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
  /** Attempts in a row whose socket closed before the bridge welcomed it. */
  private failedOpens = 0;
  private readonly handlers = new Set<EventHandler>();
  private readonly calls = new Map<number, Call>();
  private nextCall = 1;
  /** The socket being opened or open. */
  private socket: WebSocketLike | null = null;
  /** The socket once the bridge has welcomed its hello: calls go out on it. */
  private live: WebSocketLike | null = null;
  private everOpened = false;
  private opened: Promise<void> | null = null;
  /** Why the socket will not be opened again; null while it may be. */
  private refused: string | null = null;
  /** What a call gets once the bridge refused the introduction: its own words. */
  private callRefusal: string | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly severance = new Severance();
  private readonly onSecretRefused: (() => void) | undefined;
  private readonly events: boolean;
  private readonly page: string;
  /** The next hello takes the window: only the first of the page's own load. */
  private takes: boolean;

  constructor(options: LoopbackOptions) {
    this.origin = options.origin.replace(/\/+$/, "");
    this.secret = options.secret;
    this.label = options.label;
    this.fetchFn = options.fetch ?? ((input, init) => fetch(input, init));
    this.Socket = options.WebSocket ?? (WebSocket as unknown as WebSocketFactory);
    this.reconnectDelayMs = options.reconnectDelayMs ?? 1000;
    this.reopenAttempts = options.reopenAttempts ?? 5;
    this.onSecretRefused = options.onSecretRefused;
    this.events = options.events ?? true;
    this.page = options.page ?? newPageId();
    this.takes = options.page === undefined;
  }

  severed(): Severed | null {
    return this.severance.severed;
  }

  watchSevered(cb: () => void): () => void {
    return this.severance.watch(cb);
  }

  /**
   * A call made while the socket is being opened, or opened again after a
   * drop, waits for it and fails only when the page takes the program for
   * ended; a call whose socket drops before its answer came fails at once
   * (its job runs on in the program).
   */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    let body: string | undefined;
    try {
      body = JSON.stringify(args);
    } catch (err) {
      return Promise.reject(`${cmd}: the arguments cannot be sent (${messageOf(err)})`);
    }
    if (this.refused !== null) return Promise.reject(this.refusalOf(cmd));
    const id = this.nextCall++;
    // The line that names the call, then the argument as POST /ipc/ takes it.
    const message = `${JSON.stringify({ call: id, cmd })}\n${body ?? ""}`;
    return new Promise((resolve, reject) => {
      this.calls.set(id, { cmd, message, sentOn: null, resolve, reject });
      if (this.live !== null) this.send(this.live, id);
      // A failed attempt is retried from its close (afterFailedOpen).
      else if (this.opened === null && this.reconnectTimer === null) this.connect().catch(() => {});
    });
  }

  // The file goes as the body, read from the disk as it is sent; the name is
  // only a hint (the program keeps its extension at most).
  async upload(file: Blob, name: string): Promise<string> {
    if (this.severance.severed === "replaced") throw replacedText;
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
      this.rejection(response.status, rejectionText(response.status, text)); // a refused secret severs the page here too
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
      // A hello the bridge refused severs the page, whose views give way to
      // the line that says why: a listener of theirs has nothing to hear and
      // nothing to report, as when the refusal came after the socket opened.
      if (this.callRefusal !== null) return () => {};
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
  bridgeAddress(): { origin: string; secret: string; label: string | null; page: string } {
    return { origin: this.origin, secret: this.secret, label: this.label, page: this.page };
  }

  /** Closes the event socket for good (tests, page teardown). */
  close(): void {
    this.refused = "closed";
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.socket?.close();
    this.socket = null;
    this.live = null;
    this.opened = null;
    this.failCalls(() => true, (cmd) => this.refusalOf(cmd));
  }

  /**
   * A refusal's text; a refused secret, a page replaced, or a window that is
   * not open also severs the page.
   */
  private rejection(status: number, text: string): string {
    if (status === 403 && text === wrongSecretText && this.severance.severed === null) {
      this.onSecretRefused?.();
      this.severance.sever("secret");
    }
    if (status === 403 && text === replacedText) this.replaced();
    if (status === 403 && text === unknownWindowText) this.unopened();
    return text;
  }

  // The program has no such window open: nothing this page could do would
  // reach it, and the window's own view (the recording bar's stop button, the
  // prompt's start) would only look as if it worked. The socket is not opened
  // again; a new load of the page, once the window is open, starts afresh.
  private unopened(): void {
    if (this.refused === null) this.refused = unknownWindowText;
    if (this.callRefusal === null) this.callRefusal = unknownWindowText;
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.severance.sever("unopened");
  }

  // Another page of the window took it: for good, as a refused secret is.
  // Only a new load of the page (its button reloads it) takes the window
  // back; the socket is never opened again from here, so nothing this page
  // still had under way can overwrite what the other page does.
  private replaced(): void {
    if (this.refused === null) {
      this.refused = replacedText;
      this.callRefusal = replacedText;
    }
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    // Refused on its socket before the close came: the close is on its way.
    const socket = this.socket;
    this.socket = null;
    this.live = null;
    this.opened = null;
    socket?.close();
    this.severance.sever("replaced");
    this.failCalls(() => true, () => replacedText);
  }

  /** What a call made now gets, once the socket will not be opened again. */
  private refusalOf(cmd: string): string {
    return this.callRefusal ?? `${cmd}: the backend cannot be reached (${this.refused ?? "no connection"})`;
  }

  /** Whoever would miss the socket if it stayed closed: listeners, or calls waiting for it. */
  private wanted(): boolean {
    return this.handlers.size > 0 || this.calls.size > 0;
  }

  private send(socket: WebSocketLike, id: number): void {
    const call = this.calls.get(id);
    if (!call) return;
    call.sentOn = socket;
    socket.send(call.message);
    // A call is never sent twice: a long list need not wait here for its answer.
    call.message = "";
  }

  private failCalls(which: (call: Call) => boolean, why: (cmd: string) => string): void {
    for (const [id, call] of [...this.calls]) {
      if (!which(call)) continue;
      this.calls.delete(id);
      call.reject(why(call.cmd));
    }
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
        const hello: Record<string, unknown> = { secret: this.secret, window: this.label, page: this.page };
        if (this.takes) hello.take = true;
        if (!this.events) hello.events = false;
        socket.send(JSON.stringify(hello));
        // A reconnect after a drop comes back only while the page is still live.
        this.takes = false;
      };
      // Nothing goes out behind the hello until the bridge has taken it: a
      // page whose window is not open (or whose secret is no longer taken)
      // is refused with a close, and sends no call at all.
      const welcomed = () => {
        if (this.socket !== socket) return;
        this.live = socket;
        this.everOpened = true;
        this.failedOpens = 0;
        settled = true;
        // The calls that waited for the socket go out now, in the order they were made.
        for (const [id, call] of this.calls) if (call.sentOn === null) this.send(socket, id);
        resolve();
      };
      socket.onmessage = (ev) => {
        if (!settled && isWelcome(ev.data)) return welcomed();
        this.deliver(ev.data);
      };
      socket.onerror = () => {
        // The close that follows decides what happens next.
      };
      socket.onclose = (ev) => {
        if (this.socket === socket) {
          this.socket = null;
          this.live = null;
          this.opened = null;
        }
        if (ev.code === policyViolation) this.refuse(ev.reason);
        if (ev.code === replacedCode) this.replaced();
        // The answers of the calls sent on it are lost; their jobs run on.
        this.failCalls(
          (call) => call.sentOn === socket,
          (cmd) => `${cmd}: the backend cannot be reached (the connection closed (${ev.code}))`,
        );
        if (!settled) {
          settled = true;
          this.failedOpens += 1;
          reject(this.refused ?? `the event connection closed (${ev.code})`);
          // A first connection that never got through is tried again only
          // for the calls that wait for it.
          if (this.everOpened || this.calls.size > 0) this.afterFailedOpen();
          return;
        }
        if (this.refused === null && this.wanted()) this.scheduleReconnect();
      };
    });
  }

  // The bridge refused the introduction: for good, with its reason, which is
  // what a call would have been refused with.
  private refuse(reason: string): void {
    this.refused = `the event connection was refused: ${reason || "policy violation"}`;
    console.warn(this.refused);
    this.callRefusal = this.rejection(403, reason || "HTTP 403");
    this.failCalls(() => true, () => this.callRefusal!);
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (this.refused !== null || this.opened !== null) return;
      this.connect().catch(() => {});
    }, this.reconnectDelayMs);
  }

  // An attempt to open the socket failed while someone wants it: try again,
  // until the attempts in a row are used up. A socket that was open before
  // means the program has ended; one that never opened fails the waiting
  // calls (a page that never got through is not taken for ended).
  private afterFailedOpen(): void {
    if (this.refused !== null || !this.wanted()) return;
    if (this.failedOpens < this.reopenAttempts) return this.scheduleReconnect();
    if (this.everOpened) return this.programEnded();
    this.failCalls(() => true, (cmd) => `${cmd}: the backend cannot be reached (the event connection did not open)`);
  }

  // Nothing answers where the program was: the page stops trying and says so
  // (its views, and with them their timers, give way to that one line).
  private programEnded(): void {
    this.refused = "the program has ended";
    this.severance.sever("ended");
    this.failCalls(() => true, (cmd) => this.refusalOf(cmd));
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
    if ("reply" in message) return this.answer(message as { reply?: unknown; status?: unknown; value?: unknown });
    const { event, payload } = message as { event?: unknown; payload?: unknown };
    if (typeof event !== "string") return;
    for (const handler of [...this.handlers]) handler(event, payload ?? null);
  }

  // One answer per call: a repeated or stray answer is ignored.
  private answer({ reply, status, value }: { reply?: unknown; status?: unknown; value?: unknown }): void {
    const call = typeof reply === "number" ? this.calls.get(reply) : undefined;
    if (!call) return;
    this.calls.delete(reply as number);
    if (status === 200) return call.resolve(value ?? null);
    const code = typeof status === "number" ? status : 0;
    call.reject(this.rejection(code, typeof value === "string" && value !== "" ? value : `HTTP ${code}`));
  }
}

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
