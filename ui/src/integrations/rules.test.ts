import { describe, expect, it } from "vitest";
import type { MeetingData } from "../rules/types";
import { connectionService, formatLastUsed, isNotionExportable, notionExportPayload, parseDurationSec } from "./rules";

describe("parseDurationSec", () => {
  it.each([
    ["1:02:03", 3723],
    ["12:05", 725],
    ["0:00", 0],
    [" 3:07 ", 187],
    ["45", null],
    ["1:2:3:4", null],
    ["1:-2", null],
    ["a:b", null],
    ["1.5:00", null],
    ["", null],
    [undefined, null],
  ])("%j → %j", (text, sec) => {
    expect(parseDurationSec(text)).toBe(sec);
  });
});

describe("the Notion payload", () => {
  const meeting: MeetingData = {
    id: "1765674000000",
    title: "定例",
    duration: "1:02:03",
    status: "done",
    folderId: "f1",
    summaryMarkdown: "## 要約",
    participants: [
      { id: "SPEAKER_1", name: "SPEAKER_1" },
      { id: "SPEAKER_2", name: "  田中 " },
      { id: "SPEAKER_3", name: "田中" },
      { id: "SPEAKER_4", name: "" },
    ],
  };

  it("carries the record's fields, names once and without speaker labels", () => {
    expect(notionExportPayload(meeting, [{ id: "f1", name: "営業" }])).toEqual({
      client_id: "1765674000000",
      title: "定例",
      recorded_at: "2025-12-14T01:00:00.000Z",
      duration_sec: 3723,
      participants: ["田中"],
      project: "営業",
      summary_markdown: "## 要約",
    });
  });

  it("gives empty texts and nulls for what is missing", () => {
    expect(notionExportPayload({ id: "abc" }, [])).toEqual({
      client_id: "abc",
      title: "",
      recorded_at: null,
      duration_sec: null,
      participants: [],
      project: null,
      summary_markdown: "",
    });
  });

  it.each([
    [{ id: "1", status: "done", summaryMarkdown: "x" }, true],
    [{ id: "1", status: "done", summaryMarkdown: "  \n" }, false],
    [{ id: "1", status: "summarizing", summaryMarkdown: "x" }, false],
  ])("%j exportable: %s", (m, yes) => {
    expect(isNotionExportable(m)).toBe(yes);
  });
});

describe("connection rows", () => {
  it.each([
    [{ name: "Claude", host: "claude.ai" }, "claude"],
    [{ name: "My Agent", host: "grok.com" }, "grok"],
    [{ name: "Notion AI", host: "" }, "notion"],
    [{ name: "ChatGPT", host: "chatgpt.com" }, "chatgpt"],
    [{ name: "x", host: "api.OpenAI.com" }, "chatgpt"],
    [{ name: "CODEX cli", host: "localhost" }, "chatgpt"],
    [{ name: "Cursor", host: "cursor.sh" }, null],
    [{ name: "", host: undefined }, null],
  ])("%j → %s", (conn, service) => {
    expect(connectionService(conn)).toBe(service);
  });

  it("shows the last use in local time", () => {
    const t = new Date(2026, 2, 5, 9, 7).getTime();
    expect(formatLastUsed(t)).toBe("3月5日 09:07");
    expect(formatLastUsed(new Date(t).toISOString())).toBe("3月5日 09:07");
    expect(formatLastUsed(null)).toBe("まだ使われていません");
    expect(formatLastUsed("someday")).toBe("—");
  });
});
