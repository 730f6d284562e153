// Talks to the built quellon-mcp through the published MCP client, the way
// the desktop assistant does: spawn over stdio, initialise, list the tools and
// call each one against a data folder made here.
//
//   node sdk_client_test.mjs <path to quellon-mcp>
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const server = process.argv[2];
if (!server) {
  console.error("usage: node sdk_client_test.mjs <quellon-mcp>");
  process.exit(2);
}

function makeDataFolder() {
  const dir = mkdtempSync(join(tmpdir(), "quellon-mcp-sdk-"));
  mkdirSync(join(dir, "output"));
  const transcript = join(dir, "output", "transcript_1714550400.txt");
  const lines = ["田中: おはようございます", "佐藤: Brenvik の予算について確認します"];
  for (let i = 0; i < 400; i++) lines.push(`鈴木: 議題 ${i} を進めます`);
  writeFileSync(transcript, lines.join("\n") + "\n");
  const meetings = [
    {
      id: "m-old",
      title: "キックオフ",
      date: "2024-04-01",
      status: "done",
      folderId: "f-brenvik",
      participants: [{ name: "田中" }],
      summaryMarkdown: "## アクションアイテム\n- [x] **田中** 議事録を共有する",
    },
    {
      id: "m-new",
      title: "Brenvik 定例",
      date: "2024-05-01",
      duration: "45:00",
      status: "done",
      folderId: "f-brenvik",
      participants: [{ name: "田中" }, { name: "佐藤" }, { name: "田中" }],
      summaryMarkdown: "# 定例\n## 決定事項\n- 予算を承認\n## アクションアイテム\n- [ ] **佐藤** 見積もりを送る\n- [ ] **** 会場を押さえる",
      transcriptPath: transcript,
      notes: "次回は6月",
      audioPath: "/unused.m4a",
    },
  ];
  writeFileSync(join(dir, "meetings.json"), JSON.stringify(meetings));
  writeFileSync(join(dir, "folders.json"), JSON.stringify([{ id: "f-brenvik", name: "Brenvik" }]));
  return { dir, lineCount: lines.length, text: lines.join("\n") + "\n" };
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1, `${name}: one content element`);
  assert.equal(result.content[0].type, "text");
  return { isError: result.isError, text: result.content[0].text };
}

async function callJson(client, name, args) {
  const { isError, text } = await call(client, name, args);
  assert.equal(isError, false, `${name} failed: ${text}`);
  return JSON.parse(text);
}

async function main() {
  const data = makeDataFolder();
  const transport = new StdioClientTransport({
    command: server,
    args: [],
    env: { ...process.env, QUELLON_DATA_DIR: data.dir },
    stderr: "pipe",
  });
  const client = new Client({ name: "quellon-test-peer", version: "0.0.1" });
  try {
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: "quellon", version: "0.1.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    await client.ping();

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ["list_recent_meetings", "search_meetings", "get_meeting_summary", "get_transcript", "list_action_items"],
    );
    const search = tools[1];
    assert.deepEqual(search.inputSchema.required, ["query"]);
    assert.equal(search.inputSchema.properties.query.description, "検索キーワード (部分一致)");

    const recent = await callJson(client, "list_recent_meetings", { project: "brenvik", limit: 1 });
    assert.equal(recent.total_meetings, 2);
    assert.deepEqual(recent.meetings, [
      {
        date: "2024-05-01",
        duration: "45:00",
        id: "m-new",
        participants: ["田中", "佐藤"],
        project: "Brenvik",
        status: "done",
        title: "Brenvik 定例",
      },
    ]);

    const summary = await callJson(client, "get_meeting_summary", { meeting_id: "m-new" });
    assert.equal(summary.notes, "次回は6月");
    assert.match(summary.summary_markdown, /見積もりを送る/);

    let offset = 0;
    let joined = "";
    let pages = 0;
    while (offset !== null) {
      const page = await callJson(client, "get_transcript", { meeting_id: "m-new", offset, max_chars: 1000 });
      assert.equal(page.total_chars, [...data.text].length);
      joined += page.text;
      offset = page.next_offset;
      pages++;
    }
    assert.equal(joined, data.text);
    assert.ok(pages > 1);

    const found = await callJson(client, "search_meetings", { query: " brenvik の予算 " });
    assert.equal(found.query, "brenvik の予算");
    assert.equal(found.results.length, 1);
    assert.deepEqual(found.results[0].matches, [
      { source: "transcript", text: "佐藤: Brenvik の予算について確認します" },
    ]);

    const open = await callJson(client, "list_action_items", {});
    assert.deepEqual(
      open.action_items.map((i) => [i.meeting_id, i.assignee, i.title, i.completed, i.project]),
      [
        ["m-new", "佐藤", "見積もりを送る", false, "Brenvik"],
        ["m-new", "", "会場を押さえる", false, "Brenvik"],
      ],
    );
    const all = await callJson(client, "list_action_items", { include_completed: true });
    assert.equal(all.action_items.length, 3);

    const missing = await call(client, "get_meeting_summary", { meeting_id: "nope" });
    assert.equal(missing.isError, true);
    assert.equal(missing.text, "議事録 id=nope が見つかりません。list_recent_meetings で id を確認してください。");
    const unknown = await call(client, "delete_everything", {});
    assert.equal(unknown.isError, true);
    assert.equal(unknown.text, "unknown tool: delete_everything");

    console.log("quellon-mcp answered every call of the MCP client as expected");
  } finally {
    await client.close();
    rmSync(data.dir, { recursive: true, force: true });
  }
}

// A server that never answers must fail the test, not hang it. Only a bound
// against a hang: a loaded machine may take many seconds for any step.
const watchdog = setTimeout(() => {
  console.error("no answer from the server within 180 s");
  process.exit(1);
}, 180_000);
watchdog.unref();

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
