/*
 * Tests for the transcript speaker functions, each run against a fresh DataFolder whose data and
 * home directories lie in a temporary directory. They check which lines a rename matches, that
 * renames touch only transcripts inside the output folder and leave the file in place when there
 * is nothing to do, the order and filtering of the sample-file lookup, participant counting over
 * saved meetings and a shared fixture, and the backend call against a standin server that answers
 * with scripted responses in turn.
 */
#include "speakers/transcript_speakers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/shared_fixtures.hpp"
#include "base/testing.hpp"
#include "speakers/test_support.hpp"
#include "store/meeting_store.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

using base::testing::ScopedEnv;
using speakers::testing::DataFolder;

// Cases cover a label that is a prefix of another, a fullwidth colon, a leading space, a label
// mid-line, CRLF endings, a bare label, and empty or break-only text.
TEST(RenameSpeakerLines, RenamesOnlyLinesThatBeginWithTheLabelAndAColon) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"SPEAKER_1: a\nSPEAKER_10: b\n", "田中: a\nSPEAKER_10: b\n"},
      {"SPEAKER_1：全角\n SPEAKER_1: blank\nx SPEAKER_1: y", "SPEAKER_1：全角\n SPEAKER_1: blank\nx SPEAKER_1: y"},
      {"SPEAKER_1:a\r\nSPEAKER_1:b\r\n", "田中:a\r\n田中:b\r\n"},
      {"SPEAKER_1:", "田中:"},
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(speakers::rename_speaker_lines(c.text, "SPEAKER_1", "田中"), c.expected) << c.text;
}

TEST(RenameSpeakerInTranscript, RewritesTheFileOrLeavesItAsItWas) {
  DataFolder data;
  const auto path = data.output() / "transcript_1.txt";
  base::testing::write(path, "SPEAKER_1: a\nSPEAKER_2: b");
  // Both names are trimmed before matching, so " SPEAKER_1 " and " 田中\t" act as "SPEAKER_1" and
  // "田中".
  auto renamed = speakers::rename_speaker_in_transcript(path.string(), " SPEAKER_1 ", " 田中\t");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(*renamed, "田中: a\nSPEAKER_2: b");
  EXPECT_EQ(base::testing::read(path), *renamed);

  // The inode is recorded so each no-op call below can be checked for leaving the same file in
  // place.
  struct stat before {};
  ::stat(path.c_str(), &before);
  // " " trims to an empty new name, "" is an empty old name, and equal names are a no-op; each
  // returns the current text.
  for (auto [from, to] : {std::pair{"SPEAKER_2", " "}, {"", "x"}, {"田中", "田中"}}) {
    EXPECT_EQ(*speakers::rename_speaker_in_transcript(path.string(), from, to), *renamed);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten for " << from;
  }
  // A label that occurs nowhere: the same text, written again.
  EXPECT_EQ(*speakers::rename_speaker_in_transcript(path.string(), "SPEAKER_9", "X"), *renamed);

  // A file outside the output folder and a missing file inside it both give the read-failure text,
  // and the outside file keeps its content.
  base::testing::write(data.dir / "elsewhere" / "transcript_2.txt", "SPEAKER_1: a");
  for (const auto& refused : {data.dir / "elsewhere" / "transcript_2.txt", data.output() / "transcript_9.txt"})
    EXPECT_EQ(speakers::rename_speaker_in_transcript(refused.string(), "SPEAKER_1", "X").error(),
              "文字起こしの読み込みに失敗しました。");
  EXPECT_EQ(base::testing::read(data.dir / "elsewhere" / "transcript_2.txt"), "SPEAKER_1: a");
}

TEST(ReadSpeakerSamples, UsesTheFirstPathWhoseStampLeadsToAUsableFile) {
  DataFolder data;
  const auto out = data.output();
  EXPECT_TRUE(speakers::read_speaker_samples(std::nullopt, std::nullopt).empty());
  // SPEAKER_00 uses all four span forms, including an extra key and a null text. Both SPEAKER_01
  // spans are out of range, so that label disappears and each found case has exactly one label.
  base::testing::write(out / "speaker_samples_5.json", R"({
    "SPEAKER_00": [{"start": 1, "end": 2.5, "text": "こんにちは", "x": 0}, [3, 4], [5, 6, "t"], {"start": 7, "end": 8, "text": null}],
    "SPEAKER_01": [{"start": -1, "end": 2}, [3, 3]]
  })");
  // A span without "end" makes stamp 6's file unusable as a whole.
  base::testing::write(out / "speaker_samples_6.json", R"({"SPEAKER_00": [{"start": 1}]})");
  // This file has the right name but lies outside the output folder, so the elsewhere case finds
  // nothing.
  base::testing::write(data.dir / "elsewhere" / "speaker_samples_5.json", R"({"SPEAKER_09": [[1, 2]]})");

  const std::string transcript = (out / "transcript_5.txt").string();
  const struct {
    std::optional<std::string> embeddings;
    std::optional<std::string> transcript;
    bool found;
  } cases[] = {
      {(out / "embeddings_5.json").string(), std::nullopt, true},
      {(out / "embeddings_9.json").string(), transcript, true},  // no samples for 9: falls back
      {(out / "embeddings_6.json").string(), transcript, true},  // 6 is malformed: falls back
      {(data.dir / "elsewhere" / "embeddings_5.json").string(), std::nullopt, false},
      {(out / "other.json").string(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto samples = speakers::read_speaker_samples(c.embeddings, c.transcript);
    if (!c.found) {
      EXPECT_TRUE(samples.empty()) << *c.embeddings;
      continue;
    }
    ASSERT_EQ(samples.size(), 1u) << *c.embeddings;
    const auto& spans = samples.at("SPEAKER_00");
    nlohmann::ordered_json written = nlohmann::ordered_json::array();
    for (const auto& span : spans) written.push_back(speakers::to_json(span));
    // Numbers come back as doubles, and text is left out both for [3, 4] and for the null text.
    EXPECT_EQ(written.dump(),
              R"([{"start":1.0,"end":2.5,"text":"こんにちは"},{"start":3.0,"end":4.0},{"start":5.0,"end":6.0,"text":"t"},)"
              R"({"start":7.0,"end":8.0}])");
  }
}

TEST(ListNamedParticipants, CountsTrimmedNamesAcrossMeetings) {
  DataFolder data;
  EXPECT_TRUE(speakers::list_named_participants().empty());
  auto meeting = [](std::vector<std::string> names) {
    store::MeetingData m;
    m.id = names.front();
    for (auto& n : names) m.participants.push_back({.id = "p", .name = n});
    return m;
  };
  // "田中 " trims to match "田中", and "SPEAKER_3" and the blank name are skipped. In the expected
  // rows, 佐藤 comes before 田中 at count 2, and Ann, Bob and Speaker follow at count 1 in byte order.
  ASSERT_TRUE(store::save_meetings({meeting({"田中 ", "SPEAKER_3", "佐藤", "  "}), meeting({"田中", "Speaker", "Bob"}),
                                    meeting({"佐藤", "Ann"})})
                  .ok());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : speakers::list_named_participants()) rows.push_back(speakers::to_json(row));
  EXPECT_EQ(rows.dump(),
            R"([{"count":2,"name":"佐藤"},{"count":2,"name":"田中"},{"count":1,"name":"Ann"},)"
            R"({"count":1,"name":"Bob"},{"count":1,"name":"Speaker"}])");
  // An unparseable meetings file gives an empty list rather than stale rows.
  base::testing::write(data.dir / "data" / "meetings.json", "not json");
  EXPECT_TRUE(speakers::list_named_participants().empty());
}

// The UI's finishing card reads the same rows: a name listed here is one it
// neither counts nor opens as still to be named, and one left out is.
TEST(ListNamedParticipants, ListsExactlyThePersonsNamesOfTheSharedCases) {
  DataFolder data;
  std::vector<std::pair<std::string, bool>> rows;
  // Only fixture entries that carry a "person" flag are used. Each one pairs a name text with
  // whether it counts as a person's name.
  for (const auto& c : base::testing::shared_fixture("speaker_labels.json")) {
    if (c.contains("person")) rows.emplace_back(c.at("text").get<std::string>(), c.at("person").get<bool>());
  }
  ASSERT_FALSE(rows.empty());
  auto meeting_of = [](const std::vector<std::pair<std::string, bool>>& names) {
    store::MeetingData m;
    m.id = "m";
    for (const auto& [name, person] : names) m.participants.push_back({.id = "p", .name = name});
    return m;
  };
  // Sums the counts, so every listed occurrence counts once.
  auto listed = [] {
    std::uint32_t total = 0;
    for (const auto& row : speakers::list_named_participants()) total += row.count;
    return total;
  };
  // One meeting with every name, then each name alone.
  ASSERT_TRUE(store::save_meetings({meeting_of(rows)}).ok());
  const auto persons = std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.second; });
  EXPECT_EQ(listed(), static_cast<std::uint32_t>(persons));
  for (const auto& row : rows) {
    ASSERT_TRUE(store::save_meetings({meeting_of({row})}).ok());
    EXPECT_EQ(listed(), row.second ? 1u : 0u) << row.first;
  }
}

TEST(IdentifySpeakers, AnswersTheBackendsNamesOrAnEmptyError) {
  // The route's four scripted answers are used in order. The first yields the names checked below.
  // Then come a 500, a JSON array, and an object with a non-string value, each of which must give
  // an empty error text.
  standins::Standin standin({.scenario = R"({"token": "tok", "routes": {"POST /api/identify-speakers": [
      {}, {"status": 500, "json": {"error": "x"}}, {"json": ["a"]}, {"json": {"SPEAKER_00": 1}}]}})"});
  ScopedEnv url("QUELLON_BACKEND_URL", standin.base_url());
  ScopedEnv token("QUELLON_APP_TOKEN", "tok");
  auto names = speakers::identify_speakers("SPEAKER_00: こんにちは\nSPEAKER_01: はい");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::map<std::string, std::string>{{"SPEAKER_00", "田中"}, {"SPEAKER_01", "佐藤"}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(speakers::identify_speakers("SPEAKER_00: x").error(), "");
  const auto requests = standin.requests("POST /api/identify-speakers");
  // One request is recorded per call; only the first call's body and content type are inspected.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["body"]["json"], nlohmann::json({{"transcript", "SPEAKER_00: こんにちは\nSPEAKER_01: はい"}}));
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
}

}  // namespace
