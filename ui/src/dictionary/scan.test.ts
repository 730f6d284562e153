import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, installTransport } from "../shell";
import { LoopbackTransport } from "../shell/loopback";
import { answeringSocket, ScriptedSocket } from "../shell/testSocket";
import { exampleOf, searchWithoutPeople, type PeopleSearchInput } from "./candidates";
import { runSearch, scanTranscripts } from "./scan";
import type { SearchMessage, SearchRun } from "./search.worker";
import { expectSameText } from "../assert/sameText";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  ScriptedSocket.all = [];
  installTransport(new FakeBackend().connect("main"));
});

// Long enough that the texts go over in several messages.
const long = Array(150_000).fill("ミーティング、").join("");
const input: PeopleSearchInput = {
  texts: [long, "ミーテング、ミーテング、ミーテング", long],
  anchors: ["ミーティング"],
  existingWrongs: [],
  dismissed: [],
  personNames: [],
};

/**
 * A worker that answers as the real one does, in this thread: `start` false
 * never starts, "refuses" starts but cannot read the transcripts itself, and
 * `transcripts` are what it reads when handed the bridge.
 */
function stubWorker(start: boolean | "refuses", sent: SearchMessage[], transcripts: string[] = []) {
  class FakeWorker {
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onerror: ((e: unknown) => void) | null = null;
    terminated = false;
    private texts: string[] = [];
    private connected = false;
    constructor() {
      if (start) setTimeout(() => this.onmessage?.({ data: { ready: true } }), 1);
    }
    postMessage(m: SearchMessage) {
      sent.push(m);
      const answer = (data: unknown) => setTimeout(() => this.onmessage?.({ data }), 1);
      if ("connect" in m) this.connected = true;
      else if ("texts" in m) this.texts.push(...m.texts);
      else if ("examples" in m) answer({ examples: m.examples.map((w) => exampleOf(this.texts, w)) });
      else if (this.connected && start === "refuses") answer({ failed: "read_all_transcripts: the backend cannot be reached" });
      else {
        if (this.connected) this.texts = transcripts;
        answer({ found: searchWithoutPeople({ ...m.run, texts: this.texts }) });
      }
    }
    terminate() {
      this.terminated = true;
    }
  }
  vi.stubGlobal("Worker", FakeWorker);
}

/** A page on the loopback bridge whose program holds `transcripts`; its socket is the first one opened. */
function onLoopback(transcripts: string[]) {
  const transport = new LoopbackTransport({
    origin: "http://127.0.0.1:41234",
    secret: "ef".repeat(32),
    label: "main",
    WebSocket: answeringSocket({ read_all_transcripts: () => transcripts }),
  });
  installTransport(transport);
  return transport;
}

const searchRun: SearchRun = { anchors: input.anchors, existingWrongs: [], dismissed: [], personNames: [] };

describe("runSearch", () => {
  it("hands the texts to the worker in pieces and answers what the worker found", async () => {
    const sent: SearchMessage[] = [];
    stubWorker(true, sent);
    const found = await runSearch(input);
    expect(found).toEqual(searchWithoutPeople(input));
    expect(found.map((c) => c.wrong)).toEqual(["ミーテング"]);
    const pieces = sent.filter((m) => "texts" in m);
    expect(pieces.length).toBeGreaterThan(1);
    const handed = pieces.flatMap((m) => ("texts" in m ? m.texts : []));
    expect(handed).toHaveLength(input.texts.length);
    handed.forEach((text, i) => expectSameText(text, input.texts[i], `text ${i}`));
    expect("run" in sent[sent.length - 1]).toBe(true);
  });

  it("searches on the page when the worker never starts", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const sent: SearchMessage[] = [];
    stubWorker(false, sent);
    const answer = runSearch(input);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await answer).toEqual(searchWithoutPeople(input));
    expect(sent).toEqual([]);
  });
});

describe("scanTranscripts", () => {
  it("on the loopback bridge hands the worker the page's bridge, not the texts, and takes back what it found", async () => {
    const transport = onLoopback(input.texts);
    const sent: SearchMessage[] = [];
    stubWorker(true, sent, input.texts);
    const scanned = await scanTranscripts(searchRun, (found) => found.map((c) => c.wrong));
    expect(scanned.found).toEqual(searchWithoutPeople(input));
    expect([...scanned.examples]).toEqual([["ミーテング", "ミーテング、ミーテング、ミーテング"]]);
    expect(sent).toEqual([{ connect: transport.bridgeAddress() }, { run: searchRun }, { examples: ["ミーテング"] }]);
    // The page itself read nothing: it opened no socket for a call.
    expect(ScriptedSocket.all.flatMap((s) => s.calls())).toEqual([]);
  });

  it.each([
    ["cannot be made", () => vi.stubGlobal("Worker", undefined), false],
    ["never starts", (sent: SearchMessage[]) => stubWorker(false, sent), true],
    ["cannot read the transcripts itself", (sent: SearchMessage[]) => stubWorker("refuses", sent), true],
  ] as const)("runs the page's own path when the worker %s", async (_, stub, warns) => {
    vi.useFakeTimers();
    const warned = vi.spyOn(console, "warn").mockImplementation(() => {});
    onLoopback(input.texts);
    const sent: SearchMessage[] = [];
    stub(sent);
    const scanning = scanTranscripts(searchRun, (found) => found.map((c) => c.wrong));
    await vi.advanceTimersByTimeAsync(5000);
    const scanned = await scanning;
    expect(scanned.found).toEqual(searchWithoutPeople(input));
    expect(scanned.found.map((c) => c.wrong)).toEqual(["ミーテング"]);
    expect(scanned.examples.get("ミーテング")).toBe("ミーテング、ミーテング、ミーテング");
    // The page read the transcripts over its own socket, once.
    expect(ScriptedSocket.all.flatMap((s) => s.calls()).map((c) => c.cmd)).toEqual(["read_all_transcripts"]);
    expect(warned.mock.calls.some(([what]) => String(what).includes("search worker"))).toBe(warns);
  });
});
