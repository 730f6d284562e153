/*
 * Tests the tools through their public functions against temporary data folders. Some tests need
 * no files and cover the catalogue, the argument conventions and unknown names. Fixtures write
 * meetings.json, the folders file and transcript files through DataFolder, then call a tool and
 * compare its fields or its compact dump. Together they trace limits and filters, the error texts
 * for missing or unreadable files, transcript paging by characters, and which transcript paths are
 * refused.
 */
#include "mcp_server/tools.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "mcp_server/data.hpp"
#include "mcp_server/test_support.hpp"

namespace mcp {
namespace {

using base::json::Ordered;
using testing::DataFolder;

Json args(const char* text) { return Json::parse(text); }

// Records a failure together with the tool's error text, then returns an empty Json so later
// checks read from an empty value rather than from a failed outcome.
Json ok(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
  return outcome ? *outcome : Json();
}

// The mirror of ok(): it expects a failure and yields an empty string if the tool succeeded.
std::string error_of(const ToolOutcome& outcome) {
  EXPECT_FALSE(outcome);
  return outcome ? std::string() : outcome.error();
}

TEST(Catalogue, FiveToolsInOrderWithRequiredWhereNeeded) {
  const Json tools = tool_definitions();
  ASSERT_EQ(tools.size(), 5u);
  const char* names[] = {"list_recent_meetings", "search_meetings", "get_meeting_summary", "get_transcript",
                         "list_action_items"};
  const bool has_required[] = {false, true, true, true, false};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_EQ(tools[i]["inputSchema"].contains("required"), has_required[i]) << names[i];
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
  }
}

TEST(Arguments, Conventions) {
  struct Case {
    const char* arguments;
    std::optional<std::uint64_t> count;
    std::optional<std::string> text;
    bool flag;
  } cases[] = {
      {R"({"v":5})", 5, std::nullopt, false},
      {R"({"v":0})", 0, std::nullopt, false},
      {R"({"v":18446744073709551615})", 18446744073709551615ull, std::nullopt, false},
      {R"({"v":5.0})", std::nullopt, std::nullopt, false},
      {R"({"v":-1})", std::nullopt, std::nullopt, false},
      {R"({"v":"5"})", std::nullopt, "5", false},
      {R"({"v":true})", std::nullopt, std::nullopt, true},
      {R"({"v":"true"})", std::nullopt, "true", false},
      {R"({"v":null})", std::nullopt, std::nullopt, false},
      {R"({})", std::nullopt, std::nullopt, false},
      {R"([5])", std::nullopt, std::nullopt, false},
      {R"("v")", std::nullopt, std::nullopt, false},
  };
  // Each row goes to all three readers, so the table also shows that a value is accepted by at
  // most one of them: "5" is text but not a count, and "true" is text but not a flag.
  for (const auto& c : cases) {
    const Json a = args(c.arguments);
    EXPECT_EQ(count_argument(a, "v"), c.count) << c.arguments;
    EXPECT_EQ(text_argument(a, "v"), c.text) << c.arguments;
    EXPECT_EQ(flag_argument(a, "v"), c.flag) << c.arguments;
  }
}

TEST(Tools, UnknownToolNamesItself) {
  EXPECT_EQ(error_of(call_tool("", Json::object())), "unknown tool: ");
  EXPECT_EQ(error_of(call_tool("List_recent_meetings", Json::object())), "unknown tool: List_recent_meetings");
}

class ReadingTools : public ::testing::Test {
 protected:
  // Thirty meetings m0..m29 on consecutive days; odd ones go to folder f1, named Alpha in the
  // folders file, and even ones go to f2, which has no folder entry.
  void SetUp() override {
    Ordered meetings = Ordered::array();
    for (int i = 0; i < 30; ++i) {
      char date[32];
      std::snprintf(date, sizeof date, "2024-01-%02d", i + 1);
      meetings.push_back({{"id", "m" + std::to_string(i)}, {"date", date}, {"folderId", i % 2 ? "f1" : "f2"}});
    }
    data.meetings(meetings);
    data.folders(Ordered::parse(R"([{"id":"f1","name":"Alpha"}])"));
  }
  DataFolder data;
};

TEST_F(ReadingTools, ListRecentMeetingsLimitsAndFilters) {
  struct Case {
    const char* arguments;
    std::size_t count;
    const char* first;
  } cases[] = {
      {R"({})", 20, "m29"},
      {R"({"limit":0})", 0, nullptr},
      {R"({"limit":1000})", 30, "m29"},
      {R"({"limit":5.0})", 20, "m29"},
      {R"({"limit":"5"})", 20, "m29"},
      {R"({"limit":3,"project":"ALPHA"})", 3, "m29"},
      {R"({"project":"f2"})", 15, "m28"},
      {R"({"project":"nothing"})", 0, nullptr},
  };
  // Traced: no limit gives the default 20; 1000 is capped at 100, but only 30 exist; 5.0 and "5"
  // are not counts and fall back to 20; "ALPHA" matches the folder name Alpha regardless of case;
  // "f2" picks the 15 even meetings, the newest being m28. Every case reports all 30 in
  // total_meetings.
  for (const auto& c : cases) {
    const Json r = ok(list_recent_meetings(args(c.arguments)));
    EXPECT_EQ(r["total_meetings"], 30) << c.arguments;
    ASSERT_EQ(r["meetings"].size(), c.count) << c.arguments;
    if (c.first) {
      EXPECT_EQ(r["meetings"][0]["id"], c.first) << c.arguments;
    }
  }
  // The newest meeting, m29, is odd, so it sits in f1 and carries Alpha as its project.
  const Json first = ok(list_recent_meetings(args(R"({"limit":1})")))["meetings"][0];
  EXPECT_EQ(first["project"], "Alpha");
}

TEST(Tools, MeetingsFileErrorsReachEveryTool) {
  // A fresh DataFolder has no meetings.json yet, so each tool must fail at reading it, with a
  // message naming the folder.
  DataFolder data;
  const char* tools[] = {"list_recent_meetings", "search_meetings", "get_meeting_summary", "get_transcript",
                         "list_action_items"};
  for (const char* tool : tools) {
    // Both meeting_id and query are given so that no tool stops at an argument check before it
    // reaches the file.
    const std::string error = error_of(call_tool(tool, args(R"({"meeting_id":"m","query":"x"})")));
    EXPECT_TRUE(error.starts_with("meetings.json を読めませんでした (" + data.path().string())) << tool << error;
  }
  // The file now reads fine, so the error that each tool reports must come from the parsing step.
  data.meetings_text(R"([{"duration":5}])");
  for (const char* tool : tools) {
    const std::string error = error_of(call_tool(tool, args(R"({"meeting_id":"m","query":"x"})")));
    EXPECT_TRUE(error.starts_with("meetings.json の解析に失敗: ")) << tool << error;
  }
}

TEST(Tools, MeetingSummary) {
  DataFolder data;
  data.meetings(Ordered::parse(R"([
    {"id":"full","title":"定例","summaryMarkdown":"## 決定事項\n- A","notes":" メモ \n","folderId":"f1"},
    {"id":"blank-notes","notes":" \n\u3000\t"},
    {"id":"no-notes"}
  ])"));
  data.folders(Ordered::parse(R"([{"id":"f1","name":"Alpha"}])"));
  const Json full = ok(get_meeting_summary(args(R"({"meeting_id":"full"})")));
  // The dump has sorted keys; absent fields appear as null, participants as an empty list, and the
  // notes keep their surrounding spaces and newline.
  EXPECT_EQ(base::json::dump_compact(full),
            R"({"date":null,"duration":null,"id":"full","notes":" メモ \n","participants":[],"project":"Alpha",)"
            R"("status":null,"summary_markdown":"## 決定事項\n- A","title":"定例"})");
  const Json blank = ok(get_meeting_summary(args(R"({"meeting_id":"blank-notes"})")));
  // Notes made only of white space, U+3000 included, are left out, and a missing summary is null
  // rather than absent.
  EXPECT_FALSE(blank.contains("notes"));
  EXPECT_TRUE(blank["summary_markdown"].is_null());
  EXPECT_FALSE(ok(get_meeting_summary(args(R"({"meeting_id":"no-notes"})"))).contains("notes"));

  // A number where a string is expected counts as a missing meeting_id.
  EXPECT_EQ(error_of(get_meeting_summary(args(R"({"meeting_id":5})"))), "meeting_id を指定してください");
  EXPECT_EQ(error_of(get_meeting_summary(args(R"({})"))), "meeting_id を指定してください");
  // An empty string is still a string, so it passes the argument check and fails at the lookup
  // instead.
  EXPECT_EQ(error_of(get_meeting_summary(args(R"({"meeting_id":""})"))),
            "議事録 id= が見つかりません。list_recent_meetings で id を確認してください。");
}

class Transcript : public ::testing::Test {
 protected:
  // Three meetings: m with a readable transcript, none with no transcript path, and gone pointing
  // at a file that does not exist.
  void with_text(std::string_view text) {
    const std::string path = data.transcript("transcript_1.txt", text);
    data.meetings(Ordered::array({{{"id", "m"}, {"title", "定例"}, {"transcriptPath", path}},
                                  {{"id", "none"}},
                                  {{"id", "gone"}, {"transcriptPath", (data.path() / "missing.txt").string()}}}));
  }
  Json page(const std::string& arguments) { return ok(get_transcript(args(arguments.c_str()))); }
  DataFolder data;
};

TEST_F(Transcript, PagesByCharacters) {
  std::string text;
  // A one-byte character alternates with a three-byte one, so byte and character counts differ and
  // paging by bytes would show up.
  for (int i = 0; i < 250; ++i) text += i % 2 ? "話" : "a";  // 250 characters, 500 bytes
  with_text(text);
  struct Case {
    const char* arguments;
    std::uint64_t offset, returned;
    std::optional<std::uint64_t> next;
  } cases[] = {
      {R"({"meeting_id":"m"})", 0, 250, std::nullopt},
      {R"({"meeting_id":"m","max_chars":0})", 0, 100, 100},
      {R"({"meeting_id":"m","max_chars":50})", 0, 100, 100},
      {R"({"meeting_id":"m","max_chars":250})", 0, 250, std::nullopt},
      {R"({"meeting_id":"m","max_chars":249})", 0, 249, 249},
      {R"({"meeting_id":"m","offset":200,"max_chars":100})", 200, 50, std::nullopt},
      {R"({"meeting_id":"m","offset":250})", 250, 0, std::nullopt},
      {R"({"meeting_id":"m","offset":9999})", 250, 0, std::nullopt},
      {R"({"meeting_id":"m","offset":-5,"max_chars":100})", 0, 100, 100},
  };
  // Traced: max_chars 0 and 50 are raised to 100, with next offset 100; offset 200 with 100
  // reaches past 250, so it returns 50 and no next offset; offset 9999 is clamped to 250; -5 is
  // not a count, so paging starts at 0.
  for (const auto& c : cases) {
    const Json r = page(c.arguments);
    EXPECT_EQ(r["meeting_id"], "m");
    EXPECT_EQ(r["title"], "定例");
    EXPECT_EQ(r["total_chars"], 250) << c.arguments;
    EXPECT_EQ(r["offset"], c.offset) << c.arguments;
    EXPECT_EQ(r["returned_chars"], c.returned) << c.arguments;
    EXPECT_EQ(base::utf8::count_scalars(r["text"].get<std::string>()), c.returned) << c.arguments;
    if (c.next) {
      EXPECT_EQ(r["next_offset"], *c.next) << c.arguments;
    } else {
      EXPECT_TRUE(r["next_offset"].is_null()) << c.arguments;
    }
  }
  // Following next_offset returns the whole text exactly once.
  std::string joined;
  Json offset = 0;
  // At 120 per page the offsets run 0, 120, 240 and then null, returning 120, 120 and 10
  // characters.
  while (!offset.is_null()) {
    const Json r = page(R"({"meeting_id":"m","max_chars":120,"offset":)" + offset.dump() + "}");
    joined += r["text"].get<std::string>();
    offset = r["next_offset"];
  }
  EXPECT_EQ(joined, text);
}

TEST_F(Transcript, Failures) {
  with_text("\xE8\xA9");  // a cut character: not UTF-8
  EXPECT_EQ(error_of(get_transcript(args(R"({"meeting_id":"m"})"))),
            "文字起こしを読めませんでした: stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(get_transcript(args(R"({"meeting_id":"gone"})"))),
            "文字起こしを読めませんでした: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(get_transcript(args(R"({"meeting_id":"none"})"))), "この議事録には文字起こしファイルがありません");
  // meeting_id is checked first, so an offset alone cannot stand in for it.
  EXPECT_EQ(error_of(get_transcript(args(R"({"offset":1})"))), "meeting_id を指定してください");
}

// Only a regular file of sane size is a transcript: a FIFO would block the
// server, a device never ends, and a file of /proc is not ours to hand out.
TEST_F(Transcript, OnlyRegularFilesUpTo64MiBAreRead) {
  const auto fifo = data.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = data.path() / "big.txt";
  {
    std::ofstream(big.string()).put('a');
    std::filesystem::resize_file(big, max_transcript_bytes + 1);  // sparse, costs no space
  }
  const auto fits = data.path() / "fits.txt";
  {
    std::ofstream(fits.string()).put('a');
    // A file of exactly the limit is still accepted; one byte more is refused.
    std::filesystem::resize_file(fits, max_transcript_bytes);
  }
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo.string(), "文字起こしを読めませんでした: not a regular file"},
      {data.path().string(), "文字起こしを読めませんでした: not a regular file"},
      {"/dev/zero", "文字起こしを読めませんでした: not a file of the data folder"},
      {"/proc/self/environ", "文字起こしを読めませんでした: not a file of the data folder"},
      {big.string(), "文字起こしを読めませんでした: file is larger than 64 MiB"},
  };
  // Per the expected texts, the directory fails as not a regular file, while /dev/zero and the
  // /proc path, which lie outside the data folder, fail for that reason rather than for their file
  // type.
  for (const auto& c : cases) {
    data.meetings(Ordered::array({{{"id", "m"}, {"transcriptPath", c.path}}}));
    EXPECT_EQ(error_of(get_transcript(args(R"({"meeting_id":"m"})"))), c.error) << c.path;
  }
  data.meetings(Ordered::array({{{"id", "m"}, {"transcriptPath", fits.string()}}}));
  // After its first byte the resized file holds zero bytes, each a valid one-byte UTF-8 character,
  // so total_chars equals the byte count.
  EXPECT_EQ(page(R"({"meeting_id":"m"})")["total_chars"], max_transcript_bytes);
}

// A relative path is taken from the data folder, never from wherever the
// server happens to run.
TEST_F(Transcript, RelativePathIsTakenFromTheDataFolder) {
  data.transcript("rel.txt", "相対");
  // A second folder holds a file at the same relative path with other text, so reading relative to
  // the working directory would return that text.
  testing::TempDir elsewhere;
  elsewhere.write("output/rel.txt", "別の場所");
  data.meetings(Ordered::array({{{"id", "m"}, {"transcriptPath", "output/rel.txt"}}}));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());
  const Json r = page(R"({"meeting_id":"m"})");
  // The working directory is restored before the assertion, so a failure here does not leave later
  // tests in the other folder.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r["text"], "相対");
}

}  // namespace
}  // namespace mcp
