/*
 * Tests of the search helpers and tools, judged by their output: excerpt_around windows counted in
 * characters of the source line, the section and item rule of action_items, and the
 * search_meetings and list_action_items tools run over a DataFolder fixture. Lines of multibyte
 * "語" make byte counts and character counts differ, and the chars helper slices by characters to
 * state each expected window.
 */
#include "mcp_server/search.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "mcp_server/test_support.hpp"
#include "mcp_server/tools.hpp"

namespace mcp {
namespace {

using base::json::Ordered;
using testing::DataFolder;

// A line of `n` characters: "語" everywhere, "HIT" in upper case at `at`.
std::string line_with_hit(std::size_t n, std::size_t at) {
  std::string line;
  for (std::size_t i = 0; i < n; ++i) line += i == at ? "H" : (i == at + 1 ? "I" : (i == at + 2 ? "T" : "語"));
  return line;
}

// Characters [from, to) of `text`: the byte length of the first `from` characters gives the start
// offset, and `to - from` characters are taken from there.
std::string chars(std::string_view text, std::size_t from, std::size_t to) {
  const auto head = base::utf8::take_scalars(text, from);
  return std::string(base::utf8::take_scalars(text.substr(head.size()), to - from));
}

// The window starts 53 characters before the hit and spans 160, clamped to the text. A hit at 100
// in 400 characters gives 47 to 207 with marks on both ends. A hit at 200 in 300 gives 147 to the
// end, only 153 characters, because the start is not moved back. A hit at 10 or 53 starts at 0
// with no leading mark, and a missing needle gives the first 160 characters.
TEST(Excerpt, WindowAroundTheHit) {
  const std::string early = line_with_hit(300, 10);
  EXPECT_EQ(excerpt_around(early, "hit"), chars(early, 0, 160) + "…");
  const std::string late = line_with_hit(300, 200);
  EXPECT_EQ(excerpt_around(late, "hit"), "…" + chars(late, 147, 300));
  const std::string middle = line_with_hit(400, 100);
  EXPECT_EQ(excerpt_around(middle, "hit"), "…" + chars(middle, 47, 207) + "…");
  const std::string exact = line_with_hit(160, 150);
  EXPECT_EQ(excerpt_around(exact, "hit"), exact);  // 160 characters: whole, no marks
  const std::string absent = line_with_hit(200, 100);
  EXPECT_EQ(excerpt_around(absent, "zzz"), chars(absent, 0, 160) + "…");
  const std::string at_53 = line_with_hit(300, 53);
  EXPECT_EQ(excerpt_around(at_53, "hit"), chars(at_53, 0, 160) + "…");
}

TEST(Excerpt, PositionCountsSourceCharacters) {
  // Each İ lower-cases to two characters; the hit's position still counts
  // characters of the line itself.
  std::string line;
  for (int i = 0; i < 100; ++i) line += "\u0130";
  line += "HIT";
  for (int i = 0; i < 100; ++i) line += "x";
  // HIT sits at character 100 of the source but at 200 of the lowered text. The window 47 to 203
  // is counted in source characters and reaches the end, so it has no trailing mark.
  EXPECT_EQ(excerpt_around(line, "hit"), "…" + chars(line, 47, 203));
}

TEST(ActionItems, Rule) {
  // Dropped here: Z, which comes before any section; C, with an upper-case X; D, which is
  // indented; E, which has no title; F, which has an unclosed name; K, under another level-two
  // heading; L, under a heading spaced with U+3000; and 担当なし, which has no bold name. H outlives a
  // level-one heading, and M, written with no spaces, counts under a heading that extends the
  // section name.
  const std::string summary =
      "# 会議\n"
      "- [ ] **Z** 見出しの外\n"
      "## アクションアイテム\n"
      "- [ ] **A** 資料を送る\r\n"
      "- [x] **B** 完了済み\n"
      "- [ ] 担当なし\n"
      "- [X] **C** 大文字 X\n"
      "  - [ ] **D** 字下げ\n"
      "- [ ] **E**\n"
      "- [ ] **F 閉じない\n"
      "- [ ]\u3000** G ** 全角空白の後 \n"
      "- [ ] ****空の担当\n"
      "# レベル1\n"
      "- [ ] **H** レベル1の後\n"
      "#### アクションアイテム\n"
      "- [ ] **I** レベル4の後\n"
      "##アクションアイテム\n"
      "- [ ] **J** 空白なし見出しの後\n"
      "## 決定事項\n"
      "- [ ] **K** 別の節\n"
      "##\u3000アクションアイテム\n"
      "- [ ] **L** 全角空白の見出し\n"
      "### アクションアイテム（続き）\n"
      "- [x]**M**詰めた書き方\n"
      "##\tアクションアイテム\n"
      "- [ ] **N** タブの見出し";
  const auto items = action_items(summary);
  std::vector<std::string> got;
  for (const auto& item : items) got.push_back(item.assignee + "|" + item.title + "|" + (item.completed ? "x" : " "));
  // Names and titles come out trimmed (G loses its padding, including the U+3000 after the
  // checkbox), and an empty bold name is kept as an empty assignee.
  EXPECT_EQ(got, (std::vector<std::string>{"A|資料を送る| ", "B|完了済み|x", "G|全角空白の後| ", "|空の担当| ",
                                            "H|レベル1の後| ", "I|レベル4の後| ", "J|空白なし見出しの後| ",
                                            "M|詰めた書き方|x", "N|タブの見出し| "}));
}

class Search : public ::testing::Test {
 protected:
  Json search(const char* arguments) {
    auto r = search_meetings(Json::parse(arguments));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json();
  }
  DataFolder data;
};

TEST_F(Search, QueryMustHoldMoreThanBlanks) {
  data.meetings(Ordered::array());
  // A missing query, a query of blanks only (U+3000 included) and a non-string query all give the
  // same error.
  for (const char* arguments : {R"({})", R"({"query":" \u3000 "})", R"({"query":5})"}) {
    auto r = search_meetings(Json::parse(arguments));
    ASSERT_FALSE(r) << arguments;
    EXPECT_EQ(r.error(), "query を指定してください");
  }
}

// The results come in descending date order (s, t, gone), and "none", which has no hit anywhere,
// is left out.
TEST_F(Search, TitleFirstThenSummaryThenTranscript) {
  const std::string transcript_only = data.transcript("t1.txt", "田中: 予算\n佐藤: Budget の件\r\n鈴木: 別件\n");
  const std::string crowded = data.transcript("t2.txt", "budget in transcript\n");
  data.meetings(Ordered::parse(R"([
    {"id":"t","date":"2024-03-01","title":"定例","transcriptPath":")" + transcript_only + R"("},
    {"id":"s","date":"2024-04-01","title":"Budget 会議","transcriptPath":")" + crowded + R"(",
     "summaryMarkdown":"budget 1\n  BUDGET 2  \nnone\nbudget 3\nbudget 4\nbudget 5\nbudget 6"},
    {"id":"gone","date":"2024-02-01","summaryMarkdown":"budget","transcriptPath":"/nonexistent/q.txt"},
    {"id":"none","date":"2024-05-01","title":"別"}
  ])"));
  // The query is trimmed but keeps its case in the answer, while matching ignores case.
  const Json r = search(R"({"query":"  BUDGET "})");
  EXPECT_EQ(r["query"], "BUDGET");
  ASSERT_EQ(r["results"].size(), 3u);
  // Matches go title first, then summary lines trimmed. The list stops at five entries, so budget
  // 5, budget 6 and the transcript line of s are not reported.
  EXPECT_EQ(base::json::dump_compact(r["results"][0]["matches"]),
            R"([{"source":"title","text":"Budget 会議"},{"source":"summary","text":"budget 1"},)"
            R"({"source":"summary","text":"BUDGET 2"},{"source":"summary","text":"budget 3"},)"
            R"({"source":"summary","text":"budget 4"}])");
  EXPECT_EQ(r["results"][0]["id"], "s");
  // The transcript line loses its CR, and fields the record lacks come out as null or as an empty
  // array.
  EXPECT_EQ(base::json::dump_compact(r["results"][1]),
            R"({"date":"2024-03-01","duration":null,"id":"t","matches":[{"source":"transcript","text":"佐藤: Budget の件"}],)"
            R"("participants":[],"project":null,"status":null,"title":"定例"})");
  // A transcript path that does not exist does not drop the meeting, and its summary hit still
  // shows.
  EXPECT_EQ(base::json::dump_compact(r["results"][2]["matches"]), R"([{"source":"summary","text":"budget"}])");
}

TEST_F(Search, LimitsAndProjects) {
  Ordered meetings = Ordered::array();
  for (int i = 0; i < 60; ++i) {
    meetings.push_back(
        {{"id", std::to_string(i)}, {"date", "2024-01-01 " + std::to_string(100 + i)}, {"title", "議題"}, {"folderId", i < 5 ? "f1" : "f2"}});
  }
  data.meetings(meetings);
  data.folders(Ordered::parse(R"([{"id":"f1","name":"Alpha"}])"));
  // A limit of 0 gives nothing, the default is 10, and 99 is capped at 50.
  EXPECT_EQ(search(R"({"query":"議題","limit":0})")["results"].size(), 0u);
  EXPECT_EQ(search(R"({"query":"議題"})")["results"].size(), 10u);
  EXPECT_EQ(search(R"({"query":"議題","limit":99})")["results"].size(), 50u);
  // The project matches the folder name "Alpha" without regard to case. Meeting 4, whose date
  // suffix 104 is the latest in f1, comes first.
  const Json alpha = search(R"({"query":"議題","project":"alpha"})");
  ASSERT_EQ(alpha["results"].size(), 5u);
  EXPECT_EQ(alpha["results"][0]["project"], "Alpha");
  EXPECT_EQ(alpha["results"][0]["id"], "4");
}

TEST_F(Search, TranscriptThatIsNotTextGivesNoMatches) {
  // The 0xFF byte makes the whole transcript unusable, so even its valid first line gives no
  // match.
  const std::string bad = data.transcript("bad.txt", "needle here\n\xFF\n");
  const std::string long_line = data.transcript("long.txt", "x\n" + line_with_hit(300, 200) + "\n");
  data.meetings(Ordered::parse(R"([{"id":"bad","transcriptPath":")" + bad + R"("},{"id":"long","transcriptPath":")" +
                               long_line + R"("}])"));
  EXPECT_EQ(search(R"({"query":"needle"})")["results"].size(), 0u);
  const Json r = search(R"({"query":"hit"})");
  ASSERT_EQ(r["results"].size(), 1u);
  EXPECT_EQ(r["results"][0]["matches"][0]["text"], "…" + chars(line_with_hit(300, 200), 147, 300));
}

// Search passes over what is no regular file instead of waiting on it.
TEST_F(Search, TranscriptThatIsNoRegularFileIsSkipped) {
  const auto fifo = data.path() / "fifo";
  // Opening a FIFO for reading would wait for a writer. The title hit still coming back shows the
  // FIFO was passed over.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  data.meetings(Ordered::parse(R"([{"id":"fifo","title":"needle","transcriptPath":")" + fifo.string() +
                               R"("},{"id":"proc","transcriptPath":"/proc/self/cmdline"}])"));
  const Json r = search(R"({"query":"needle"})");
  ASSERT_EQ(r["results"].size(), 1u);
  EXPECT_EQ(base::json::dump_compact(r["results"][0]["matches"]), R"([{"source":"title","text":"needle"}])");
  // The /proc entry must give no match either.
  EXPECT_EQ(search(R"({"query":"mcp_server_tests"})")["results"].size(), 0u);
}

class ActionItemTool : public ::testing::Test {
 protected:
  void SetUp() override {
    data.meetings(Ordered::parse(R"([
      {"id":"old","title":"旧","date":"2024-01-01","folderId":"f1",
       "summaryMarkdown":"## アクションアイテム\n- [ ] **C** 三\n- [ ] **D** 四"},
      {"id":"new","title":"新","date":"2024-02-01",
       "summaryMarkdown":"## アクションアイテム\n- [ ] **A** 一\n- [x] **B** 二\n- [ ] 担当なし"},
      {"id":"empty","date":"2024-03-01"}
    ])"));
    data.folders(Ordered::parse(R"([{"id":"f1","name":"Alpha"}])"));
  }
  std::vector<std::string> titles(const char* arguments) {
    auto r = list_action_items(Json::parse(arguments));
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& item : (*r)["action_items"]) out.push_back(item["title"]);
    return out;
  }
  DataFolder data;
};

TEST_F(ActionItemTool, OpenItemsNewestFirstWithLimitAfterAdding) {
  // Only open items that have a bold assignee are listed, newest meeting first.
  EXPECT_EQ(titles(R"({})"), (std::vector<std::string>{"一", "三", "四"}));
  EXPECT_EQ(titles(R"({"include_completed":true})"), (std::vector<std::string>{"一", "二", "三", "四"}));
  // Only a JSON true includes completed items, and the string "true" does not.
  EXPECT_EQ(titles(R"({"include_completed":"true"})"), (std::vector<std::string>{"一", "三", "四"}));
  // The limit is checked after each item is added. So limit 0 still yields one item, and limit 2
  // stops inside the second meeting.
  EXPECT_EQ(titles(R"({"limit":0})"), (std::vector<std::string>{"一"}));
  EXPECT_EQ(titles(R"({"limit":2})"), (std::vector<std::string>{"一", "三"}));
  // The project is matched by folder name without regard to case, and below it is matched by the
  // folder id f1.
  EXPECT_EQ(titles(R"({"project":"ALPHA"})"), (std::vector<std::string>{"三", "四"}));
  auto r = list_action_items(Json::parse(R"({"project":"f1","limit":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(base::json::dump_compact(*r),
            R"({"action_items":[{"assignee":"C","completed":false,"date":"2024-01-01","meeting_id":"old",)"
            R"("meeting_title":"旧","project":"Alpha","title":"三"}]})");
}

}  // namespace
}  // namespace mcp
