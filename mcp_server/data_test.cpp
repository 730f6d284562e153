/*
 * Exercises the data layer. The tests cover how environment variables choose the data folder, how
 * the record reader accepts extra keys and rejects misshaped ones with positioned messages, and
 * how meetings are sorted. They also check how read failures are worded, how folders become a
 * project map, and how meetings are found, matched to projects and summarised. The last test
 * checks that transcripts are read only through an output folder the data folder's rule allows,
 * even while a link is swapped.
 */
#include "mcp_server/data.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/output_links_testing.hpp"
#include "mcp_server/test_support.hpp"

namespace mcp {
namespace {

using base::json::Ordered;
using testing::DataFolder;
using testing::ScopedEnv;

// Each row gives QUELLON_DATA_DIR, HOME and USERPROFILE (nullopt for none) and the expected
// folder. A set variable wins even when empty, and a value that is not valid Unicode counts as
// unset, so the next fallback is used.
TEST(DataDir, EnvironmentDecidesTheFolder) {
  struct Case {
    std::optional<std::string> data, home, profile;
    std::string folder;
  } cases[] = {
      {"/srv/quellon-data", "/home/u", "/profile", "/srv/quellon-data"},  // used as set, nothing appended
      {"", "/home/u", std::nullopt, ""},  // set but empty: files relative to the working folder
      {std::nullopt, "/home/u", "/profile", "/home/u/.quellon/data"},
      {std::nullopt, std::nullopt, "/profile", "/profile/.quellon/data"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/.quellon/data"},
      {"\xFF\xFE", "/home/u", std::nullopt, "/home/u/.quellon/data"},  // not Unicode: counts as unset
      {std::nullopt, "/home/\xFF", "/profile", "/profile/.quellon/data"},
  };
  // Where the program was built or what development root is named plays no part.
  ScopedEnv dev("QUELLON_DEV_ROOT", "/work/tree");
  // Each row gets a fresh set of ScopedEnv objects. QUELLON_DEV_ROOT stays set throughout to show
  // it has no effect.
  for (const auto& c : cases) {
    ScopedEnv data("QUELLON_DATA_DIR", c.data);
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(resolve_data_dir(), c.folder);
  }
}

// Unknown keys carry nested arrays and objects, and one even repeats, yet none is an error. A
// participant with no name or a null name gets an empty name, and a record of null fields still
// parses.
TEST(Meetings, ReadsRecordsAndIgnoresOtherKeys) {
  auto meetings = parse_meetings(R"([
    {"id":"m1","title":"定例","date":"2024-05-01","duration":"30:00","status":"done",
     "participants":[{"name":"A","role":{"x":[1,2]}},{"name":null},{}],
     "summaryMarkdown":"# 要約","transcriptPath":"/t.txt","folderId":"f1","notes":"メモ",
     "audioPath":"/a.m4a","speakers":{"S1":["x",{"y":null}]},"extra":[1,{"id":5}],"extra":3},
    {"id":null,"title":null}
  ])");
  ASSERT_TRUE(meetings) << meetings.error();
  ASSERT_EQ(meetings->size(), 2u);
  const Meeting& m = (*meetings)[0];
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.title, "定例");
  EXPECT_EQ(m.duration, "30:00");
  EXPECT_EQ(m.summary_markdown, "# 要約");
  EXPECT_EQ(m.transcript_path, "/t.txt");
  EXPECT_EQ(m.folder_id, "f1");
  EXPECT_EQ(m.notes, "メモ");
  ASSERT_EQ(m.participants.size(), 3u);
  EXPECT_EQ(m.participants[0].name, "A");
  EXPECT_FALSE(m.participants[1].name);
  EXPECT_FALSE((*meetings)[1].id);
  EXPECT_TRUE((*meetings)[1].participants.empty());
}

// Each text must fail with the given message fragment. Every message must carry a position,
// whether it came from a handler or from the parser.
TEST(Meetings, MalformedRecordsMakeTheWholeFileUnreadable) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"m1"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[{\"id\":\"m1\",\n\"duration\":5}]", "invalid type: integer `5`, expected a string at line 2 column 13"},
      {R"([{"participants":null}])", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"([{"participants":{}}])", "invalid type: map, expected a sequence"},
      {R"([{"id":"a","id":"b"}])", "duplicate field `id`"},
      {R"(["m1"])", "invalid type: string \"m1\", expected struct Meeting"},
      {R"([null])", "invalid type: null, expected struct Meeting"},
      {R"([{"participants":["A"]}])", "invalid type: string \"A\", expected struct Participant"},
      {R"([{"participants":[{"name":1.5}]}])", "invalid type: floating point `1.5`, expected a string"},
      {R"([{"participants":[{"name":"a","name":"b"}]}])", "duplicate field `name`"},
      {R"([{"title":true}])", "invalid type: boolean `true`, expected a string"},
      {R"([{"notes":["x"]}])", "invalid type: sequence, expected a string"},
      {R"([{"id":"m1"}] x)", "syntax error while parsing value"},
      {R"([{"id":"m1"})", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = parse_meetings(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// Expected order: b comes before a because its date text is longer with the same start, a comes
// before c by file order, and the dateless meeting is last.
TEST(Meetings, NewestFirstAndStable) {
  DataFolder data;
  data.meetings(Ordered::parse(R"([
    {"id":"a","date":"2024-05-01"},
    {"id":"nodate"},
    {"id":"b","date":"2024-05-01 10:00"},
    {"id":"c","date":"2024-05-01"},
    {"id":"d","date":"2023-12-31"}
  ])"));
  auto meetings = read_meetings_file();
  ASSERT_TRUE(meetings) << meetings.error();
  std::vector<std::string> ids;
  for (const auto& m : *meetings) ids.push_back(*m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "d", "nodate"}));
}

// Read failures (a missing file, invalid UTF-8, a FIFO) and a parse failure each come back with
// the file named. The FIFO case would hang if the open waited for a writer.
TEST(Meetings, ReadErrorsNameTheFile) {
  DataFolder data;
  auto missing = read_meetings_file();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "meetings.json を読めませんでした (" + (data.path() / "meetings.json").string() +
                                 "): No such file or directory (os error 2)");

  data.meetings_text("[{\"title\":\"\xFF\"}]");
  auto not_utf8 = read_meetings_file();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "meetings.json を読めませんでした (" + (data.path() / "meetings.json").string() +
                                  "): stream did not contain valid UTF-8");

  // A FIFO (or any other non-file) in its place is refused at once, never waited on.
  std::filesystem::remove(data.path() / "meetings.json");
  ASSERT_EQ(::mkfifo((data.path() / "meetings.json").c_str(), 0600), 0);
  auto fifo = read_meetings_file();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "meetings.json を読めませんでした (" + (data.path() / "meetings.json").string() +
                              "): not a regular file");
  std::filesystem::remove(data.path() / "meetings.json");

  data.meetings_text("{}");
  auto object = read_meetings_file();
  ASSERT_FALSE(object);
  EXPECT_TRUE(object.error().starts_with("meetings.json の解析に失敗: invalid type: map")) << object.error();
}

// Folders lacking an id or a name are dropped, and the later of two equal ids wins. One record
// with a number name, or an object in place of the array, empties the whole map instead of
// failing.
TEST(Folders, ProjectMapFromWellFormedRecords) {
  DataFolder data;
  EXPECT_TRUE(read_folders_file().empty());  // missing file: no error, no projects
  data.folders(Ordered::parse(R"([
    {"id":"f1","name":"Alpha","color":"red"},
    {"name":"no id"},
    {"id":"f2"},
    {"id":"f3","name":"First"},
    {"id":"f3","name":"Second"}
  ])"));
  EXPECT_EQ(read_folders_file(), (ProjectMap{{"f1", "Alpha"}, {"f3", "Second"}}));
  data.folders(Ordered::parse(R"([{"id":"f1","name":7}])"));
  EXPECT_TRUE(read_folders_file().empty());
  data.folders(Ordered::parse(R"({"id":"f1","name":"Alpha"})"));
  EXPECT_TRUE(read_folders_file().empty());
}

// Lookup takes the first of duplicated ids and is case-sensitive: X does not find x.
TEST(Meetings, FindMeetingByExactId) {
  auto meetings = parse_meetings(R"([{"id":"x","title":"first"},{"title":"no id"},{"id":"x","title":"second"}])");
  ASSERT_TRUE(meetings);
  auto found = find_meeting(*meetings, "x");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->title, "first");
  auto missing = find_meeting(*meetings, "X");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "議事録 id=X が見つかりません。list_recent_meetings で id を確認してください。");
}

// A filter matches a folder id exactly or a project name in any case, Greek included. A prefix
// does not match, and an unknown folder id still matches itself.
TEST(Projects, MatchByIdOrCaseInsensitiveName) {
  const ProjectMap projects{{"f1", "Alpha"}, {"f2", "ΟΔΟΣ"}};
  Meeting in_f1;
  in_f1.folder_id = "f1";
  Meeting in_f2;
  in_f2.folder_id = "f2";
  Meeting unknown_folder;
  unknown_folder.folder_id = "f9";
  const Meeting no_folder;
  struct Case {
    const Meeting& meeting;
    const char* filter;
    bool expected;
  } cases[] = {
      {in_f1, "f1", true},           {in_f1, "alpha", true},       {in_f1, "ALPHA", true},
      {in_f1, "F1", false},          {in_f1, "Alph", false},       {in_f2, "οδος", true},
      {unknown_folder, "f9", true},  {unknown_folder, "", false},  {no_folder, "", false},
      {no_folder, "alpha", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_project(c.meeting, c.filter, projects), c.expected) << c.filter;
  EXPECT_EQ(project_name(in_f1, projects), "Alpha");
  EXPECT_FALSE(project_name(unknown_folder, projects));
}

// Duplicate and nameless participants vanish from the summary, and missing fields appear as null.
TEST(Meetings, SummaryObjectWithUniqueNames) {
  auto meetings = parse_meetings(
      R"([{"id":"m","date":"2024-01-02","folderId":"f1","participants":[{"name":"A"},{"name":"B"},{"name":"A"},{}]}])");
  ASSERT_TRUE(meetings);
  const auto json = meeting_to_json((*meetings)[0], ProjectMap{{"f1", "Alpha"}});
  EXPECT_EQ(base::json::dump_compact(json),
            R"({"date":"2024-01-02","duration":null,"id":"m","participants":["A","B"],"project":"Alpha","status":null,"title":null})");
}

// A transcript is read by the application's rule, its roots opened once per
// read: through an `output` link to a place the rule never uses nothing is
// read, and a link swapped during the reads never yields a file of the home
// folder.
TEST(Transcripts, ReadOnlyThroughAnOutputFolderTheRuleUses) {
  // One transcript file sits on the output folder's disk, with decoys in the home folder and
  // beside the data; only the disk's copy may ever be read.
  base::testing::LinkedOutput d;
  base::testing::write(d.disk() / "transcript_1.txt", "ours");
  base::testing::write(d.home() / "transcript_1.txt", "the home's");
  base::testing::write(d.home() / ".quellon" / "transcript_1.txt", "beside the data");
  const auto path = d.output() / "transcript_1.txt";
  EXPECT_EQ(*read_transcript_file(path), "ours");
  // Pointing the output link at each place the rule never uses must make the read fail.
  for (const auto& place : d.unusable()) {
    SCOPED_TRACE(place.what);
    d.link_output(place.target);
    EXPECT_FALSE(read_transcript_file(path));
  }
  d.link_output(d.disk());
  // While the link is swapped, every successful read must return the disk's text, and the run must
  // include both some reads and some refusals.
  const auto run = base::testing::while_swapping(d, [&] {
    auto text = read_transcript_file(path);
    if (text) {
      EXPECT_EQ(*text, "ours");
    }
    return text.ok();
  });
  EXPECT_GT(run.used, 0);
  EXPECT_GT(run.refused, 0);
}

}  // namespace
}  // namespace mcp
