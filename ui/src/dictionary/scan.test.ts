import { afterEach, describe, expect, it, vi } from "vitest";
import { searchWithoutPeople, type PeopleSearchInput } from "./candidates";
import { runSearch } from "./scan";
import type { SearchMessage } from "./search.worker";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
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

/** A worker that answers as the real one does, in this thread; `start` false never starts. */
function stubWorker(start: boolean, sent: SearchMessage[]) {
  class FakeWorker {
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onerror: ((e: unknown) => void) | null = null;
    terminated = false;
    private texts: string[] = [];
    constructor() {
      if (start) setTimeout(() => this.onmessage?.({ data: { ready: true } }), 1);
    }
    postMessage(m: SearchMessage) {
      sent.push(m);
      if ("texts" in m) this.texts.push(...m.texts);
      else setTimeout(() => this.onmessage?.({ data: { found: searchWithoutPeople({ ...m.run, texts: this.texts }) } }), 1);
    }
    terminate() {
      this.terminated = true;
    }
  }
  vi.stubGlobal("Worker", FakeWorker);
}

describe("runSearch", () => {
  it("hands the texts to the worker in pieces and answers what the worker found", async () => {
    const sent: SearchMessage[] = [];
    stubWorker(true, sent);
    const found = await runSearch(input);
    expect(found).toEqual(searchWithoutPeople(input));
    expect(found.map((c) => c.wrong)).toEqual(["ミーテング"]);
    const pieces = sent.filter((m) => "texts" in m);
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.flatMap((m) => ("texts" in m ? m.texts : []))).toEqual(input.texts);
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
