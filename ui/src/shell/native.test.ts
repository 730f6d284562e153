import { describe, expect, it } from "vitest";
import { NativeTransport, type NativeHost } from "./native";
import { replacedText } from "./transport";

/**
 * How `p` stands once what is already queued has run: a call the transport
 * ends at once has settled by then, so one it leaves waiting fails the test
 * here rather than after the runner's own time-out.
 */
async function standing<T>(p: Promise<T>): Promise<{ resolved: T } | { rejected: unknown } | "still waiting"> {
  const waiting = new Promise<"still waiting">((resolve) => setTimeout(() => resolve("still waiting"), 0));
  return Promise.race([p.then((resolved) => ({ resolved }), (rejected: unknown) => ({ rejected })), waiting]);
}

function host() {
  const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  const h: NativeHost = { webkit: { messageHandlers: { ipc: { postMessage: (m) => posted.push(m) } } } };
  return { h, posted };
}

describe("the native message handler", () => {
  it("posts {id, cmd, args} and settles each call by its own id", async () => {
    const { h, posted } = host();
    const t = new NativeTransport(h, "main");
    const first = t.invoke("get_data_dir", {});
    const second = t.invoke("cleanup_old_audio", { olderThanDays: 30 });
    expect(posted).toEqual([
      { id: 1, cmd: "get_data_dir", args: {} },
      { id: 2, cmd: "cleanup_old_audio", args: { olderThanDays: 30 } },
    ]);
    h.__quellon_reply!(2, false, "削除に失敗しました");
    h.__quellon_reply!(1, true, "/data");
    await expect(first).resolves.toBe("/data");
    await expect(second).rejects.toBe("削除に失敗しました");
  });

  it("ignores a second or unknown answer", async () => {
    const { h } = host();
    const t = new NativeTransport(h, "main");
    const call = t.invoke("load_meetings", {});
    h.__quellon_reply!(1, true, []);
    h.__quellon_reply!(1, false, "late");
    h.__quellon_reply!(99, true, null);
    await expect(call).resolves.toEqual([]);
  });

  it("emits through the shell's event commands", async () => {
    const { h, posted } = host();
    const t = new NativeTransport(h, "mini-recording");
    const a = t.emit("mini-stop-clicked", null, null);
    const b = t.emit("mini-num-speakers-changed", 4, "main");
    expect(posted.map(({ cmd, args }) => [cmd, args])).toEqual([
      ["plugin:event|emit", { event: "mini-stop-clicked", payload: null }],
      ["plugin:event|emit_to", { target: "main", event: "mini-num-speakers-changed", payload: 4 }],
    ]);
    h.__quellon_reply!(1, true, null);
    h.__quellon_reply!(2, false, "not allowed");
    await expect(a).resolves.toBeUndefined();
    await expect(b).rejects.toBe("not allowed");
  });

  it("hands events the backend delivers to every subscriber until it unsubscribes", async () => {
    const { h } = host();
    const t = new NativeTransport(h, "dictation-overlay");
    const got: unknown[] = [];
    const unsubscribe = await t.subscribe((name, payload) => got.push([name, payload]));
    h.__quellon_event!("dictation-level", 0.25);
    unsubscribe();
    h.__quellon_event!("dictation-level", 0.5);
    expect(got).toEqual([["dictation-level", 0.25]]);
  });

  it("rejects a call the handler cannot take", async () => {
    const h: NativeHost = {
      webkit: {
        messageHandlers: {
          ipc: {
            postMessage: () => {
              throw new Error("DataCloneError");
            },
          },
        },
      },
    };
    await expect(new NativeTransport(h, "main").invoke("x", {})).rejects.toBe("DataCloneError");
  });

  it("serves local files through its own scheme", () => {
    expect(new NativeTransport(host().h, "main").assetUrl("/tmp/a b.wav")).toBe("quellon-asset://localhost/%2Ftmp%2Fa%20b.wav");
  });

  it.each<[string, (h: NativeHost) => void]>([
    ["the backend says a browser tab took the window", (h) => h.__quellon_replaced!()],
    ["a call is refused as replaced", (h) => h.__quellon_reply!(1, false, replacedText)],
  ])("stops for good when %s: the waiting calls fail, and nothing goes out or comes in any more", async (_what, replace) => {
    const { h, posted } = host();
    const t = new NativeTransport(h, "main");
    const told: string[] = [];
    t.watchSevered(() => told.push(t.severed() ?? "none"));
    const got: string[] = [];
    await t.subscribe((name) => got.push(name));
    const waiting = t.invoke("save_meetings", { meetings: [] });
    const other = t.invoke("load_settings", {});
    replace(h);
    expect(await standing(waiting)).toEqual({ rejected: replacedText });
    expect(await standing(other)).toEqual({ rejected: replacedText });
    expect(await standing(t.invoke("save_meetings", { meetings: [] }))).toEqual({ rejected: replacedText });
    h.__quellon_event!("tray-action", "stop");
    expect([posted.length, got, told]).toEqual([2, [], ["replaced"]]);
  });
});
