// The loopback transport against a small in-test model of the bridge: a
// WebSocket whose server side the test plays (or that answers calls the way
// the bridge does), and a fetch for the uploads.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answeringSocket, nextSocket, ScriptedSocket } from "./testSocket";
import { LoopbackTransport, secretFromHash } from "./loopback";
import { replacedText, UploadRefused } from "./transport";
import { expectSameText } from "../assert/sameText";

const origin = "http://127.0.0.1:41234";
const secret = "ab".repeat(32);

const lastSocket = () => ScriptedSocket.last();
// The port where the program was refuses the next attempts: each socket
// closes without ever opening.
const refuseReopens = async (count: number) => {
  for (let i = 0; i < count; i += 1) (await nextSocket()).serverClose(1006);
};

/** The socket's calls, once `count` of them were sent. */
const sentCalls = async (socket: ScriptedSocket, count: number) => {
  await vi.waitFor(() => expect(socket.calls()).toHaveLength(count));
  return socket.calls();
};

const commands = {
  get_data_dir: () => "/tmp/q",
  echo: (args: unknown, window: unknown) => ({ args, window }),
  cleanup_old_audio: () => {
    throw "invalid args `olderThanDays` for command `cleanup_old_audio`";
  },
  "plugin:dialog|ask": () => true,
};

function transport(label: string | null = "main") {
  return new LoopbackTransport({ origin, secret, label, WebSocket: ScriptedSocket, reconnectDelayMs: 10 });
}

/** A transport whose socket the bridge model accepts and answers. */
function answered(options: { label?: string | null; events?: boolean; page?: string } = {}) {
  return new LoopbackTransport({
    origin,
    secret,
    label: options.label === undefined ? "main" : options.label,
    events: options.events,
    page: options.page,
    WebSocket: answeringSocket(commands),
    reconnectDelayMs: 10,
  });
}

beforeEach(() => {
  ScriptedSocket.all = [];
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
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
  it("go on the event socket once the bridge welcomed the introduction, each with an id, and each answer is taken by its id", async () => {
    const t = transport();
    const echo = t.invoke("echo", { audioPath: "/tmp/会議.wav", numSpeakers: 2 });
    const ask = t.invoke("plugin:dialog|ask", { message: "?" });
    const socket = lastSocket();
    expect(socket.url).toBe("ws://127.0.0.1:41234/events");
    socket.open();
    // Only the hello, until the bridge has taken it.
    expect(socket.raw).toEqual([JSON.stringify({ secret, window: "main", page: t.bridgeAddress().page, take: true })]);
    socket.welcome();
    expect(socket.raw).toEqual([
      JSON.stringify({ secret, window: "main", page: t.bridgeAddress().page, take: true }),
      '{"call":1,"cmd":"echo"}\n{"audioPath":"/tmp/会議.wav","numSpeakers":2}',
      '{"call":2,"cmd":"plugin:dialog|ask"}\n{"message":"?"}',
    ]);
    // Answers come in the order their jobs end; a stray or repeated one is ignored.
    socket.reply(2, 200, true);
    socket.reply(9, 200, "stray");
    socket.reply(1, 200, { done: 1 });
    socket.reply(1, 200, { done: 2 });
    expect(await Promise.all([echo, ask])).toEqual([{ done: 1 }, true]);
    expect(ScriptedSocket.all).toHaveLength(1);
  });

  it("resolve with the command's result, or null when the answer has none", async () => {
    const t = answered();
    expect(await t.invoke("echo", { n: 1 })).toEqual({ args: { n: 1 }, window: "main" });
    expect(await t.invoke("get_data_dir", {})).toBe("/tmp/q");
    const manual = transport();
    const pending = manual.invoke("get_data_dir", {});
    lastSocket().accept();
    lastSocket().push({ reply: 1, status: 200 });
    expect(await pending).toBeNull();
  });

  it.each([
    ["a command failure (400)", "cleanup_old_audio", "invalid args `olderThanDays` for command `cleanup_old_audio`"],
    ["an unknown command (404)", "Load_settings", "command Load_settings not found"],
  ])("reject with the message text for %s", async (_what, cmd, text) => {
    await expect(answered().invoke(cmd, {})).rejects.toBe(text);
  });

  it.each<[string, number, string, boolean]>([
    ["a secret the bridge does not know severs the page, once", 403, "missing or wrong secret", true],
    ["a window that may not use the command leaves it connected", 403, "window `main` may not use `x`", false],
    ["a failing command leaves it connected", 400, "missing or wrong secret", false],
  ])("an answer's refusal: %s", async (_what, status, text, severs) => {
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
    const call = t.invoke("load_meetings", {});
    lastSocket().accept();
    lastSocket().reply(1, status, text);
    await expect(call).rejects.toBe(text);
    await expect(t.upload(new Blob(["x"]), "a.wav")).rejects.toEqual(new UploadRefused(status, text));
    expect([t.severed(), refused.mock.calls.length, told.mock.calls.length]).toEqual(severs ? ["secret", 1, 1] : [null, 0, 0]);
  });

  it.each<[string, string, string, "secret" | "unopened" | null]>([
    ["a secret it does not know: the page is severed", "missing or wrong secret", "missing or wrong secret", "secret"],
    ["a window that is not open: the page is severed and says so", "unknown window", "unknown window", "unopened"],
    ["no reason at all", "", "HTTP 403", null],
  ])("a refused introduction fails the waiting calls with the bridge's words, and every later one, none of them sent: %s", async (_what, reason, text, severed) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const refused = vi.fn();
    const t = new LoopbackTransport({ origin, secret, label: "main", WebSocket: ScriptedSocket, onSecretRefused: refused });
    const waiting = t.invoke("load_meetings", {});
    const events = t.subscribe(() => {});
    lastSocket().open();
    lastSocket().serverClose(1008, reason);
    await expect(waiting).rejects.toBe(text);
    // A listener of a refused page has nothing to hear and nothing to report.
    await expect(events).resolves.toBeTypeOf("function");
    await expect(t.invoke("get_data_dir", {})).rejects.toBe(text);
    await expect(t.emit("mini-stop-clicked", null, "main")).rejects.toMatch(/^the event connection was refused/);
    expect([t.severed(), refused.mock.calls.length, ScriptedSocket.all.length]).toEqual([
      severed,
      severed === "secret" ? 1 : 0,
      1,
    ]);
    // The hello was all the page sent.
    expect(lastSocket().raw).toHaveLength(1);
    expect(lastSocket().sent[0]).toMatchObject({ secret, window: "main" });
  });

  it("a call whose socket drops fails at once, and the next one goes through the reopened socket", async () => {
    const t = transport();
    const lost = t.invoke("transcribe_only", { audioPath: "/a.wav" });
    const first = lastSocket();
    first.accept();
    await sentCalls(first, 1);
    first.serverClose(1006);
    await expect(lost).rejects.toMatch(/^transcribe_only: the backend cannot be reached \(.*1006.*\)$/);
    // Nobody listens: the next call opens the socket again itself.
    const next = t.invoke("get_data_dir", {});
    expect(ScriptedSocket.all).toHaveLength(2);
    const reopened = lastSocket();
    reopened.accept();
    const [call] = await sentCalls(reopened, 1);
    // Back after a drop, as the same page: it does not take the window again.
    expect(reopened.sent[0]).toEqual({ secret, window: "main", page: t.bridgeAddress().page });
    expect(call).toMatchObject({ cmd: "get_data_dir" });
    reopened.reply(call.call, 200, "/tmp/q");
    expect(await next).toBe("/tmp/q");
  });

  it("a call made while the dropped socket reopens waits for it, however many attempts fail, and goes out once it opens", async () => {
    const t = new LoopbackTransport({ origin, secret, label: "main", WebSocket: ScriptedSocket, reconnectDelayMs: 10, reopenAttempts: 3 });
    const subscribed = t.subscribe(() => {});
    lastSocket().accept();
    await subscribed;
    lastSocket().serverClose(1006);
    const waiting = t.invoke("get_data_dir", {});
    await refuseReopens(2);
    const reopened = await nextSocket();
    reopened.accept();
    const [call] = await sentCalls(reopened, 1);
    reopened.reply(call.call, 200, "/tmp/q");
    expect(await waiting).toBe("/tmp/q");
    expect(t.severed()).toBeNull();
  });

  it("a call waiting for the socket fails only when the page takes the program for ended", async () => {
    const t = new LoopbackTransport({ origin, secret, label: "main", WebSocket: ScriptedSocket, reconnectDelayMs: 10, reopenAttempts: 3 });
    const called = t.invoke("get_data_dir", {});
    lastSocket().accept();
    await sentCalls(lastSocket(), 1);
    lastSocket().reply(1, 200, "/tmp/q");
    await called;
    lastSocket().serverClose(1006);
    const waiting = t.invoke("load_meetings", {});
    const outcome = vi.fn();
    waiting.then(outcome, outcome);
    // The call opens the socket at once, and again after each failure.
    lastSocket().serverClose(1006);
    await refuseReopens(1);
    expect(outcome).not.toHaveBeenCalled();
    await refuseReopens(1);
    await expect(waiting).rejects.toBe("load_meetings: the backend cannot be reached (the program has ended)");
    expect(t.severed()).toBe("ended");
    await expect(t.invoke("get_data_dir", {})).rejects.toBe("get_data_dir: the backend cannot be reached (the program has ended)");
  });

  it("a call made while the page's first socket opens waits for it, and for the next attempt when it fails", async () => {
    const t = new LoopbackTransport({ origin, secret, label: "main", WebSocket: ScriptedSocket, reconnectDelayMs: 10, reopenAttempts: 3 });
    const subscribed = t.subscribe(() => {});
    const waiting = t.invoke("get_data_dir", {});
    lastSocket().serverClose(1006);
    await expect(subscribed).rejects.toMatch(/closed/);
    const next = await nextSocket();
    next.accept();
    const [call] = await sentCalls(next, 1);
    next.reply(call.call, 200, "/tmp/q");
    expect(await waiting).toBe("/tmp/q");
  });

  it("a call on a page whose socket never opens fails with a message once the attempts are used up, without taking the program for ended", async () => {
    const t = new LoopbackTransport({ origin, secret, label: "main", WebSocket: ScriptedSocket, reconnectDelayMs: 10, reopenAttempts: 2 });
    const waiting = t.invoke("get_data_dir", {});
    lastSocket().serverClose(1006);
    await refuseReopens(1);
    await expect(waiting).rejects.toMatch(/^get_data_dir: the backend cannot be reached/);
    expect(t.severed()).toBeNull();
  });

  it("a large argument and a large answer arrive whole", async () => {
    const meetings = Array.from({ length: 20000 }, (_, i) => ({ id: String(i), title: `定例会議 ${i}`, summaryMarkdown: "## 要約\n" + "x".repeat(200) }));
    const t = transport();
    const saved = t.invoke("save_meetings", { meetings });
    const loaded = t.invoke("load_meetings", {});
    const socket = lastSocket();
    socket.accept();
    const [save, load] = await sentCalls(socket, 2);
    expectSameText(JSON.stringify(save.args), JSON.stringify({ meetings }), "the argument");
    socket.reply(save.call, 200, null);
    socket.reply(load.call, 200, meetings);
    expect(await saved).toBeNull();
    expectSameText(JSON.stringify(await loaded), JSON.stringify(meetings), "the answer");
  });

  it.each([
    ["arguments that cannot become JSON", { count: 1n }, /^get_data_dir: the arguments cannot be sent/],
    ["arguments that refer to themselves", (() => {
      const a: Record<string, unknown> = {};
      a.self = a;
      return a;
    })(), /^get_data_dir: the arguments cannot be sent/],
  ])("rejects with a message text for %s, sending nothing", async (_what, args, text) => {
    const t = transport();
    const reason = await t.invoke("get_data_dir", args).catch((err: unknown) => err);
    expect(typeof reason).toBe("string");
    expect(reason).toMatch(text);
    expect(ScriptedSocket.all).toHaveLength(0);
  });

  it.each<[string, { label?: string | null; events?: boolean; page?: string }, Record<string, unknown>]>([
    ["a new page of a window, which takes it", {}, { secret, window: "main", take: true }],
    ["a new page of an unknown label", { label: null }, { secret, window: null, take: true }],
    [
      "a socket for calls only (a worker's) of its page, which hears no events and never takes the window",
      { events: false, page: "page-1" },
      { secret, window: "main", page: "page-1", events: false },
    ],
  ])("introduces itself as %s", async (_what, options, hello) => {
    const t = answered(options);
    expect(await t.invoke("get_data_dir", {})).toBe("/tmp/q");
    expect(lastSocket().sent[0]).toEqual({ page: t.bridgeAddress().page, ...hello });
  });

  it("names a page id of its own for each load", () => {
    const ids = new Set([transport(), transport(), transport()].map((t) => t.bridgeAddress().page));
    expect(ids.size).toBe(3);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f-]{32,36}$/);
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
    expect(socket.sent).toEqual([{ secret, window: "main", page: t.bridgeAddress().page, take: true }]);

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
      { secret, window: "main", page: t.bridgeAddress().page, take: true },
      { emit: "tray-action", payload: "start_system" },
      { emit: "mini-num-speakers-changed", payload: 3, to: "main" },
      { emit: "mini-stop-clicked", payload: null },
    ]);
  });

  it("gives up for good when the bridge refuses the introduction (1008)", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = transport();
    const heard = vi.fn();
    const subscribed = t.subscribe(heard);
    lastSocket().serverClose(1008, "bad secret");
    // The page is severed: its listener settles quietly and hears nothing.
    await expect(subscribed).resolves.toBeTypeOf("function");
    await expect(t.emit("x", null, null)).rejects.toMatch(/refused/);
    expect(heard).not.toHaveBeenCalled();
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
    expect(second.sent).toEqual([{ secret, window: "main", page: t.bridgeAddress().page }]);
    expect(got).toEqual(["system-sleep"]);
  });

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

describe("a page that another page of its window replaced", () => {
  // How the bridge says so: the socket closes with its own code, a hello
  // that comes back without taking the window is refused the same way, and a
  // call that slipped in before the close is refused with the same words.
  const replacedClose = 4001;
  it.each<[string, (socket: ScriptedSocket) => void]>([
    ["its socket is closed as replaced", (socket) => socket.serverClose(replacedClose, replacedText)],
    ["a call is refused as replaced", (socket) => socket.reply(1, 403, replacedText)],
  ])("stops for good when %s: no call, event or upload goes out, and no reconnect takes the window back", async (_what, replace) => {
    vi.useFakeTimers();
    const secretRefused = vi.fn();
    const told = vi.fn();
    const uploads = vi.fn(async () => new Response(JSON.stringify({ path: "/d/x.wav" }), { status: 200 }));
    const t = new LoopbackTransport({
      origin,
      secret,
      label: "main",
      WebSocket: ScriptedSocket,
      fetch: uploads,
      reconnectDelayMs: 10,
      onSecretRefused: secretRefused,
    });
    t.watchSevered(told);
    const subscribed = t.subscribe(() => {});
    const waiting = t.invoke("save_meetings", { meetings: [] });
    const socket = lastSocket();
    socket.accept();
    await subscribed;
    await sentCalls(socket, 1);
    replace(socket);
    await expect(waiting).rejects.toBe(replacedText);
    expect(t.severed()).toBe("replaced");
    // Listeners remain, and time passes: the page still opens nothing.
    await vi.advanceTimersByTimeAsync(60_000);
    await expect(t.invoke("save_meetings", { meetings: [] })).rejects.toBe(replacedText);
    await expect(t.emit("tray-action", "stop", null)).rejects.toBe(replacedText);
    await expect(t.upload(new Blob(["x"]), "a.wav")).rejects.toBe(replacedText);
    expect([ScriptedSocket.all.length, socket.calls().length, uploads.mock.calls.length]).toEqual([1, 1, 0]);
    expect([told.mock.calls.length, secretRefused.mock.calls.length]).toEqual([1, 0]);
  });

  it("a page that comes back after a drop does not take the window, and is refused as replaced when another page took it meanwhile", async () => {
    const t = transport();
    const subscribed = t.subscribe(() => {});
    lastSocket().accept();
    await subscribed;
    expect(lastSocket().sent[0]).toMatchObject({ take: true });
    lastSocket().serverClose(1006);
    const back = await nextSocket();
    back.accept();
    expect(back.sent[0]).toEqual({ secret, window: "main", page: t.bridgeAddress().page });
    back.serverClose(replacedClose, replacedText);
    await new Promise((r) => setTimeout(r, 30));
    expect([t.severed(), ScriptedSocket.all.length]).toEqual(["replaced", 2]);
  });

  it("a worker's socket follows its page: it names the page, never takes the window, and ends with it", async () => {
    const page = transport();
    const worker = new LoopbackTransport({
      origin,
      secret,
      label: "main",
      page: page.bridgeAddress().page,
      events: false,
      WebSocket: ScriptedSocket,
      reconnectDelayMs: 10,
    });
    const read = worker.invoke("read_transcript", { path: "/t/1.txt" });
    const socket = lastSocket();
    socket.accept();
    expect(socket.sent[0]).toEqual({ secret, window: "main", page: page.bridgeAddress().page, events: false });
    socket.serverClose(replacedClose, replacedText);
    await expect(read).rejects.toBe(replacedText);
    await expect(worker.invoke("read_transcript", { path: "/t/1.txt" })).rejects.toBe(replacedText);
    expect([worker.severed(), ScriptedSocket.all.length]).toEqual(["replaced", 1]);
  });

  it("a new load of the page (its button reloads it) is a new page, whose first hello takes the window back", async () => {
    const before = transport();
    const first = before.subscribe(() => {});
    lastSocket().accept();
    await first;
    lastSocket().serverClose(replacedClose, replacedText);
    expect(before.severed()).toBe("replaced");
    const reloaded = transport();
    const subscribed = reloaded.subscribe(() => {});
    lastSocket().accept();
    await subscribed;
    expect(lastSocket().sent[0]).toEqual({ secret, window: "main", page: reloaded.bridgeAddress().page, take: true });
    expect(reloaded.bridgeAddress().page).not.toBe(before.bridgeAddress().page);
    expect(reloaded.severed()).toBeNull();
  });
});
