// The loopback bridge's event socket in tests: a WebSocket whose far end the
// test plays, or that plays the bridge itself, taking the hello and answering
// each call from a table of commands.
import { expect, vi } from "vitest";

/** What a page sent: the hello and events as JSON, a call as its line with its argument read back. */
export type Sent = Record<string, unknown>;

function readSent(data: string): Sent {
  const lineEnd = data.indexOf("\n");
  if (lineEnd < 0) return JSON.parse(data) as Sent;
  const rest = data.slice(lineEnd + 1);
  return { ...(JSON.parse(data.slice(0, lineEnd)) as Sent), args: rest === "" ? undefined : JSON.parse(rest) };
}

export class ScriptedSocket {
  static all: ScriptedSocket[] = [];
  static last(): ScriptedSocket {
    return ScriptedSocket.all[ScriptedSocket.all.length - 1];
  }
  readyState = 0;
  sent: Sent[] = [];
  raw: string[] = [];
  onopen: ((ev: Event) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  onclose: ((ev: CloseEvent) => unknown) | null = null;
  onerror: ((ev: Event) => unknown) | null = null;
  constructor(readonly url: string) {
    ScriptedSocket.all.push(this);
  }
  send(data: string) {
    this.raw.push(data);
    this.sent.push(readSent(data));
  }
  close() {
    this.serverClose(1000);
  }
  // the server's side
  /** The socket opens (the page then says hello); the bridge has not answered the hello yet. */
  open() {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  /** The bridge takes the hello. */
  welcome() {
    this.push({ welcome: true });
  }
  /** The socket opens and the bridge takes the hello. */
  accept() {
    this.open();
    this.welcome();
  }
  push(message: unknown) {
    this.onmessage?.(new MessageEvent("message", { data: typeof message === "string" ? message : JSON.stringify(message) }));
  }
  reply(call: number, status: number, value: unknown) {
    this.push({ reply: call, status, value });
  }
  /** The calls sent on this socket, in order. */
  calls() {
    return this.sent.filter((m) => "call" in m) as { call: number; cmd: string; args?: unknown }[];
  }
  serverClose(code: number, reason = "") {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code, reason } as CloseEvent);
  }
}

export type BridgeCommand = (args: unknown, window: unknown) => unknown;

/**
 * A socket the bridge answers as the real one does: it takes the hello at
 * once with its welcome (or closes with 1008 and the reason `refuse` gives
 * for it, and reads nothing more) and
 * answers each call from `commands`: 200 with the result, 404 for an unknown
 * name, 400 with the text a command throws.
 */
export function answeringSocket(commands: Record<string, BridgeCommand>, refuse: (hello: Sent) => string | null = () => null) {
  return class extends ScriptedSocket {
    private window: unknown = undefined;
    private refused = false;
    constructor(url: string) {
      super(url);
      queueMicrotask(() => this.open());
    }
    send(data: string) {
      super.send(data);
      // What follows a refused hello is never read.
      if (this.refused) return;
      const message = this.sent[this.sent.length - 1];
      if (!("call" in message)) {
        if (!("secret" in message)) return;
        const refusal = refuse(message);
        this.refused = refusal !== null;
        // The close comes back over the network, after whatever the page
        // did on the open (its listeners' subscriptions resolve first).
        if (refusal !== null) return void setTimeout(() => this.serverClose(1008, refusal), 0);
        this.window = message.window;
        return void queueMicrotask(() => this.welcome());
      }
      const { call, cmd, args } = message as { call: number; cmd: string; args?: unknown };
      const body = commands[cmd];
      if (!body) return this.reply(call, 404, `command ${cmd} not found`);
      try {
        this.reply(call, 200, body(args ?? {}, this.window));
      } catch (err) {
        this.reply(call, 400, String(err));
      }
    }
  };
}

/** The next socket a transport opens, once it has. */
export async function nextSocket(): Promise<ScriptedSocket> {
  const before = ScriptedSocket.all.length;
  await vi.waitFor(() => expect(ScriptedSocket.all.length).toBe(before + 1));
  return ScriptedSocket.last();
}
