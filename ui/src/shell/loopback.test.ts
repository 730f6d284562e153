// The loopback transport against a small in-test model of the bridge: a fetch
// that answers /ipc/<command> the way the bridge does, and a WebSocket whose
// server side the test plays.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LoopbackTransport, secretFromHash } from "./loopback";
import { UploadRefused } from "./transport";

const origin = "http://127.0.0.1:41234";
const secret = "ab".repeat(32);

interface Seen {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string;
}

/** The bridge's HTTP side: commands by name, checks like the real one. */
function bridgeFetch(commands: Record<string, (args: unknown, window: string) => unknown>, seen: Seen[]) {
  return async (url: string, init: RequestInit): Promise<Response> => {
    const headers = Object.fromEntries(Object.entries(init.headers as Record<string, string>).map(([k, v]) => [k.toLowerCase(), v]));
    seen.push({ url, method: String(init.method), headers, body: String(init.body) });
    const json = (status: number, value: unknown) =>
      new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
    if (headers["x-quellon-secret"] !== secret) return new Response("", { status: 403 });
    const name = decodeURIComponent(url.slice(`${origin}/ipc/`.length));
    const body = commands[name];
    if (!body) return json(404, `command ${name} not found`);
    try {
      return json(200, body(init.body === "" ? {} : JSON.parse(String(init.body)), headers["x-quellon-window"]));
    } catch (err) {
      return json(400, String(err));
    }
  };
}

/** A WebSocket whose far end is driven by the test. */
class ScriptedSocket {
  static all: ScriptedSocket[] = [];
  readyState = 0;
  sent: unknown[] = [];
  onopen: ((ev: Event) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  onclose: ((ev: CloseEvent) => unknown) | null = null;
  onerror: ((ev: Event) => unknown) | null = null;
  constructor(readonly url: string) {
    ScriptedSocket.all.push(this);
  }
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.serverClose(1000);
  }
  // the server's side
  accept() {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  push(message: unknown) {
    this.onmessage?.(new MessageEvent("message", { data: typeof message === "string" ? message : JSON.stringify(message) }));
  }
  serverClose(code: number, reason = "") {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code, reason } as CloseEvent);
  }
}

const lastSocket = () => ScriptedSocket.all[ScriptedSocket.all.length - 1];

function transport(seen: Seen[] = [], label: string | null = "main") {
  return new LoopbackTransport({
    origin,
    secret,
    label,
    fetch: bridgeFetch(
      {
        get_data_dir: () => "/tmp/q",
        load_settings: () => ({ audio_source: "system" }),
        echo: (args, window) => ({ args, window }),
        cleanup_old_audio: () => {
          throw "invalid args `olderThanDays` for command `cleanup_old_audio`";
        },
        "plugin:dialog|ask": () => true,
      },
      seen,
    ),
    WebSocket: ScriptedSocket,
    reconnectDelayMs: 10,
  });
}

beforeEach(() => {
  ScriptedSocket.all = [];
});
afterEach(() => {
  vi.useRealTimers();
});

describe("secretFromHash", () => {
  it.each([
    [`#secret=${secret}`, secret],
    [`secret=${secret}`, secret],
    ["#secret=", null],
    ["", null],
    ["#mini-recording", null],
  ])("%j -> %j", (hash, expected) => {
    expect(secretFromHash(hash)).toBe(expected);
  });
});

describe("calls", () => {
  it("POST /ipc/<command> with the secret, the window and the JSON argument object", async () => {
    const seen: Seen[] = [];
    const t = transport(seen);
    expect(await t.invoke("echo", { audioPath: "/tmp/会議.wav", numSpeakers: 2 })).toEqual({
      args: { audioPath: "/tmp/会議.wav", numSpeakers: 2 },
      window: "main",
    });
    expect(await t.invoke("get_data_dir", {})).toBe("/tmp/q");
    expect(seen.map((s) => [s.method, s.url, s.body])).toEqual([
      ["POST", `${origin}/ipc/echo`, '{"audioPath":"/tmp/会議.wav","numSpeakers":2}'],
      ["POST", `${origin}/ipc/get_data_dir`, "{}"],
    ]);
    expect(seen[0].headers).toMatchObject({
      "x-quellon-secret": secret,
      "x-quellon-window": "main",
      "content-type": "application/json",
    });
  });

  it("names the shell's own commands in one escaped path segment", async () => {
    const seen: Seen[] = [];
    expect(await transport(seen).invoke("plugin:dialog|ask", { message: "?" })).toBe(true);
    expect(seen[0].url).toBe(`${origin}/ipc/plugin%3Adialog%7Cask`);
  });

  it.each([
    ["a command failure (400)", "cleanup_old_audio", "invalid args `olderThanDays` for command `cleanup_old_audio`"],
    ["an unknown command (404)", "Load_settings", "command Load_settings not found"],
  ])("rejects with the message text for %s", async (_what, cmd, text) => {
    await expect(transport().invoke(cmd, {})).rejects.toBe(text);
  });

  it("rejects a refused call (403 without body) with its status", async () => {
    const t = new LoopbackTransport({ origin, secret: "wrong", label: "main", fetch: bridgeFetch({}, []), WebSocket: ScriptedSocket });
    await expect(t.invoke("get_data_dir", {})).rejects.toBe("HTTP 403");
  });

  it.each<[string, number, string, boolean]>([
    ["a secret the bridge does not know severs the page, once", 403, "missing or wrong secret", true],
    ["a window that is not open leaves it connected", 403, "unknown window", false],
    ["a failing command leaves it connected", 400, "missing or wrong secret", false],
  ])("%s", async (_what, status, text, severs) => {
    const refused = vi.fn();
    const told = vi.fn();
    const t = new LoopbackTransport({
      origin,
      secret,
      label: "main",
      fetch: async () => new Response(JSON.stringify(text), { status }),
      WebSocket: ScriptedSocket,
      onSecretRefused: refused,
    });
    t.watchSevered(told);
    await expect(t.invoke("load_meetings", {})).rejects.toBe(text);
    await expect(t.upload(new Blob(["x"]), "a.wav")).rejects.toEqual(new UploadRefused(status, text));
    expect([t.severed(), refused.mock.calls.length, told.mock.calls.length]).toEqual(severs ? ["secret", 1, 1] : [null, 0, 0]);
  });

  it("rejects with a message when the backend cannot be reached", async () => {
    const t = new LoopbackTransport({
      origin,
      secret,
      label: "main",
      fetch: () => Promise.reject(new TypeError("fetch failed")),
      WebSocket: ScriptedSocket,
    });
    await expect(t.invoke("get_data_dir", {})).rejects.toMatch(/get_data_dir.*fetch failed/);
  });

  it.each([
    ["arguments that cannot become JSON", { count: 1n }, () => new Response("null"), /arguments cannot be sent/],
    ["an answer that is not JSON", {}, () => new Response("<html>"), /answer is not JSON/],
  ])("rejects with a message text for %s", async (_what, args, answer, text) => {
    const t = new LoopbackTransport({ origin, secret, label: "main", fetch: async () => answer(), WebSocket: ScriptedSocket });
    const reason = await t.invoke("get_data_dir", args).catch((err: unknown) => err);
    expect(typeof reason).toBe("string");
    expect(reason).toMatch(text);
  });

  it("uploads a chosen file as the body of POST /upload, with the secret, the window and the name, and gives the kept path", async () => {
    let seen: { url: string; init: RequestInit } | null = null;
    const t = new LoopbackTransport({
      origin,
      secret,
      label: "main",
      fetch: async (url, init) => {
        seen = { url, init };
        return new Response(JSON.stringify({ path: "/d/output/upload_ab.wav" }), { status: 200 });
      },
      WebSocket: ScriptedSocket,
    });
    const file = new Blob(["RIFF"]);
    await expect(t.upload(file, "会議/../x.wav")).resolves.toBe("/d/output/upload_ab.wav");
    expect(seen!.url).toBe(`${origin}/upload`);
    expect(seen!.init.method).toBe("POST");
    expect(seen!.init.body).toBe(file);
    expect(seen!.init.headers).toEqual({
      "X-Quellon-Secret": secret,
      "X-Quellon-Window": "main",
      "X-Quellon-File-Name": encodeURIComponent("会議/../x.wav"),
    });
  });

  it.each([
    ["a refusal with its reason", new Response(JSON.stringify("ファイルが大きすぎます。"), { status: 413 }), 413, "ファイルが大きすぎます。", "ファイルが大きすぎます。"],
    ["a full disk", new Response(JSON.stringify("ディスクの空きが足りない"), { status: 507 }), 507, "ディスクの空きが足りない", "ディスクの空きが足りない"],
    ["a refusal without a body", new Response("", { status: 403 }), 403, "", "HTTP 403"],
    ["a refusal whose body is no reason", new Response("<html>", { status: 500 }), 500, "", "HTTP 500"],
  ])("rejects an upload the program refused with its status and reason: %s", async (_what, answer, status, reason, text) => {
    const t = new LoopbackTransport({ origin, secret, label: "main", fetch: async () => answer, WebSocket: ScriptedSocket });
    const refused = await t.upload(new Blob(["x"]), "a.wav").catch((err: unknown) => err);
    expect(refused).toBeInstanceOf(UploadRefused);
    expect(refused).toMatchObject({ status, reason });
    expect(String(refused)).toBe(text);
  });

  it.each([
    ["an answer without a path", () => new Response("{}", { status: 200 }), /names no file/],
    ["an answer that is not JSON", () => new Response("<html>", { status: 200 }), /not JSON/],
    ["a backend out of reach", () => Promise.reject(new TypeError("fetch failed")), /upload.*fetch failed/],
  ])("rejects an upload with a message text for %s", async (_what, answer, text) => {
    const t = new LoopbackTransport({ origin, secret, label: "main", fetch: async () => answer(), WebSocket: ScriptedSocket });
    const reason = await t.upload(new Blob(["x"]), "a.wav").catch((err: unknown) => err);
    expect(typeof reason).toBe("string");
    expect(reason).toMatch(text);
  });

  it("sends no window header when the label is unknown", async () => {
    const seen: Seen[] = [];
    await transport(seen, null).invoke("get_data_dir", {});
    expect(seen[0].headers).not.toHaveProperty("x-quellon-window");
  });
});

describe("events", () => {
  it("opens /events once, introduces itself first, and hands events to every subscriber", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = transport();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const subscribed = t.subscribe((name, payload) => a.push([name, payload]));
    const socket = lastSocket();
    expect(socket.url).toBe("ws://127.0.0.1:41234/events");
    socket.accept();
    await subscribed;
    await t.subscribe((name, payload) => b.push([name, payload]));
    expect(ScriptedSocket.all).toHaveLength(1);
    expect(socket.sent).toEqual([{ secret, window: "main" }]);

    socket.push({ event: "recording-state", payload: { recording: true } });
    socket.push({ event: "mini-stop-clicked" });
    socket.push("not json");
    socket.push({ payload: 1 });
    expect(a).toEqual([
      ["recording-state", { recording: true }],
      ["mini-stop-clicked", null],
    ]);
    expect(b).toEqual(a);
    expect(warn).toHaveBeenCalledWith("event message is not JSON");
  });

  it("emits a broadcast without a target and a directed event with one", async () => {
    const t = transport();
    const sent = t.emit("tray-action", "start_system", null);
    lastSocket().accept();
    await sent;
    await t.emit("mini-num-speakers-changed", 3, "main");
    await t.emit("mini-stop-clicked", undefined, null);
    expect(lastSocket().sent).toEqual([
      { secret, window: "main" },
      { emit: "tray-action", payload: "start_system" },
      { emit: "mini-num-speakers-changed", payload: 3, to: "main" },
      { emit: "mini-stop-clicked", payload: null },
    ]);
  });

  it("gives up for good when the bridge refuses the introduction (1008)", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = transport();
    const subscribed = t.subscribe(() => {});
    lastSocket().serverClose(1008, "bad secret");
    await expect(subscribed).rejects.toMatch(/refused/);
    await expect(t.emit("x", null, null)).rejects.toMatch(/refused/);
    expect(ScriptedSocket.all).toHaveLength(1);
    expect(warn).toHaveBeenCalled();
  });

  it("a refusal after the introduction also ends the connection for good", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = transport();
    const subscribed = t.subscribe(() => {});
    lastSocket().accept();
    await subscribed;
    lastSocket().serverClose(1008);
    await new Promise((r) => setTimeout(r, 30));
    expect(ScriptedSocket.all).toHaveLength(1);
  });

  it("reopens a dropped connection while someone listens, and introduces itself again", async () => {
    const t = transport();
    const got: string[] = [];
    const subscribed = t.subscribe((name) => got.push(name));
    lastSocket().accept();
    await subscribed;
    lastSocket().serverClose(1006);
    await vi.waitFor(() => expect(ScriptedSocket.all).toHaveLength(2));
    const second = lastSocket();
    second.accept();
    second.push({ event: "system-sleep", payload: null });
    expect(second.sent).toEqual([{ secret, window: "main" }]);
    expect(got).toEqual(["system-sleep"]);
  });

  /** The next socket the transport opens, once it has. */
  const nextSocket = async () => {
    const before = ScriptedSocket.all.length;
    await vi.waitFor(() => expect(ScriptedSocket.all.length).toBe(before + 1));
    return lastSocket();
  };
  // The port where the program was refuses the next attempts: each socket
  // closes without ever opening.
  const refuseReopens = async (count: number) => {
    for (let i = 0; i < count; i += 1) (await nextSocket()).serverClose(1006);
  };

  it("takes the program for ended when a dropped connection cannot be reopened, and stops trying", async () => {
    vi.useFakeTimers();
    const t = new LoopbackTransport({ origin, secret, label: "main", WebSocket: ScriptedSocket, reconnectDelayMs: 10, reopenAttempts: 3 });
    const told = vi.fn();
    t.watchSevered(told);
    const subscribed = t.subscribe(() => {});
    lastSocket().accept();
    await subscribed;
    lastSocket().serverClose(1006);
    await refuseReopens(2);
    expect(t.severed()).toBeNull();
    await refuseReopens(1);
    await vi.waitFor(() => expect(t.severed()).toBe("ended"));
    await vi.advanceTimersByTimeAsync(60_000);
    expect([ScriptedSocket.all.length, told.mock.calls.length]).toEqual([4, 1]);
    await expect(t.emit("x", null, null)).rejects.toMatch(/ended/);
  });

  it("carries on after a drop that reopens within the attempts, and counts afresh on the next drop", async () => {
    const t = new LoopbackTransport({ origin, secret, label: "main", WebSocket: ScriptedSocket, reconnectDelayMs: 10, reopenAttempts: 3 });
    const got: string[] = [];
    const subscribed = t.subscribe((name) => got.push(name));
    lastSocket().accept();
    await subscribed;
    for (const round of [1, 2]) {
      lastSocket().serverClose(1006);
      await refuseReopens(2);
      const reopened = await nextSocket();
      reopened.accept();
      reopened.push({ event: "recording-state", payload: round });
    }
    expect([t.severed(), got]).toEqual([null, ["recording-state", "recording-state"]]);
  });

  it("a page whose first connection never opened is not taken for ended", async () => {
    const t = new LoopbackTransport({ origin, secret, label: "main", WebSocket: ScriptedSocket, reconnectDelayMs: 10, reopenAttempts: 1 });
    const subscribed = t.subscribe(() => {});
    lastSocket().serverClose(1006);
    await expect(subscribed).rejects.toMatch(/closed/);
    expect(t.severed()).toBeNull();
  });

  it("stops delivering to an unsubscribed handler and stays closed after close()", async () => {
    const t = transport();
    const got: string[] = [];
    const subscribed = t.subscribe((name) => got.push(name));
    lastSocket().accept();
    const unsubscribe = await subscribed;
    unsubscribe();
    lastSocket().push({ event: "tray-action", payload: "stop" });
    t.close();
    await new Promise((r) => setTimeout(r, 30));
    expect(got).toEqual([]);
    expect(ScriptedSocket.all).toHaveLength(1);
  });

  it("builds asset addresses on its own origin", () => {
    expect(transport().assetUrl("/tmp/a b.wav")).toBe(`${origin}/asset/%2Ftmp%2Fa%20b.wav?k=${secret}`);
  });
});
