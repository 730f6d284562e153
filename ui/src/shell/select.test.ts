import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answeringSocket, ScriptedSocket } from "./testSocket";
import { keptSecretKey, selectTransport, type PageHost } from "./select";
import type { Severed } from "./transport";

/** A tab's session storage: what it holds survives a reload of the page in that tab. */
function tabStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
    items,
  } as unknown as Storage & { items: Map<string, string> };
}

function page(href: string, extra: Partial<PageHost> = {}) {
  const url = new URL(href);
  const replaceState = vi.fn();
  const host = {
    location: { origin: url.origin, pathname: url.pathname, search: url.search, hash: url.hash } as Location,
    history: { state: { k: 1 }, replaceState } as unknown as History,
    ...extra,
  } as PageHost;
  return { host, replaceState };
}

const secret = "0123456789abcdef".repeat(4);

beforeEach(() => {
  ScriptedSocket.all = [];
});
afterEach(() => {
  vi.unstubAllGlobals();
});
const native = { webkit: { messageHandlers: { ipc: { postMessage: () => {} } } } };

describe("selectTransport", () => {
  it.each([
    ["the native handler when it exists", "quellon://localhost/index.html?window=mini-recording", native, "native", "mini-recording"],
    ["the native handler even with a secret in the address", `http://127.0.0.1:5/?window=main#secret=${secret}`, native, "native", "main"],
    ["the loopback bridge when the address carries the secret", `http://127.0.0.1:5/?window=meeting-prompt#secret=${secret}`, {}, "loopback", "meeting-prompt"],
    ["the fake backend otherwise", "http://localhost:5173/?window=dictation-overlay", {}, "fake", "dictation-overlay"],
    ["no label without a window parameter", "http://localhost:5173/", {}, "fake", null],
    ["no label for an empty window parameter", `http://127.0.0.1:5/?window=#secret=${secret}`, {}, "loopback", null],
  ])("chooses %s", (_what, href, extra, kind, label) => {
    const { host } = page(href, extra);
    const t = selectTransport(host, true);
    expect([t.kind, t.label]).toEqual([kind, label]);
  });

  const other = "fedcba9876543210".repeat(4);
  it.each<[string, string, Record<string, string>, string | null, Severed | null, string | null]>([
    ["the address's secret, kept for the tab", `http://127.0.0.1:5/?window=main#secret=${secret}`, {}, secret, null, secret],
    ["the kept secret after a reload", "http://127.0.0.1:5/?window=main", { [keptSecretKey]: secret }, secret, null, secret],
    ["a new address's secret over the kept one", `http://127.0.0.1:5/?window=main#secret=${other}`, { [keptSecretKey]: secret }, other, null, other],
    ["nothing, severed, in a built page without either", "http://127.0.0.1:5/?window=main", {}, null, "secret", null],
    ["nothing, severed, for an empty kept secret", "http://127.0.0.1:5/?window=main", { [keptSecretKey]: "" }, null, "secret", ""],
  ])("a page the bridge served uses %s", async (_what, href, kept, used, severed, keptAfter) => {
    const storage = tabStorage(kept);
    vi.stubGlobal("WebSocket", answeringSocket({ get_data_dir: () => "/d" }));
    const { host } = page(href, { sessionStorage: storage });
    const t = selectTransport(host, false);
    expect([t.kind, t.severed?.() ?? null]).toEqual(["loopback", severed]);
    expect(storage.items.get(keptSecretKey) ?? null).toBe(keptAfter);
    await t.invoke("get_data_dir", {}).catch(() => {});
    expect(ScriptedSocket.all.map((s) => s.sent[0]?.secret)).toEqual(used === null ? [] : [used]);
  });

  it("a page without a secret says why on every call", async () => {
    const { host } = page("http://127.0.0.1:5/?window=main", { sessionStorage: tabStorage() });
    const t = selectTransport(host, false);
    await expect(t.invoke("load_meetings", {})).rejects.toMatch(/load_meetings: .*open Quellon's address again/);
    await expect(t.subscribe(() => {})).rejects.toMatch(/open Quellon's address again/);
  });

  it("forgets a kept secret the bridge refuses, and the page is severed from then on", async () => {
    const storage = tabStorage({ [keptSecretKey]: secret });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.stubGlobal("WebSocket", answeringSocket({}, () => "missing or wrong secret"));
    const { host } = page("http://127.0.0.1:5/?window=main", { sessionStorage: storage });
    const t = selectTransport(host, false);
    const told = vi.fn();
    t.watchSevered?.(told);
    expect(t.severed?.()).toBeNull();
    await expect(t.invoke("load_meetings", {})).rejects.toBe("missing or wrong secret");
    expect([t.severed?.(), told.mock.calls.length, storage.items.has(keptSecretKey)]).toEqual(["secret", 1, false]);
  });

  it("works on without session storage, as a page that keeps nothing", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
      removeItem: () => {},
    } as unknown as Storage;
    const { host } = page(`http://127.0.0.1:5/?window=main#secret=${secret}`, { sessionStorage: broken });
    expect(selectTransport(host, false).severed?.()).toBeNull();
    const { host: reloaded } = page("http://127.0.0.1:5/?window=main", { sessionStorage: broken });
    expect(selectTransport(reloaded, false).severed?.()).toBe("secret");
  });

  it("takes the secret out of the address and keeps the rest", () => {
    const { host, replaceState } = page(`http://127.0.0.1:5/?window=main#secret=${secret}`);
    selectTransport(host, false);
    expect(replaceState).toHaveBeenCalledExactlyOnceWith({ k: 1 }, "", "/?window=main");
  });

  it("leaves an address without a secret alone", () => {
    const { host, replaceState } = page("http://localhost:5173/?window=main#mini-recording");
    selectTransport(host, true);
    expect(replaceState).not.toHaveBeenCalled();
  });
});
