import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { currentTransport, installTransport } from "../shell";
import { LoopbackTransport } from "../shell/loopback";
import { answeringSocket } from "../shell/testSocket";
import type { MeetingData } from "../rules/types";
import type { SearchHit } from "./search";
import type { SearchWorkerReply, SearchWorkerRequest } from "./searchWorkerProtocol";
import { useMeetingSearch } from "./useMeetingSearch";

/** A stand-in for the browser's Worker: records what the view posts, answers as the test says. */
class FakeWorker extends EventTarget {
  static made: FakeWorker[] = [];
  static answer: (w: FakeWorker, request: SearchWorkerRequest) => void = () => {};
  posted: SearchWorkerRequest[] = [];
  terminated = false;
  constructor(readonly url: URL) {
    super();
    FakeWorker.made.push(this);
  }
  postMessage(request: SearchWorkerRequest) {
    this.posted.push(request);
    queueMicrotask(() => FakeWorker.answer(this, request));
  }
  reply(reply: SearchWorkerReply) {
    this.dispatchEvent(new MessageEvent("message", { data: reply }));
  }
  terminate() {
    this.terminated = true;
  }
}

const meetings: MeetingData[] = [
  { id: "1", title: "週次定例", summaryMarkdown: "## 要約\n予算を決めた", transcriptPath: "/t/1.txt", participants: [{ name: "山田" } as never] },
];
const hit: SearchHit = { meetingId: "1", meetingTitle: "週次定例", folderId: null, source: "transcript", lineNo: 1, line: "予算です", matchStart: 0, matchEnd: 2 };

/** The loopback bridge, which answers the page's transcript reads with `read`. */
function loopback(read = vi.fn(() => "SPEAKER_0: 予算です")) {
  installTransport(
    new LoopbackTransport({
      origin: "http://127.0.0.1:4000",
      secret: "s3cret",
      label: "main",
      WebSocket: answeringSocket({ read_transcript: read }),
    }),
  );
  return read;
}

async function search(term: string) {
  const view = renderHook(() => useMeetingSearch(meetings));
  act(() => view.result.current.setInput(term));
  await act(async () => {
    await vi.advanceTimersByTimeAsync(250);
  });
  return view;
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  FakeWorker.made = [];
  FakeWorker.answer = () => {};
});

describe("the list's search on the loopback bridge", () => {
  it("runs in a worker that gets the bridge's secret in a message, not in its address, and the list's searched fields only once", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("Worker", FakeWorker);
    const read = loopback();
    FakeWorker.answer = (w, request) => {
      if (request.kind === "search") w.reply({ generation: request.generation, hits: [hit] });
    };
    const view = await search("予算");
    expect(view.result.current.hits).toEqual([hit]);
    expect(read).not.toHaveBeenCalled();
    const [worker] = FakeWorker.made;
    expect(worker.url.href).not.toContain("s3cret");
    const page = (currentTransport() as LoopbackTransport).bridgeAddress().page;
    expect(worker.posted[0]).toEqual({ kind: "connect", origin: "http://127.0.0.1:4000", secret: "s3cret", label: "main", page });
    expect(worker.posted[1]).toMatchObject({ kind: "search", term: "予算" });
    const sent = (worker.posted[1] as Extract<SearchWorkerRequest, { kind: "search" }>).changes;
    expect(sent).toEqual({
      changed: [{ id: "1", title: "週次定例", folderId: undefined, summaryMarkdown: "## 要約\n予算を決めた", transcriptPath: "/t/1.txt" }],
      ids: ["1"],
    });
    // A later search over the same list sends no meetings at all.
    act(() => view.result.current.setInput("定例"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    expect(worker.posted[2]).toEqual({ kind: "search", generation: expect.any(Number), term: "定例", changes: null });
    view.unmount();
    expect(worker.terminated).toBe(true);
  });

  it.each([
    ["cannot start", (w: FakeWorker) => w.dispatchEvent(new Event("error"))],
    ["fails", (w: FakeWorker, generation: number) => w.reply({ generation, hits: null, failed: "gone" })],
  ])("gives the search back to the page when its worker %s, with the same hits", async (_what, fail) => {
    vi.useFakeTimers();
    vi.stubGlobal("Worker", FakeWorker);
    const read = loopback();
    FakeWorker.answer = (w, request) => {
      if (request.kind === "search") fail(w, request.generation);
    };
    const view = await search("予算");
    expect(FakeWorker.made[0].terminated).toBe(true);
    expect(read).toHaveBeenCalledTimes(1);
    expect(view.result.current.hits?.map((h) => [h.source, h.line, h.matchStart, h.matchEnd])).toEqual([
      ["summary", "予算を決めた", 0, 2],
      ["transcript", "SPEAKER_0: 予算です", 11, 13],
    ]);
  });

  it("searches in the page where the browser has no workers", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("Worker", undefined);
    const read = loopback();
    const view = await search("予算");
    expect(read).toHaveBeenCalledTimes(1);
    expect(view.result.current.hits).toHaveLength(2);
  });
});
