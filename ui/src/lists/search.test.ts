import { describe, expect, test } from "vitest";
import type { MeetingData } from "../rules/types";
import {
  searchAll,
  searchInSlices,
  searchTerm,
  searchText,
  SummaryTexts,
  TranscriptTexts,
  type SearchText,
} from "./search";

function run(meetings: MeetingData[], transcripts: Record<string, string>, term: string) {
  const summaries = new SummaryTexts();
  const kept = new Map<string, SearchText>(Object.entries(transcripts).map(([k, v]) => [k, searchText(v)]));
  return searchAll({ meetings, summaryOf: summaries.of, transcriptOf: (m) => kept.get(m.id) ?? null, term });
}

describe("search", () => {
  test("summaries first in list order, then transcripts; case-blind; one hit per line", () => {
    const meetings: MeetingData[] = [
      { id: "1", title: "A", summaryMarkdown: "# 要約\n\n予算の話 予算\nほか", folderId: "f" },
      { id: "2", title: "B", summaryMarkdown: "Budget review\nbudget" },
    ];
    const hits = run(meetings, { "1": "SPEAKER_0: 予算です\r\n\nSPEAKER_1: はい" }, "  予算 ");
    expect(hits.map((h) => [h.meetingId, h.source, h.lineNo, h.line, h.matchStart, h.matchEnd, h.folderId])).toEqual([
      ["1", "summary", 3, "予算の話 予算", 0, 2, "f"],
      ["1", "transcript", 1, "SPEAKER_0: 予算です", 11, 13, "f"],
    ]);
    expect(run(meetings, {}, "BUDGET").map((h) => [h.meetingId, h.lineNo, h.matchStart])).toEqual([
      ["2", 1, 0],
      ["2", 2, 0],
    ]);
  });

  test("150 summary lines and 100 transcript lines give all summary hits and the first 50 transcript hits", () => {
    const lines = (n: number, word: string) => Array.from({ length: n }, (_, i) => `${word} ${i}`).join("\n");
    const meetings: MeetingData[] = [
      { id: "1", title: "A", summaryMarkdown: lines(100, "合意") },
      { id: "2", title: "B", summaryMarkdown: lines(50, "合意") },
    ];
    const hits = run(meetings, { "1": lines(60, "合意"), "2": lines(40, "合意") }, "合意");
    expect(hits).toHaveLength(200);
    expect(hits.filter((h) => h.source === "summary")).toHaveLength(150);
    const tr = hits.filter((h) => h.source === "transcript");
    expect(tr).toHaveLength(50);
    expect(tr.every((h) => h.meetingId === "1")).toBe(true);
    expect(tr[49].lineNo).toBe(50);
  });

  test("a text whose lower case changes length still marks the match on the line as written", () => {
    const hits = run([{ id: "1", summaryMarkdown: "x\nİstanbul ABC" }], {}, "abc");
    expect(hits).toHaveLength(1);
    const h = hits[0];
    expect([h.lineNo, h.line.slice(h.matchStart, h.matchEnd)]).toEqual([2, "ABC"]);
  });

  test.each([
    ["予算とスケジュールを確認しました", "スケジュール", true],
    ["予算とスケジュールを確認しました", "ゼブラ会議", false],
    ["予算とスケジュールを確認しました", "確認し", true],
    ["予算とスケジュールを確認しました", "認確", false],
    ["SPEAKER_00: API の件", "speaker_00", true],
    ["SPEAKER_00: API の件", "api の", true],
    ["SPEAKER_00: API の件", "ゼ", true],
    ["x\nİstanbul ABC", "zz", true],
  ])("a text is passed over only when it lacks a pair of the term: %s / %s", (text, needle, may) => {
    expect(searchText(text).mayHold(searchTerm(needle)!)).toBe(may);
  });

  test("with texts passed over, the hits are those of a plain scan of every line", () => {
    // Few characters, so most terms nearly match: a pair set that dropped a
    // text holding the term would lose its hit here.
    const alphabet = ["予", "算", "会", "議", "A", "a", "B", "b", " ", "\n", "\r\n", "😀", "ゼ"];
    let seed = 7;
    const next = (n: number) => {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      return (seed >>> 8) % n;
    };
    const texts = Array.from({ length: 60 }, () => Array.from({ length: 20 + next(200) }, () => alphabet[next(alphabet.length)]).join(""));
    const meetings: MeetingData[] = texts.map((_, i) => ({ id: String(i), title: `m${i}` }));
    const transcripts = Object.fromEntries(texts.map((t, i) => [String(i), t]));
    const plain = (term: string) => {
      const needle = term.trim().toLowerCase();
      return texts.flatMap((text, i) =>
        text.split("\n").flatMap((raw, l) => {
          const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
          const at = line.toLowerCase().indexOf(needle);
          return at < 0 ? [] : [[String(i), l + 1, line, at]];
        }),
      );
    };
    for (let k = 0; k < 300; k++) {
      const from = texts[next(texts.length)];
      const start = next(from.length);
      const term = from.slice(start, start + 2 + next(4)).replace(/[\r\n]/g, "");
      if (term.trim().length < 2) continue;
      const hits = run(meetings, transcripts, term);
      expect(hits.map((h) => [h.meetingId, h.lineNo, h.line, h.matchStart])).toEqual(plain(term).slice(0, 200));
    }
  });

  test("a blank term finds nothing", () => {
    expect(run([{ id: "1", summaryMarkdown: "a b" }], {}, "   ")).toEqual([]);
  });

  test("a sliced search gives the same hits, and a stale one is dropped", async () => {
    const meetings: MeetingData[] = Array.from({ length: 30 }, (_, i) => ({ id: String(i), summaryMarkdown: `会議 ${i}` }));
    const summaries = new SummaryTexts();
    const input = { meetings, summaryOf: summaries.of, transcriptOf: () => null, term: "会議" };
    let t = 0;
    const hits = await searchInSlices(input, () => false, 1, () => (t += 1));
    expect(hits).toEqual(searchAll(input));
    expect(await searchInSlices(input, () => true)).toBeNull();
  });

  test("transcripts are read once, in parallel, and an unreadable one is searched as empty", async () => {
    const reads: string[] = [];
    const store = new TranscriptTexts(async (path) => {
      reads.push(path);
      if (path === "bad") throw new Error("gone");
      return `text of ${path}`;
    });
    const meetings: MeetingData[] = [
      { id: "1", transcriptPath: "p1" },
      { id: "2", transcriptPath: "bad" },
      { id: "3" },
    ];
    await store.ensure(meetings);
    await store.ensure(meetings);
    expect(reads).toEqual(["p1", "bad"]);
    expect(store.of(meetings[0])?.text).toBe("text of p1");
    expect(store.of(meetings[1])?.text).toBe("");
    expect(store.of(meetings[2])).toBeNull();
  });
});

describe("the hit a meeting is opened from", () => {
  test("belongs to that meeting until handled or replaced by an opening without a hit", async () => {
    const { renderHook, act } = await import("@testing-library/react");
    const { setSearchJump, useSearchJumpFor } = await import("./searchJump");
    const jump = { source: "transcript" as const, query: "予算", line: "SPEAKER_0: 予算" };
    const a = renderHook(() => useSearchJumpFor("a"));
    const b = renderHook(() => useSearchJumpFor("b"));
    act(() => setSearchJump("a", jump));
    expect(a.result.current.target).toEqual(jump);
    expect(b.result.current.target).toBeNull();
    act(() => b.result.current.handled());
    expect(a.result.current.target).toEqual(jump);
    act(() => a.result.current.handled());
    expect(a.result.current.target).toBeNull();
    act(() => setSearchJump("a", jump));
    act(() => setSearchJump("b", undefined));
    expect(a.result.current.target).toBeNull();
  });
});
