/*
 * Checks the server's answers byte for byte. handle_line is driven directly with single lines, and
 * serve_stdio is run over real pipes to check line splitting, the line limit and where serving
 * stops. The serve helper feeds input on one thread and drains the answer and log pipes on two
 * others, so the loop is not held up by full pipes and ends when the input closes. Tool calls read
 * meeting data through a DataFolder that the tool test prepares.
 */
#include "mcp_server/rpc.hpp"

#include <unistd.h>

#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "mcp_server/test_support.hpp"

namespace mcp {
namespace {

using testing::DataFolder;

std::string answer(std::string_view line) {
  const LineOutcome outcome = handle_line(line);
  EXPECT_FALSE(outcome.log) << line;
  return outcome.response.value_or("<none>");
}

// Answers are compared as exact strings, so key order matters: objects come out with sorted keys,
// and jsonrpc is added even when the request omits it. The cases pin down several rules: only a
// string protocolVersion is echoed, params that are not an object are ignored, method names are
// case-sensitive, a non-string or missing method gives an empty name, and whitespace around the
// JSON is accepted.
TEST(Rpc, ExactAnswerLines) {
  struct Case {
    const char* request;
    const char* response;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"quellon","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01 何でも"}})",
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"1999-01-01 何でも","serverInfo":{"name":"quellon","version":"0.1.0"}}})"},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":20250618}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"quellon","version":"0.1.0"}}})"},
      {R"({"id":2,"method":"initialize","params":["protocolVersion"]})",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"quellon","version":"0.1.0"}}})"},
      {R"({"id":false,"method":"ping"})", R"({"id":false,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":{"z":1,"a":[true,null]}})", R"({"id":{"a":[true,null],"z":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-7,"method":"ping","params":5})", R"({"id":-7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":7})", R"({"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3})", R"({"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"arguments":{}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool: ","type":"text"}],"isError":true}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"x\"y"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool: x\"y","type":"text"}],"isError":true}})"},
      {"  {\"id\":6,\"method\":\"ping\"} \t", R"({"id":6,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"tools/list"})", R"EXPECTED({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":"Quellon の議事録一覧を新しい順に返す。project でプロジェクト名の絞り込みが可能。まずこれで id を把握してから他のツールを使う。","inputSchema":{"properties":{"limit":{"description":"最大件数 (default 20, max 100)","type":"number"},"project":{"description":"プロジェクト名で絞り込み (例: brenvik)","type":"string"}},"type":"object"},"name":"list_recent_meetings"},{"description":"議事録をタイトル・要約・文字起こしの全文から横断検索する。ヒットした議事録と該当箇所の抜粋を返す。","inputSchema":{"properties":{"limit":{"description":"最大ヒット議事録数 (default 10, max 50)","type":"number"},"project":{"description":"プロジェクト名で絞り込み","type":"string"},"query":{"description":"検索キーワード (部分一致)","type":"string"}},"required":["query"],"type":"object"},"name":"search_meetings"},{"description":"指定した議事録の AI 要約 (決定事項・アクションアイテム込みの markdown) とメタデータを返す。","inputSchema":{"properties":{"meeting_id":{"description":"議事録の id","type":"string"}},"required":["meeting_id"],"type":"object"},"name":"get_meeting_summary"},{"description":"指定した議事録の文字起こし全文 (話者ラベル付き) を返す。長い場合は offset でページング (next_offset が null になるまで)。","inputSchema":{"properties":{"max_chars":{"description":"最大文字数 (default 20000, max 50000)","type":"number"},"meeting_id":{"description":"議事録の id","type":"string"},"offset":{"description":"読み出し開始位置 (文字, default 0)","type":"number"}},"required":["meeting_id"],"type":"object"},"name":"get_transcript"},{"description":"全議事録のアクションアイテム (タスク) を横断で返す。既定は未完了のみ。担当者・会議・プロジェクト付き。","inputSchema":{"properties":{"include_completed":{"description":"完了済みも含める (default false)","type":"boolean"},"limit":{"description":"最大件数 (default 100, max 500)","type":"number"},"project":{"description":"プロジェクト名で絞り込み","type":"string"}},"type":"object"},"name":"list_action_items"}]}})EXPECTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.response) << c.request;
}

// Blank lines (including one made of an ideographic space and a tab), notifications with a missing
// or null id, batches and bare JSON values all give neither an answer nor a log.
TEST(Rpc, NoAnswerForNotificationsAndNonRequests) {
  for (const char* line : {"", "   ", "\u3000\t", R"({"method":"ping"})", R"({"id":null,"method":"ping"})",
                           R"({"id":null,"method":"nope"})", R"([{"id":1,"method":"ping"}])", "5", R"("ping")",
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}) {
    const LineOutcome outcome = handle_line(line);
    EXPECT_FALSE(outcome.response) << line;
    EXPECT_FALSE(outcome.log) << line;
  }
}

// An ideographic space that counts as blank on its own is not accepted before JSON, so that line
// is logged. Lines up to 200 bytes are logged whole, and 250 ASCII bytes are cut to 200.
TEST(Rpc, BadJsonLogsTheLinesStart) {
  struct Case {
    std::string line;
    std::string logged;
  } cases[] = {
      {"{\"id\":1,", "{\"id\":1,"},
      {"{\"id\":1} x", "{\"id\":1} x"},
      {"\u3000{\"id\":1,\"method\":\"ping\"}", "\u3000{\"id\":1,\"method\":\"ping\"}"},
      {std::string(250, 'x'), std::string(200, 'x')},
  };
  std::string kana;
  for (int i = 0; i < 100; ++i) kana += "あ";  // 300 bytes of three-byte characters
  std::string first_66;
  for (int i = 0; i < 66; ++i) first_66 += "あ";
  for (auto& c : cases) {
    const LineOutcome outcome = handle_line(c.line);
    EXPECT_FALSE(outcome.response);
    EXPECT_EQ(outcome.log, "[quellon-mcp] JSON parse error: " + c.logged + "\n");
  }
  // 67 three-byte characters would take 201 bytes, so the cut keeps 66 (198 bytes) rather than
  // splitting a character.
  EXPECT_EQ(handle_line(kana).log, "[quellon-mcp] JSON parse error: " + first_66 + "\n");
}

TEST(Rpc, NestingLimit) {
  // nested(levels) wraps levels - 1 arrays inside the request object, so the whole line is levels
  // deep: 127 is answered, and 128 is a parse error.
  auto nested = [](int levels) {
    std::string inner(static_cast<std::size_t>(levels - 1), '[');
    inner += std::string(static_cast<std::size_t>(levels - 1), ']');
    return R"({"id":1,"method":"ping","params":)" + inner + "}";
  };
  EXPECT_EQ(answer(nested(127)), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(handle_line(nested(128)).log);
  EXPECT_FALSE(handle_line(nested(128)).response);
}

// Feeds `input` through a pipe to the loop with a small line limit.
std::pair<std::string, std::string> serve(const std::string& input, std::size_t limit) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // Closing the write end after the input gives the loop its end of input.
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  std::string answers, logs;
  // Answers and logs are drained on their own threads while serve_stdio runs.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answers.append(buf, static_cast<std::size_t>(n));
  });
  std::thread log_reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) logs.append(buf, static_cast<std::size_t>(n));
  });
  serve_stdio(in[0], out[1], err[1], limit);
  ::close(out[1]);
  ::close(err[1]);
  // Closing the write ends just above lets both readers reach end of file, so these joins return.
  feeder.join();
  reader.join();
  log_reader.join();
  for (int fd : {in[0], out[0], err[0]}) ::close(fd);
  return {answers, logs};
}

// The 70000-byte limit is larger than one 64 KiB read, so lines must be assembled across reads. A
// line of exactly the limit is answered. One byte more is logged by its first 200 bytes (the ping
// and spaces) and skipped, with or without a following LF. A 350000-byte line is dropped in
// pieces, and the ping after it is answered even without a final LF. A line starting with 0xFF
// ends serving before anything is logged or answered.
TEST(Rpc, LineLimitCountsTheBytesBeforeTheLf) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n";
  const std::size_t limit = 70000;  // more than one read of the loop
  // Pads the ping with spaces to exactly limit bytes, which still parses as JSON.
  const std::string at_limit = ping + std::string(limit - ping.size(), ' ');
  const std::string over = at_limit + " ";
  struct Case {
    std::string input, answers, logs;
  } cases[] = {
      {at_limit + "\n" + ping + "\n", pong + pong, ""},
      {over + "\n" + ping + "\n", pong, "[quellon-mcp] JSON parse error: " + ping + std::string(200 - ping.size(), ' ') + "\n"},
      {over, "", "[quellon-mcp] JSON parse error: " + ping + std::string(200 - ping.size(), ' ') + "\n"},
      // Several buffers' worth of one line are dropped as they come.
      {std::string(limit * 5, 'y') + "\n" + ping, pong, "[quellon-mcp] JSON parse error: " + std::string(200, 'y') + "\n"},
      // A beginning that is not UTF-8 ends the input, as on any other line.
      {"\xFF" + std::string(limit, 'y') + "\n" + ping, "", ""},
  };
  for (const auto& c : cases) {
    auto [answers, logs] = serve(c.input, limit);
    EXPECT_EQ(answers, c.answers) << c.input.size();
    EXPECT_EQ(logs, c.logs) << c.input.size();
  }
}

// The tool's JSON is pretty-printed with two-space indents and embedded as a string in the compact
// answer, so its quotes and the title's newline are escaped twice. Fields the meeting lacks come
// back null, and participants comes back empty. A null arguments value reaches
// get_meeting_summary, which answers with its missing-id message and isError true.
TEST(Rpc, ToolCallWrapsTheOutcome) {
  DataFolder data;
  data.meetings_text(R"([{"id":"m1","title":"定例\n\"A\"","date":"2024-05-01"}])");
  EXPECT_EQ(answer(R"({"id":9,"method":"tools/call","params":{"name":"list_recent_meetings"}})"),
            R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"meetings\": [\n    {\n      \"date\": \"2024-05-01\",\n)"
            R"(      \"duration\": null,\n      \"id\": \"m1\",\n      \"participants\": [],\n      \"project\": null,\n)"
            R"(      \"status\": null,\n      \"title\": \"定例\\n\\\"A\\\"\"\n    }\n  ],\n  \"total_meetings\": 1\n}",)"
            R"("type":"text"}],"isError":false}})");
  EXPECT_EQ(answer(R"({"id":9,"method":"tools/call","params":{"name":"get_meeting_summary","arguments":null}})"),
            R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"meeting_id を指定してください","type":"text"}],"isError":true}})");
}

}  // namespace
}  // namespace mcp
