import { describe, expect, it } from "vitest";
import { completeAllActionItems, parseActionItems, removeActionItem, toggleActionItem } from "./actionItems";

const SUMMARY = [
  "## 概要", //                                   0
  "来期の予算を決めた。", //                       1
  "", //                                           2
  "### アクションアイテム（担当と期限）", //         3
  "- [ ] **田中**  見積もりを作る", //              4
  "  期限: 金曜", //                               5
  "  先方に確認", //                               6
  "- [x] **佐藤** 議事録を送る", //                 7
  "- [X] **鈴木** 大文字は項目ではない", //         8
  "- [ ] 担当なし", //                             9
  "#### 補足", //                                  10
  "- [ ] **山田** 補足の下も項目", //               11
  "## 決定事項", //                                12
  "- [ ] **外** 節の外", //                        13
].join("\n");

describe("parseActionItems", () => {
  it("reads the items of the section, their detail and line indexes", () => {
    const { items, rest, restLineMap } = parseActionItems(SUMMARY);
    expect(items).toEqual([
      { checked: false, assignee: "田中", title: "見積もりを作る", detail: "期限: 金曜\n先方に確認", lineIndex: 4 },
      { checked: true, assignee: "佐藤", title: "議事録を送る", detail: "", lineIndex: 7 },
      { checked: false, assignee: "山田", title: "補足の下も項目", detail: "", lineIndex: 11 },
    ]);
    expect(rest).toBe("## 概要\n来期の予算を決めた。\n\n## 決定事項\n- [ ] **外** 節の外");
    expect(restLineMap).toEqual([0, 1, 2, 12, 13]);
  });

  it("without a section: no items, the whole summary as it is", () => {
    const text = "\n## 要約\n- [ ] **田中** 項目らしい行\n";
    expect(parseActionItems(text)).toEqual({ items: [], rest: text, restLineMap: [0, 1, 2, 3] });
  });

  it("trims leading lines off rest and its line map, and runs to the end without an ending heading", () => {
    const text = "\n\n前文\n## アクションアイテム\n- [ ] **A** one\n\n# 一級見出しは終わりではない\n- [x] **B** two";
    const { items, rest, restLineMap } = parseActionItems(text);
    expect(items.map((i) => [i.assignee, i.checked, i.lineIndex])).toEqual([["A", false, 4], ["B", true, 7]]);
    expect(rest).toBe("前文");
    expect(restLineMap).toEqual([2]);
  });

  it("a later opening heading continues the section and rest is cut from the last one", () => {
    const text = "前文\n## アクションアイテム\n- [ ] **A** one\n## アクションアイテム 追加\n- [ ] **B** two\n## 次\n後";
    const { items, rest, restLineMap } = parseActionItems(text);
    expect(items.map((i) => i.assignee)).toEqual(["A", "B"]);
    expect(rest).toBe("前文\n## アクションアイテム\n- [ ] **A** one\n## 次\n後");
    expect(restLineMap).toEqual([0, 1, 2, 5, 6]);
  });

  it("a level-4 heading named アクションアイテム opens nothing", () => {
    expect(parseActionItems("#### アクションアイテム\n- [ ] **A** one").items).toEqual([]);
  });
});

describe("toggleActionItem", () => {
  it("rewrites the item at its stored line, collapsing blanks and keeping detail", () => {
    const out = toggleActionItem(SUMMARY, "田中", "見積もりを作る", false, 4);
    const lines = out.split("\n");
    expect(lines[4]).toBe("- [x] **田中** 見積もりを作る");
    expect(lines[5]).toBe("  期限: 金曜");
    expect(lines.filter((_, i) => i !== 4)).toEqual(SUMMARY.split("\n").filter((_, i) => i !== 4));
  });

  it("unticks a checked item", () => {
    expect(toggleActionItem(SUMMARY, "佐藤", "議事録を送る", true, 7).split("\n")[7]).toBe("- [ ] **佐藤** 議事録を送る");
  });

  it.each([
    ["a stale line index", 2],
    ["an index past the end", 99],
    ["a negative index", -1],
  ])("finds the item by assignee and title with %s", (_name, index) => {
    expect(toggleActionItem(SUMMARY, " 田中 ", "見積もりを作る ", false, index).split("\n")[4]).toBe("- [x] **田中** 見積もりを作る");
  });

  it.each([
    ["the state differs", "田中", "見積もりを作る", true],
    ["the assignee differs", "高橋", "見積もりを作る", false],
    ["the item is outside the section", "外", "節の外", false],
  ])("leaves the summary unchanged when %s", (_name, who, what, checked) => {
    expect(toggleActionItem(SUMMARY, who, what, checked, 0)).toBe(SUMMARY);
  });
});

describe("removeActionItem", () => {
  it("removes the item with its detail lines", () => {
    const out = removeActionItem(SUMMARY, "田中", "見積もりを作る", false, 4).split("\n");
    expect(out).toEqual(SUMMARY.split("\n").filter((_, i) => i < 4 || i > 6));
  });
  it("is unchanged when the item is not there", () => {
    expect(removeActionItem(SUMMARY, "田中", "別の件", false, 4)).toBe(SUMMARY);
  });
});

describe("completeAllActionItems", () => {
  it("ticks the open items of every section and counts them", () => {
    const text = SUMMARY + "\n## アクションアイテム\n- [ ] **C** three";
    const { text: out, count } = completeAllActionItems(text);
    expect(count).toBe(3);
    const lines = out.split("\n");
    expect(lines[4]).toBe("- [x] **田中**  見積もりを作る");
    expect(lines[11]).toBe("- [x] **山田** 補足の下も項目");
    expect(lines[13]).toBe("- [ ] **外** 節の外");
    expect(lines[9]).toBe("- [ ] 担当なし");
    expect(lines.at(-1)).toBe("- [x] **C** three");
  });
  it("returns the text unchanged and 0 when everything is ticked", () => {
    const text = "## アクションアイテム\n- [x] **A** one\n- [x] **B** two";
    expect(completeAllActionItems(text)).toEqual({ text, count: 0 });
  });
});
