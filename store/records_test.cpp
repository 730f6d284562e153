/*
 * Tests the meeting and folder readers and writers against exact bytes and exact error messages.
 * Each typed case goes down three paths: read_meetings on the text, meetings_compact_from on the
 * same text, and read_meetings on a value parsed beforehand. expect_rewritten_as_read makes the
 * second path agree with the first, giving the same bytes or the same error. Writer tests build
 * records in code, chiefly full_meeting with every optional member set, and compare compact text,
 * pretty text, round trips, escaping, byte-ordered previousVersion members and the depth refusal.
 * A last test holds the dispatcher's to_json and from_json conversions to the same output and
 * messages.
 */
#include "store/records.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/large_text.hpp"
#include "store/records_test_support.hpp"

namespace store {
namespace {

namespace jr = base::json_record;

// A list holding one meeting with the required keys plus `extra` members.
std::string one_meeting(const std::string& extra) {
  // The seven required keys in table order. `extra` must be member text without a leading comma;
  // the comma is added here only when `extra` is not empty. For example, one_meeting("\"x\":1")
  // ends in `"participants":[],"x":1}]`.
  std::string m = R"({"id":"1","title":"t","date":"2025-01-02","duration":"01:00","audioPath":"","status":"done","participants":[])";
  if (!extra.empty()) m += "," + extra;
  return "[" + m + "}]";
}

// nested_arrays(3) is "[[[]]]", three levels. Placed on previousVersion inside a meeting inside
// the list, 125 levels make 127 in all and 126 make 128, one past the text reader's limit.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The list rewritten as it is read answers as reading it whole and writing
// it compactly does: the same bytes, or the same error.
void expect_rewritten_as_read(std::string_view text) {
  auto whole = read_meetings(text);
  auto rewritten = meetings_compact_from(text);
  // The ok flags must match first. The message shows the error of whichever side failed: when
  // `whole` succeeded, only `rewritten` can have failed.
  ASSERT_EQ(rewritten.ok(), whole.ok()) << (whole.ok() ? rewritten.error() : whole.error());
  if (whole.ok()) {
    // The streamed rewrite must equal, byte for byte, the compact writing of the whole list read
    // at once.
    EXPECT_EQ(rewritten->view(), meetings_compact(*whole));
  } else {
    EXPECT_EQ(rewritten.error(), whole.error());
  }
}

// One reader case. `error` holds the message of the text reader. `value_error` is set only where
// the reader of a parsed value words it differently: for `2e0` the text reader quotes the number
// as written, while the parsed-value reader reports `2.0`.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;        // empty: the list reads
  std::string value_error;  // what the reader of a parsed value says, when it differs
};

// Cases whose text parses as JSON, so both readers see them.
std::vector<ReadCase> typed_cases() {
  // Every text here is valid JSON, so the parsed-value reader can be run on it too. "number for
  // flag" puts the unknown key `participants_` before the bad flag, so the error must come from
  // the flag. "bad record after a good one" strips the brackets from a good list and appends a
  // record holding only `id`: the whole list fails, and `title` is the first missing field in
  // table order. "first missing in table order" lacks both `date` and `participants`, and the
  // error names `date`. "unknown keys skipped" repeats `x`, which is accepted because only table
  // keys are checked for repeats.
  return {
      {"minimal", one_meeting(""), ""},
      {"string for u32", one_meeting(R"("numSpeakers":"2")"), "invalid type: string \"2\", expected u32"},
      {"fraction for u32", one_meeting(R"("numSpeakers":2.0)"), "invalid type: floating point `2.0`, expected u32"},
      {"exponent for u32", one_meeting(R"("numSpeakers":2e0)"), "invalid type: floating point `2e0`, expected u32",
       "invalid type: floating point `2.0`, expected u32"},
      {"negative u32", one_meeting(R"("pendingRetries":-1)"), "invalid value: integer `-1`, expected u32"},
      {"u32 above range", one_meeting(R"("numSpeakers":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 at range end", one_meeting(R"("numSpeakers":4294967295)"), ""},
      {"i64 above range", one_meeting(R"("nextRetryAt":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 at range start", one_meeting(R"("syncedUpdatedAt":-9223372036854775808)"), ""},
      {"fraction for i64", one_meeting(R"("transcriptUpdatedAt":1.5)"),
       "invalid type: floating point `1.5`, expected i64"},
      {"number for string", R"([{"id":"1","title":"t","date":"d","duration":5,"audioPath":"","status":"done","participants":[]}])",
       "invalid type: integer `5`, expected a string"},
      {"string for flag", one_meeting(R"("transcribedLocally":"true")"),
       "invalid type: string \"true\", expected a boolean"},
      {"number for flag", one_meeting(R"("participants_":0,"userRequestedProcessing":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {"object for string", one_meeting(R"("notes":{})"), "invalid type: map, expected a string"},
      {"array for string", one_meeting(R"("folderId":[])"), "invalid type: sequence, expected a string"},
      {"object for list", one_meeting(R"("captures":{})"), "invalid type: map, expected a sequence"},
      {"null on optional", one_meeting(R"("summaryMarkdown":null,"numSpeakers":null,"captures":null)"), ""},
      {"null on required", R"([{"id":"1","title":null,"date":"d","duration":"","audioPath":"","status":"done","participants":[]}])",
       "invalid type: null, expected a string"},
      {"null participants", R"([{"id":"1","title":"t","date":"d","duration":"","audioPath":"","status":"done","participants":null}])",
       "invalid type: null, expected a sequence"},
      {"null list element", one_meeting(R"("captures":[null])"), "invalid type: null, expected struct MeetingCapture"},
      {"null string element",
       R"([{"id":"1","title":"t","date":"d","duration":"","audioPath":"","status":"done","participants":[{"id":"S","name":"n","originalName":"S","ambiguousCandidates":["a",null]}]}])",
       "invalid type: null, expected a string"},
      {"participant not an object", R"([{"id":"1","title":"t","date":"d","duration":"","audioPath":"","status":"done","participants":[5]}])",
       "invalid type: integer `5`, expected struct ParticipantData"},
      {"meeting not an object", R"(["x"])", "invalid type: string \"x\", expected struct MeetingData"},
      {"meeting as array", R"([["1"]])", "invalid type: sequence, expected struct MeetingData"},
      {"top-level object", "{}", "invalid type: map, expected a sequence"},
      {"top-level number", "5", "invalid type: integer `5`, expected a sequence"},
      {"participant lacks originalName",
       R"([{"id":"1","title":"t","date":"d","duration":"","audioPath":"","status":"done","participants":[{"id":"S","name":"n"}]}])",
       "missing field `originalName`"},
      {"missing status", R"([{"id":"1","title":"t","date":"d","duration":"","audioPath":"","participants":[]}])",
       "missing field `status`"},
      {"key differs in case", R"([{"id":"1","Title":"t","date":"d","duration":"","audioPath":"","status":"done","participants":[]}])",
       "missing field `title`"},
      {"first missing in table order", R"([{"id":"1","title":"t","duration":"","audioPath":"","status":"done"}])",
       "missing field `date`"},
      {"capture without elapsedSec", one_meeting(R"("captures":[{"path":"/p.jpg"}])"), "missing field `elapsedSec`"},
      {"capture time as string", one_meeting(R"("captures":[{"path":"/p.jpg","elapsedSec":"1"}])"),
       "invalid type: string \"1\", expected f64"},
      {"capture time as integer", one_meeting(R"("captures":[{"path":"/p.jpg","elapsedSec":3}])"), ""},
      {"unknown keys skipped", one_meeting(R"("extra":{"a":[1,{"b":null}]},"more":[[]],"x":1,"x":2)"), ""},
      {"bad record after a good one", "[" + one_meeting("").substr(1, one_meeting("").size() - 2) + R"(,{"id":"2"}])",
       "missing field `title`"},
      {"empty list", "[]", ""},
      {"trailing whitespace", "[] \n\t", ""},
      {"depth 127", "[" + one_meeting("\"previousVersion\":" + nested_arrays(125)).substr(1), ""},
  };
}

TEST(RecordReaderTest, TypedRulesHoldForTextAndParsedValue) {
  for (const ReadCase& c : typed_cases()) {
    SCOPED_TRACE(c.name);
    // The text reader is checked alone first, so a mismatch in the streamed rewrite below is
    // reported separately.
    auto from_text = read_meetings(std::string_view(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(from_text.ok()) << from_text.error();
    } else {
      ASSERT_FALSE(from_text.ok());
      EXPECT_EQ(from_text.error(), c.error);
    }
    expect_rewritten_as_read(c.text);
    // `max_depth = 0` is the setting under which a 300-level value parses in the test further
    // down, so depth never stops this parse. The assert requires every typed case to be JSON.
    auto parsed = base::json::parse(c.text, {.max_depth = 0});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    auto from_value = read_meetings(*parsed);
    // Falls back to the text reader's message unless the case records a different one for the
    // parsed value.
    const std::string& expected = c.value_error.empty() ? c.error : c.value_error;
    if (expected.empty()) {
      EXPECT_TRUE(from_value.ok()) << from_value.error();
    } else {
      ASSERT_FALSE(from_value.ok());
      EXPECT_EQ(from_value.error(), expected);
    }
  }
}

// Rules that only the text reader enforces: repeated table keys, the 128th level (even inside an
// unknown member that is otherwise skipped), data after the value, and syntax. Only the start of
// each message is fixed. "trailing comma" fails on the element's type before the comma is reached.
TEST(RecordReaderTest, FileTextRulesBeyondTypes) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;  // the error begins with this
  };
  const std::vector<Case> cases = {
      {"repeated table key", one_meeting(R"("title":"again")"), "duplicate field `title`"},
      {"repeated key in participant",
       R"([{"id":"1","title":"t","date":"d","duration":"","audioPath":"","status":"done","participants":[{"id":"S","id":"T","name":"n","originalName":"S"}]}])",
       "duplicate field `id`"},
      {"depth 128", "[" + one_meeting("\"previousVersion\":" + nested_arrays(126)).substr(1), "recursion limit exceeded"},
      {"deep unknown value", one_meeting("\"zz\":" + nested_arrays(126)), "recursion limit exceeded"},
      {"trailing data", "[] []", "syntax error"},
      {"trailing comma", "[1,]", "invalid type: integer `1`"},
      {"empty text", "", "syntax error while parsing value - unexpected end of input"},
      {"bad unknown value", one_meeting(R"("zz":[1,)"), "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_meetings(std::string_view(c.text));
    ASSERT_FALSE(r.ok());
    // rfind(prefix, 0) looks only at position 0, so it returns 0 exactly when the error begins
    // with `error_start`.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    // The streamed rewrite must refuse each of these texts with the identical message.
    expect_rewritten_as_read(c.text);
  }
}

// The parsed-value reader takes what the text reader refuses. A repeated table key resolves to its
// last value ("again"), and 300 levels under previousVersion pass.
TEST(RecordReaderTest, ParsedValueTakesLastRepeatedKeyAndAnyDepth) {
  auto value = base::json::parse(one_meeting(R"("title":"again","previousVersion":)" + nested_arrays(300)),
                                 {.max_depth = 0});
  ASSERT_TRUE(value.ok());
  auto meetings = read_meetings(*value);
  ASSERT_TRUE(meetings.ok()) << meetings.error();
  EXPECT_EQ((*meetings)[0].title, "again");
}

// Two records sharing id "7" are both kept, in file order, so the list reader does not merge
// duplicate ids. An empty `captures` array stays present but empty. Null on summaryMarkdown and
// previousVersion reads as absent. previousVersion's members come back in byte order, `a` before
// `z`.
TEST(RecordReaderTest, KeepsValuesAndOrder) {
  const std::string text = R"([
    {"id":"7","title":"a","date":"2025-01-01","duration":"","audioPath":"","status":"pending","participants":[],
     "captures":[],"summaryMarkdown":null,"previousVersion":null},
    {"id":"7","title":"b","date":"2025-01-02","duration":"75:00","audioPath":"/x.wav","status":"done",
     "participants":[{"id":"SPEAKER_0","name":"山田","originalName":"SPEAKER_0","ambiguousCandidates":[],"noName":false}],
     "numSpeakers":3,"nextRetryAt":-5,"previousVersion":{"z":1,"a":[2.5,{}]}}
  ])";
  auto r = read_meetings(std::string_view(text));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  const MeetingData& a = (*r)[0];
  EXPECT_EQ(a.title, "a");
  EXPECT_EQ(a.duration, "");
  ASSERT_TRUE(a.captures.has_value());
  EXPECT_TRUE(a.captures->empty());
  EXPECT_FALSE(a.summaryMarkdown.has_value());
  EXPECT_FALSE(a.previousVersion.has_value());
  const MeetingData& b = (*r)[1];
  EXPECT_EQ(b.title, "b");
  ASSERT_EQ(b.participants.size(), 1u);
  EXPECT_EQ(b.participants[0].name, "山田");
  EXPECT_EQ(b.participants[0].noName, false);
  EXPECT_EQ(b.numSpeakers, 3u);
  EXPECT_EQ(b.nextRetryAt, -5);
  EXPECT_EQ(base::json::dump_compact(*b.previousVersion), R"({"a":[2.5,{}],"z":1})");
}

// Any non-null JSON value survives unchanged. The compact output equals the one_meeting input
// exactly, so the writer emits the required keys in one_meeting's order and previousVersion last.
TEST(RecordReaderTest, PreviousVersionKeepsAnyValueButNull) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "{}"}, {R"("text")", R"("text")"}, {"12", "12"}, {"-3", "-3"}, {"[1,null]", "[1,null]"}, {"true", "true"}};
  for (const auto& [given, written] : cases) {
    SCOPED_TRACE(given);
    auto r = read_meetings(std::string_view(one_meeting("\"previousVersion\":" + given)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(meetings_compact(*r), one_meeting("\"previousVersion\":" + written));
  }
}

TEST(RecordReaderTest, FoldersFollowTheSameRules) {
  // The first folder's null accountUid and unknown `x` both vanish on output. The escaped quotes
  // and `\n` of the second folder's name come back escaped the same way.
  const char* listed = R"([{"id":"folder-1","name":"案件","accountUid":null,"x":1},{"id":"f2","name":"\"引用\"\n","accountUid":"u"}])";
  auto ok = read_folders(std::string_view(listed));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(folders_compact(*ok), R"([{"id":"folder-1","name":"案件"},{"id":"f2","name":"\"引用\"\n","accountUid":"u"}])");
  auto missing = read_folders(std::string_view(R"([{"id":"folder-1"}])"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `name`");
  auto wrong = read_folders(std::string_view(R"([3])"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "invalid type: integer `3`, expected struct FolderData");
  // Rewritten as it is read: the same bytes, or the same error.
  for (std::string_view text : {std::string_view(listed), std::string_view("[]"), std::string_view("[{\"id\":\"f\"}]"),
                                std::string_view("[3]"), std::string_view("{}"), std::string_view("[{\"id\":\"f\",\"name\":\"n\"}")}) {
    SCOPED_TRACE(text);
    auto whole = read_folders(text);
    auto rewritten = folders_compact_from(text);
    ASSERT_EQ(rewritten.ok(), whole.ok());
    // Bytes are compared when the whole read succeeded; otherwise the two error messages are
    // compared.
    EXPECT_EQ(whole.ok() ? std::string(rewritten->view()) : rewritten.error(),
              whole.ok() ? folders_compact(*whole) : whole.error());
  }
}

// Sets every optional member, including values that are empty or zero (errorMessage "",
// pendingRetries 0, userRequestedProcessing false). Those are still written, because an optional
// member is written whenever it holds a value. The second participant leaves its three optional
// members empty. previousVersion is given with its members out of byte order.
MeetingData full_meeting() {
  MeetingData m;
  m.id = "1735689600000";
  m.title = "定例会議";
  m.date = "2025-01-01";
  m.duration = "75:00";
  m.audioPath = "/data/output/meeting_20250101_000000.wav";
  m.status = "done";
  ParticipantData p;
  p.id = "SPEAKER_0";
  p.name = "佐藤";
  p.originalName = "SPEAKER_0";
  p.ambiguousCandidates = std::vector<std::string>{"佐藤", "加藤"};
  p.suggestedName = "佐藤";
  p.noName = false;
  m.participants = {p, ParticipantData{"SPEAKER_1", "SPEAKER_1", "SPEAKER_1", {}, {}, {}}};
  m.summaryMarkdown = "## 決定事項\n- A";
  m.transcriptPath = "/t.txt";
  m.summaryPath = "/s.txt";
  m.embeddingsPath = "/e.json";
  m.errorMessage = "";
  m.folderId = "folder-1";
  m.notes = "メモ";
  m.captures = std::vector<MeetingCapture>{{"/c.jpg", 12.0}, {"/d.jpg", 0.25}};
  m.transcribedLocally = true;
  m.summaryError = "e";
  m.source = "mac";
  m.cloudRecordingId = "r1";
  m.userRequestedProcessing = false;
  m.recordingType = "online";
  m.audioLayout = "stereo";
  m.autoTitleFrom = "old";
  m.numSpeakers = 2;
  m.pendingRetries = 0;
  m.nextRetryAt = 1735689600000;
  m.transcriptUpdatedAt = -1;
  m.accountUid = "uid";
  m.syncedUpdatedAt = 9;
  m.previousVersion = base::json::sorted(*base::json::parse(R"({"savedAt":1,"participants":[{"name":"x","id":"y"}],"summaryMarkdown":"m"})"));
  return m;
}

// A default record still writes all seven required keys, empty strings as "" and participants as
// []. The pretty form puts one member per line with a space after each colon.
TEST(RecordWriterTest, MinimalMeetingHasTheSevenRequiredKeys) {
  MeetingData m;
  m.id = "1";
  m.status = "recording";
  EXPECT_EQ(meetings_compact({m}),
            R"([{"id":"1","title":"","date":"","duration":"","audioPath":"","status":"recording","participants":[]}])");
  EXPECT_EQ(meetings_pretty({m}),
            "[\n  {\n    \"id\": \"1\",\n    \"title\": \"\",\n    \"date\": \"\",\n    \"duration\": \"\",\n"
            "    \"audioPath\": \"\",\n    \"status\": \"recording\",\n    \"participants\": []\n  }\n]");
}

// An empty list is "[]" in every form, with no newline between the brackets.
TEST(RecordWriterTest, EmptyListIsTwoBytes) {
  EXPECT_EQ(meetings_compact({}), "[]");
  EXPECT_EQ(meetings_pretty({}), "[]");
  EXPECT_EQ(folders_pretty({}), "[]");
  EXPECT_EQ(*meetings_file_text({}), "[]");
}

TEST(RecordWriterTest, FullMeetingInTableOrder) {
  // Shows the table order end to end. `elapsedSec` 12.0 is written as `12.0`, keeping a fractional
  // part. previousVersion's members are sorted at every level, so the nested participant gives
  // `id` before `name`.
  const std::string compact = meetings_compact({full_meeting()});
  EXPECT_EQ(compact,
            R"([{"id":"1735689600000","title":"定例会議","date":"2025-01-01","duration":"75:00",)"
            R"("audioPath":"/data/output/meeting_20250101_000000.wav","status":"done","participants":[)"
            R"({"id":"SPEAKER_0","name":"佐藤","originalName":"SPEAKER_0","ambiguousCandidates":["佐藤","加藤"],)"
            R"("suggestedName":"佐藤","noName":false},{"id":"SPEAKER_1","name":"SPEAKER_1","originalName":"SPEAKER_1"}],)"
            R"("summaryMarkdown":"## 決定事項\n- A","transcriptPath":"/t.txt","summaryPath":"/s.txt",)"
            R"("embeddingsPath":"/e.json","errorMessage":"","folderId":"folder-1","notes":"メモ",)"
            R"("captures":[{"path":"/c.jpg","elapsedSec":12.0},{"path":"/d.jpg","elapsedSec":0.25}],)"
            R"("transcribedLocally":true,"summaryError":"e","source":"mac","cloudRecordingId":"r1",)"
            R"("userRequestedProcessing":false,"recordingType":"online","audioLayout":"stereo",)"
            R"("autoTitleFrom":"old","numSpeakers":2,"pendingRetries":0,"nextRetryAt":1735689600000,)"
            R"("transcriptUpdatedAt":-1,"accountUid":"uid","syncedUpdatedAt":9,)"
            R"("previousVersion":{"participants":[{"id":"y","name":"x"}],"savedAt":1,"summaryMarkdown":"m"}}])");
  // The pretty form is the same document laid out two spaces a level.
  auto parsed = base::json::parse(compact);
  ASSERT_TRUE(parsed.ok());
  // The pretty writer must lay out exactly the same document as the compact one.
  EXPECT_EQ(meetings_pretty({full_meeting()}), base::json::dump_pretty(*parsed));
}

TEST(RecordWriterTest, RoundTripsThroughBothRenderings) {
  // A default record sits between two full ones, so absent optional members must not shift or
  // merge with their neighbours on the way back.
  const std::vector<MeetingData> list = {full_meeting(), MeetingData{}, full_meeting()};
  for (bool pretty : {false, true}) {
    const std::string text = pretty ? meetings_pretty(list) : meetings_compact(list);
    auto back = read_meetings(std::string_view(text));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(meetings_compact(*back), meetings_compact(list));
    // Both renderings must also stream back to the same bytes as reading them whole.
    expect_rewritten_as_read(text);
  }
}

TEST(RecordWriterTest, EscapesOnlyQuoteBackslashAndControls) {
  MeetingData m;
  // The NUL is appended separately because a char-pointer string ends at its first NUL.
  m.title = std::string("q\"b\\s/t\tn\nr\rf\fb\bz") + '\0' + "\x01\x1f\x7f日本語";
  const std::string compact = meetings_compact({m});
  EXPECT_NE(compact.find(R"("title":"q\"b\\s/t\tn\nr\rf\fb\bz\u0000\u0001\u001f)"
                         "\x7f日本語\""),
            std::string::npos)
      << compact;
  auto back = read_meetings(std::string_view(compact));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ((*back)[0].title, m.title);
}

TEST(RecordWriterTest, PreviousVersionMembersInByteOrder) {
  // `B` (0x42) sorts before `a` (0x61), and `é` sorts last, since its first UTF-8 byte is 0xC3.
  // The nested object sorts too.
  auto given = base::json::parse(one_meeting(R"("previousVersion":{"b":1,"a":{"d":2.5,"c":[3,"x"]},"B":null,"é":0})"));
  ASSERT_TRUE(given.ok());
  auto meetings = read_meetings(*given);
  ASSERT_TRUE(meetings.ok()) << meetings.error();
  EXPECT_EQ(meetings_compact(*meetings),
            one_meeting(R"("previousVersion":{"B":null,"a":{"c":[3,"x"],"d":2.5},"b":1,"é":0})"));
}

TEST(RecordWriterTest, FileTextRefusesWhatCouldNotBeReadBack) {
  // Builds `levels` nested arrays on previousVersion: one array first, then levels - 1 more, each
  // pushed into the innermost so far.
  auto with_depth = [](std::size_t levels) {
    MeetingData m;
    m.previousVersion = base::json::Sorted::array();
    base::json::Sorted* inner = &*m.previousVersion;
    for (std::size_t i = 1; i < levels; ++i) {
      inner->push_back(base::json::Sorted::array());
      inner = &inner->back();
    }
    return m;
  };
  // 125 arrays put the file text at 127 levels, which reads back.
  auto fits = meetings_file_text({with_depth(125)});
  ASSERT_TRUE(fits.ok());
  EXPECT_TRUE(read_meetings(std::string_view(*fits)).ok());
  EXPECT_FALSE(meetings_file_text({with_depth(126)}).ok());
  // The pretty writer cannot fail and yields text the reader rejects at 126 arrays. That is the
  // reason meetings_file_text refuses at the same depth.
  EXPECT_FALSE(read_meetings(std::string_view(meetings_pretty({with_depth(126)}))).ok());
}

TEST(RecordWriterTest, SingleRecordsOfEachType) {
  // A non-integral double keeps its shortest form, 1.5.
  EXPECT_EQ(jr::write_record(MeetingCapture{"/c.jpg", 1.5}, false), R"({"path":"/c.jpg","elapsedSec":1.5})");
  EXPECT_EQ(jr::write_record(FolderData{"f", "n", "u"}, true),
            "{\n  \"id\": \"f\",\n  \"name\": \"n\",\n  \"accountUid\": \"u\"\n}");
  // noName set to true is kept, and absent optional members stay absent through a list read and
  // write.
  auto participants = jr::read_list_text<ParticipantData>(R"([{"id":"a","name":"b","originalName":"c","noName":true}])");
  ASSERT_TRUE(participants.ok()) << participants.error();
  EXPECT_EQ(jr::write_list(*participants, false), R"([{"id":"a","name":"b","originalName":"c","noName":true}])");
}

}  // namespace
}  // namespace store

namespace store {
namespace {

TEST(RecordJsonTest, DispatcherConversionsFollowTheReaderAndWriter) {
  const MeetingData m = full_meeting();
  base::json::Ordered value = m;
  // A single converted meeting equals the compact list with its outer brackets cut off.
  EXPECT_EQ(base::json::dump_compact(value), meetings_compact({m}).substr(1, meetings_compact({m}).size() - 2));
  EXPECT_EQ(meetings_compact({value.get<MeetingData>()}), meetings_compact({m}));
  auto bad = *base::json::parse(R"({"id":"1","title":"t"})");
  try {
    (void)bad.get<MeetingData>();
    FAIL() << "accepted a record without `date`";
  } catch (const std::exception& e) {
    // The first table field missing after `id` and `title` is `date`, and the thrown text is
    // exactly the reader's message.
    EXPECT_STREQ(e.what(), "missing field `date`");
  }
  base::json::Ordered folder = FolderData{"f", "n", {}};
  // An empty accountUid is omitted, as in the list writer.
  EXPECT_EQ(base::json::dump_compact(folder), R"({"id":"f","name":"n"})");
}

}  // namespace
}  // namespace store
