// The native window's transport: the page posts each call to the webview's
// script-message handler "ipc"; the backend answers by calling
// window.__quellon_reply(id, ok, value) and delivers events by calling
// window.__quellon_event(name, payload). Each load of the view is a page of
// its own, which takes the window; a browser tab that takes the window later
// replaces it, and the backend says so by calling window.__quellon_replaced().
import { shellCommands } from "./commands";
import { replacedText, Severance, type EventHandler, type Severed, type Transport } from "./transport";

export interface IpcMessageHandler {
  postMessage(message: { id: number; cmd: string; args: Record<string, unknown> }): void;
}

export interface NativeHost {
  webkit?: { messageHandlers?: { ipc?: IpcMessageHandler } };
  __quellon_reply?: (id: number, ok: boolean, value: unknown) => void;
  __quellon_event?: (name: string, payload: unknown) => void;
  __quellon_replaced?: () => void;
}

export function hasNativeHandler(host: NativeHost): boolean {
  return host.webkit?.messageHandlers?.ipc !== undefined;
}

/** Custom scheme through which the native window serves local files. */
export const assetScheme = "quellon-asset";

export class NativeTransport implements Transport {
  readonly kind = "native" as const;
  private nextId = 1;
  private readonly pending = new Map<number, { resolve(v: unknown): void; reject(r: unknown): void }>();
  private readonly handlers = new Set<EventHandler>();
  private readonly ipc: IpcMessageHandler;
  private readonly severance = new Severance();

  constructor(
    host: NativeHost,
    readonly label: string | null,
  ) {
    const ipc = host.webkit?.messageHandlers?.ipc;
    if (!ipc) throw new Error("the native message handler is missing");
    this.ipc = ipc;
    host.__quellon_reply = (id, ok, value) => this.reply(id, ok, value);
    host.__quellon_event = (name, payload) => {
      if (this.severance.severed !== null) return;
      for (const handler of [...this.handlers]) handler(name, payload);
    };
    host.__quellon_replaced = () => this.replaced();
  }

  severed(): Severed | null {
    return this.severance.severed;
  }

  watchSevered(cb: () => void): () => void {
    return this.severance.watch(cb);
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    // Another page took the window: nothing of this one goes out any more.
    if (this.severance.severed !== null) return Promise.reject(replacedText);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.ipc.postMessage({ id, cmd, args });
      } catch (err) {
        this.pending.delete(id);
        reject(err instanceof Error ? err.message : String(err));
      }
    });
  }

  async emit(event: string, payload: unknown, to: string | null): Promise<void> {
    if (to === null) await this.invoke(shellCommands.eventEmit, { event, payload });
    else await this.invoke(shellCommands.eventEmitTo, { target: to, event, payload });
  }

  subscribe(handler: EventHandler): Promise<() => void> {
    this.handlers.add(handler);
    return Promise.resolve(() => {
      this.handlers.delete(handler);
    });
  }

  assetUrl(path: string): string {
    return `${assetScheme}://localhost/${encodeURIComponent(path)}`;
  }

  private reply(id: number, ok: boolean, value: unknown): void {
    const call = this.pending.get(id);
    if (!call) return; // one answer per call: a repeated or stray answer is ignored
    this.pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
    if (!ok && value === replacedText) this.replaced();
  }

  // The calls still waiting fail here (an answer that comes later finds none
  // waiting), and the page shows why; a new load of the view takes the
  // window back.
  private replaced(): void {
    this.severance.sever("replaced");
    for (const [id, call] of [...this.pending]) {
      this.pending.delete(id);
      call.reject(replacedText);
    }
  }
}
