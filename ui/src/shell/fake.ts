// An in-memory backend for component tests and for a page opened without any
// backend. It answers the shell's own commands the way the headless shell
// does (dialogs from a queue, opener calls and restarts recorded), lets tests
// register the program's commands they need, routes events between the
// windows connected to it, and applies the same per-window permission table
// as the real backend. Values cross it as JSON, as they would cross a real
// transport.
import { shellCommands as sc } from "./commands";
import { mayEmit, mayInvoke } from "./permissions";
import { messageOf, type EventHandler, type Transport } from "./transport";

export type FakeHandler = (args: Record<string, unknown>, window: string | null) => unknown;

export interface FakeCall {
  window: string | null;
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeEvent {
  /** The emitting window, or null for the backend itself. */
  from: string | null;
  event: string;
  payload: unknown;
  /** The target window, or null for every window. */
  to: string | null;
}

export interface FakeUpdate {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

export interface FakeWindowState {
  visible: boolean;
  closed: boolean;
}

const dialogDefaults: Record<string, unknown> = {
  [sc.dialogAsk]: false,
  [sc.dialogConfirm]: false,
  [sc.dialogMessage]: null,
  [sc.dialogOpen]: null,
  [sc.dialogSave]: null,
};

function viaJson<T>(value: T): T {
  return value === undefined ? (null as T) : (JSON.parse(JSON.stringify(value)) as T);
}

export class FakeBackend {
  /** Program and shell command calls, in arrival order. */
  readonly calls: FakeCall[] = [];
  /** Events sent through the backend, in order. */
  readonly events: FakeEvent[] = [];
  /** Dialogs shown: the shell command and its arguments. */
  readonly dialogs: FakeCall[] = [];
  readonly openedUrls: string[] = [];
  readonly revealedPaths: string[] = [];
  readonly installedUpdates: string[] = [];
  readonly windows = new Map<string, FakeWindowState>();
  restarts = 0;
  version = "0.4.100";
  update: FakeUpdate | null = null;

  private readonly handlers = new Map<string, FakeHandler>();
  private readonly dialogAnswers: unknown[] = [];
  private readonly listeners = new Set<{ label: string | null; handler: EventHandler }>();

  constructor(handlers: Record<string, FakeHandler> = {}) {
    // Every window asks where the services are; the program always answers.
    // Unreachable ones here, with its own updater (above) standing in.
    this.handle("get_service_config", () => ({
      backendUrl: "http://127.0.0.1:9",
      signin: null,
      signinCallbackUrl: null,
      updates: true,
    }));
    for (const [cmd, handler] of Object.entries(handlers)) this.handle(cmd, handler);
  }

  /** Registers (or replaces) the body of a program command. */
  handle(cmd: string, handler: FakeHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Queues answers for the next dialogs, as the headless shell does. */
  answerDialogs(...answers: unknown[]): this {
    this.dialogAnswers.push(...answers);
    return this;
  }

  /** A transport for one window of this backend. */
  connect(label: string | null): Transport {
    if (label !== null && !this.windows.has(label)) {
      this.windows.set(label, { visible: true, closed: false });
    }
    const backend = this;
    return {
      kind: "fake",
      label,
      invoke: (cmd, args) => backend.invokeFrom(label, cmd, args),
      emit: (event, payload, to) => backend.emitFrom(label, event, payload, to),
      subscribe(handler) {
        const entry = { label, handler };
        backend.listeners.add(entry);
        return Promise.resolve(() => {
          backend.listeners.delete(entry);
        });
      },
      assetUrl: (path) => `/fake-asset/${encodeURIComponent(path)}`,
    };
  }

  /** An event sent by the backend itself (as the bridge's test control does). */
  emitFromBackend(event: string, payload: unknown = null, to: string | null = null): void {
    this.route({ from: null, event, payload: viaJson(payload), to });
  }

  async invokeFrom(window: string | null, cmd: string, args: Record<string, unknown>): Promise<unknown> {
    let copy: Record<string, unknown>;
    try {
      copy = viaJson(args);
    } catch (err) {
      throw `${cmd}: the arguments cannot be sent (${messageOf(err)})`;
    }
    this.calls.push({ window, cmd, args: copy });
    await Promise.resolve();
    if (!mayInvoke(window, cmd)) throw `${cmd} is not allowed in window ${window ?? "(unknown)"}`;
    const body = this.shellCommand(cmd) ?? this.handlers.get(cmd);
    if (!body) throw `command ${cmd} not found`;
    try {
      return viaJson(await body(copy, window));
    } catch (err) {
      throw messageOf(err);
    }
  }

  private async emitFrom(from: string | null, event: string, payload: unknown, to: string | null): Promise<void> {
    await Promise.resolve();
    if (!mayEmit(from, to)) throw `window ${from ?? "(unknown)"} may not emit events`;
    this.route({ from, event, payload: viaJson(payload), to });
  }

  private route(sent: FakeEvent): void {
    this.events.push(sent);
    for (const { label, handler } of [...this.listeners]) {
      if (sent.to === null || sent.to === label) {
        queueMicrotask(() => handler(sent.event, viaJson(sent.payload)));
      }
    }
  }

  private shellCommand(cmd: string): FakeHandler | undefined {
    if (Object.hasOwn(dialogDefaults, cmd)) {
      return (args, window) => {
        this.dialogs.push({ window, cmd, args });
        return this.dialogAnswers.length > 0 ? this.dialogAnswers.shift() : dialogDefaults[cmd];
      };
    }
    switch (cmd) {
      case sc.appVersion:
        return () => this.version;
      case sc.openerOpenUrl:
        return (args) => {
          this.openedUrls.push(String(args.url));
          return null;
        };
      case sc.openerRevealItem:
        return (args) => {
          this.revealedPaths.push(String(args.path));
          return null;
        };
      case sc.processRestart:
        return () => {
          this.restarts += 1;
          return null;
        };
      case sc.updaterCheck:
        return () => this.update;
      case sc.updaterDownloadAndInstall:
        return () => {
          if (this.update === null) throw "no update to install";
          this.installedUpdates.push(this.update.version);
          return null;
        };
      case sc.windowHide:
        return (_args, window) => {
          this.windowState(window).visible = false;
          return null;
        };
      case sc.windowClose:
        return (_args, window) => {
          const state = this.windowState(window);
          state.visible = false;
          state.closed = true;
          return null;
        };
      default:
        return undefined;
    }
  }

  private windowState(label: string | null): FakeWindowState {
    const state = label === null ? undefined : this.windows.get(label);
    if (!state) throw `window ${label ?? "(unknown)"} does not exist`;
    return state;
  }
}
