import { describe, expect, it, vi } from "vitest";
import { selectTransport, type PageHost } from "./select";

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
    const t = selectTransport(host);
    expect([t.kind, t.label]).toEqual([kind, label]);
  });

  it("takes the secret out of the address and keeps the rest", () => {
    const { host, replaceState } = page(`http://127.0.0.1:5/?window=main#secret=${secret}`);
    selectTransport(host);
    expect(replaceState).toHaveBeenCalledExactlyOnceWith({ k: 1 }, "", "/?window=main");
  });

  it("leaves an address without a secret alone", () => {
    const { host, replaceState } = page("http://localhost:5173/?window=main#mini-recording");
    selectTransport(host);
    expect(replaceState).not.toHaveBeenCalled();
  });
});
