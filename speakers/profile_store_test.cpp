/*
 * Tests the profile file's exact byte layout, the loading and quarantine of damaged files, the
 * listing summary, and rename and delete, including merging and lock timeouts. It also tests the
 * meeting merge. Each test works in its own DataFolder holding the profile file. Tests that check
 * dates install a fake clock fixed at a midday instant, so today_local_date is predictable.
 */
#include "speakers/profile_store.hpp"

#include <chrono>
#include <future>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/testing.hpp"
#include "speakers/profile_commands.hpp"
#include "speakers/profile_lock.hpp"
#include "speakers/test_support.hpp"

namespace {

using base::json::Sorted;
using speakers::testing::DataFolder;
using namespace std::chrono_literals;

// Noon UTC on 2025-01-31 is that date in every time zone within ±11 h.
std::chrono::system_clock::time_point jan_31() { return std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 12h; }

// Key order is by bytes, so "B" precedes "b" and the UTF-8 name sorts last; floats print in
// shortest form (1.0 as 1), and strings keep non-ASCII text unescaped.
TEST(ProfileWriter, WritesSortedKeysTwoSpacesShortestFloatsNoFinalLineBreak) {
  speakers::ProfileMap map;
  map["あ"] = Sorted::object();
  map["b"] = Sorted{{"count", 3}, {"samples", Sorted::array()}, {"zeta", Sorted{{"y", true}, {"X", nullptr}}}};
  map["B"] = Sorted{{"samples", Sorted::array({Sorted::array({0.1, 1e-7, 1.0, -2.5, 123456789.125})})},
                    {"note", "a \"quote\"\n\t日本"}};
  auto bytes = speakers::serialize_profiles(map);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"B\": {\n"
            "    \"note\": \"a \\\"quote\\\"\\n\\t日本\",\n"
            "    \"samples\": [\n"
            "      [\n"
            "        0.1,\n"
            "        1e-07,\n"
            "        1,\n"
            "        -2.5,\n"
            "        123456789.125\n"
            "      ]\n"
            "    ]\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"count\": 3,\n"
            "    \"samples\": [],\n"
            "    \"zeta\": {\n"
            "      \"X\": null,\n"
            "      \"y\": true\n"
            "    }\n"
            "  },\n"
            "  \"あ\": {}\n"
            "}");
  // An empty map is the two bytes {} with no line break.
  EXPECT_EQ(*speakers::serialize_profiles({}), "{}");
}

TEST(ProfileWriter, RefusesNumbersJsonCannotHold) {
  speakers::ProfileMap map;
  // A NaN nested inside a sample makes the whole document fail to serialise.
  map["x"] = Sorted{{"samples", Sorted::array({Sorted::array({std::nan("")})})}};
  EXPECT_FALSE(speakers::serialize_profiles(map).ok());
}

TEST(ProfileFile, ReadsDamagedAndMissingFilesAsNoProfiles) {
  DataFolder data;
  EXPECT_EQ(speakers::load_profiles_file(data.profiles()).state, speakers::ProfileFileState::missing);
  // An empty file is damaged, not missing, because it exists but does not parse.
  for (const char* text : {"not json", "[1, 2]", ""}) {
    data.put_profiles(text);
    auto loaded = speakers::load_profiles_file(data.profiles());
    EXPECT_EQ(loaded.state, speakers::ProfileFileState::damaged) << text;
    EXPECT_TRUE(loaded.profiles.empty());
  }
  // A non-object value such as a bare 5 still loads as an entry, giving two.
  data.put_profiles(R"({"田中": {"count": 1}, "Ann": 5})");
  auto loaded = speakers::load_profiles_file(data.profiles());
  EXPECT_EQ(loaded.state, speakers::ProfileFileState::ok);
  EXPECT_EQ(loaded.profiles.size(), 2u);
}

TEST(ProfileFile, WritesPrivatelyAndQuarantinesADamagedFileFirst) {
  DataFolder data;
  data.put_profiles("{broken");
  auto loaded = speakers::load_profiles_file(data.profiles());
  loaded.profiles["Ann"] = Sorted{{"count", 1}};
  // The damaged state from loading is passed back, so the writer moves "{broken" aside before
  // writing.
  ASSERT_TRUE(speakers::write_profiles_map(loaded.profiles, loaded.state).ok());
  struct stat st {};
  ASSERT_EQ(::stat(data.profiles().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int corrupt = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data.dir / "data")) {
    if (entry.path().filename().string().starts_with("speaker_profiles.json.corrupt_")) {
      ++corrupt;
      EXPECT_EQ(base::testing::read(entry.path()), "{broken");
    }
  }
  // Exactly one quarantined copy, holding the original bytes.
  EXPECT_EQ(corrupt, 1);
}

TEST(ListSpeakerProfiles, SummarisesEachProfile) {
  DataFolder data;
  EXPECT_TRUE(speakers::list_speaker_profiles().empty());
  data.put_profiles(R"({
    "b": {"samples": [[1, 0, 0], [0.6, 0.8, 0], [1, 2, 3, 4]], "count": 2, "updated_at": "2025-01-02"},
    "a": {"samples": [{"embedding": [1, 2]}, {"embedding": [3, 4]}], "count": 1.5},
    "Z": {"samples": [[0, 0], [1, 1], [1, "x", 2]], "count": 99999999999999999999},
    "n": 7
  })");
  auto rows = speakers::list_speaker_profiles();
  ASSERT_EQ(rows.size(), 4u);
  // Rows come in byte order, with "Z" before the lower-case names.
  EXPECT_EQ(rows[0].name, "Z");
  // The count literal does not fit in 64 bits, so count_of gives 0.
  EXPECT_EQ(rows[0].count, 0);
  EXPECT_EQ(rows[0].dim, 2u);
  // [1, "x", 2] reads as [1, 2]; the zero vector is skipped.
  ASSERT_TRUE(rows[0].minInternalSimilarity.has_value());
  // Comparing [1, 1] with [1, 2] gives 3 / (√2 × √5) = 3 / √10 ≈ 0.948683.
  EXPECT_NEAR(*rows[0].minInternalSimilarity, 0.9486832980505138, 1e-12);
  EXPECT_EQ(rows[1].name, "a");
  // A count of 1.5 is not an integer and gives 0; object-form samples give no vectors, hence dim 0
  // and no similarity.
  EXPECT_EQ(rows[1].count, 0);
  EXPECT_EQ(rows[1].dim, 0u);
  EXPECT_FALSE(rows[1].minInternalSimilarity);
  EXPECT_EQ(rows[2].name, "b");
  EXPECT_EQ(rows[2].count, 2);
  EXPECT_EQ(rows[2].updatedAt, "2025-01-02");
  EXPECT_EQ(rows[2].dim, 3u);
  // [1, 2, 3, 4] differs in length and is skipped, leaving [1, 0, 0] against [0.6, 0.8, 0] = 0.6.
  EXPECT_DOUBLE_EQ(*rows[2].minInternalSimilarity, 0.6);
  EXPECT_EQ(rows[3].name, "n");
  // A non-object value yields only defaults, and to_json writes the missing similarity as null.
  EXPECT_EQ(speakers::to_json(rows[3]).dump(),
            R"({"name":"n","count":0,"updatedAt":"","dim":0,"minInternalSimilarity":null})");
}

TEST(RenameSpeakerProfile, MergesIntoAnExistingProfile) {
  DataFolder data;
  base::FakeClock clock(jan_31());
  base::ScopedClock scoped(clock);
  data.put_profiles(R"({
    "Src": {"samples": [[3], [4], [5]], "count": 2, "pyannote_voiceprint": {"data": "v", "created_at": 1}, "x": 1},
    "Dst": {"samples": [[1], {"embedding": [2]}, [2.5], [2.75]], "count": 3, "updated_at": "2020-01-01", "keep": "me"}
  })");
  // Trimming turns "  Dst " into an existing name, so the two profiles merge instead of one being
  // moved.
  ASSERT_TRUE(speakers::rename_speaker_profile("Src", "  Dst ").ok());
  auto doc = data.read_profiles();
  EXPECT_FALSE(doc.contains("Src"));
  // Seven samples trim to the last five, dropping [1] and the object-form sample; the counts add
  // to 3 + 2 = 5; Src's voiceprint and "x" are lost while Dst's "keep" stays.
  EXPECT_EQ(doc["Dst"].dump(),
            R"({"count":5,"keep":"me","samples":[[2.5],[2.75],[3],[4],[5]],"updated_at":"2025-01-31"})");
}

TEST(RenameSpeakerProfile, MovesReplacesOrRefuses) {
  DataFolder data;
  // Missing names fail without creating the profile file.
  EXPECT_EQ(speakers::rename_speaker_profile("A", "B").error(), "元の話者が見つかりませんでした。");
  EXPECT_EQ(speakers::delete_speaker_profile("A").error(), "その話者が見つかりませんでした。");
  EXPECT_FALSE(std::filesystem::exists(data.profiles()));

  const std::string original = R"({"A": {"count": 1, "updated_at": "2020-01-01"}, "N": 5})";
  data.put_profiles(original);
  // The ideographic space is trimmed too, leaving an empty name.
  EXPECT_EQ(speakers::rename_speaker_profile("A", " \u3000 ").error(), "名前を入力してください。");
  // Trimmed to the old name: success with no rewrite, so the original formatting survives byte for
  // byte.
  ASSERT_TRUE(speakers::rename_speaker_profile("A", " A ").ok());
  EXPECT_EQ(base::testing::read(data.profiles()), original);  // nothing written

  // Onto a value that is not a profile object: the source moves unchanged.
  ASSERT_TRUE(speakers::rename_speaker_profile("A", "N").ok());
  EXPECT_EQ(data.read_profiles().dump(), R"({"N":{"count":1,"updated_at":"2020-01-01"}})");
  ASSERT_TRUE(speakers::rename_speaker_profile("N", "  新しい名前 ").ok());
  EXPECT_EQ(data.read_profiles().dump(), R"({"新しい名前":{"count":1,"updated_at":"2020-01-01"}})");
  ASSERT_TRUE(speakers::delete_speaker_profile("新しい名前").ok());
  // Deleting the last profile leaves a file holding only {}.
  EXPECT_EQ(base::testing::read(data.profiles()), "{}");
}

TEST(RenameSpeakerProfile, RenameAndDeleteGiveUpWhenTheWriteLockStaysTaken) {
  DataFolder data;
  const std::string original = R"({"A": {"count": 1}})";
  data.put_profiles(original);
  // Held by this thread, so the worker threads' tries always fail.
  auto held = speakers::take_profile_write_lock();
  ASSERT_TRUE(held.owns_lock());
  base::FakeClock clock;
  base::ScopedClock scoped(clock);
  const auto start = clock.steady_now();
  auto rename = std::async(std::launch::async, [] { return speakers::rename_speaker_profile("A", "B"); }).get();
  auto remove = std::async(std::launch::async, [] { return speakers::delete_speaker_profile("A"); }).get();
  EXPECT_EQ(rename.error(), "話者プロファイルの保存に失敗しました。");
  EXPECT_EQ(remove.error(), "話者プロファイルの保存に失敗しました。");
  // Each call waited its full 150 s on the fake clock, so together at least 300 s passed.
  EXPECT_GE(clock.steady_now() - start, 300s);
  // Neither call wrote.
  EXPECT_EQ(base::testing::read(data.profiles()), original);
}

TEST(MergeMeetingSpeakers, AddsNamedSpeakersSamplesWithCountAndDate) {
  DataFolder data;
  base::FakeClock clock(jan_31());
  base::ScopedClock scoped(clock);
  data.put_profiles(R"({
    "田中": {"samples": [[1], [2], [3], [4], [5]], "count": 7, "pyannote_voiceprint": {"data": "v", "created_at": 3}},
    "Old": 12
  })");
  const std::string map = R"({"SPEAKER_00": " 田中 ", "SPEAKER_01": "Ann", "SPEAKER_02": "SPEAKER_02",
                              "SPEAKER_03": "", "SPEAKER_04": "Bob", "SPEAKER_05": "Old"})";
  const std::string embeddings = R"({"SPEAKER_00": [6], "SPEAKER_01": {"embedding": [0.5, "x", 1]},
                                     "SPEAKER_02": [9], "SPEAKER_03": [9], "SPEAKER_04": ["no"], "SPEAKER_05": [7]})";
  auto changed = speakers::merge_meeting_speakers(data.profiles(), map, embeddings);
  ASSERT_TRUE(changed.ok()) << changed.error();
  // SPEAKER_04's embedding has no numbers and SPEAKER_02 names itself, so neither creates a
  // profile; the list is in byte order.
  EXPECT_EQ(*changed, (std::vector<std::string>{"Ann", "Old", "田中"}));
  // ["x"] is dropped from SPEAKER_01's embedding, the bare 12 becomes a fresh profile, and the
  // first profile drops its oldest sample and counts 7 + 1 = 8.
  EXPECT_EQ(data.read_profiles().dump(),
            R"({"Ann":{"count":1,"samples":[[0.5,1]],"updated_at":"2025-01-31"},)"
            R"("Old":{"count":1,"samples":[[7]],"updated_at":"2025-01-31"},)"
            R"("田中":{"count":8,"pyannote_voiceprint":{"created_at":3,"data":"v"},)"
            R"("samples":[[2],[3],[4],[5],[6]],"updated_at":"2025-01-31"}})");
}

TEST(MergeMeetingSpeakers, WritesNothingWithoutANamedEmbeddingAndRefusesBadInput) {
  DataFolder data;
  const std::string original = R"({"A": {"count": 1}})";
  data.put_profiles(original);
  // White-space-only embeddings return early with no write.
  EXPECT_TRUE(speakers::merge_meeting_speakers(data.profiles(), R"({"SPEAKER_00": "A"})", "  ")->empty());
  // A label mapped to itself merges nothing, so the file is unchanged.
  EXPECT_TRUE(speakers::merge_meeting_speakers(data.profiles(), R"({"SPEAKER_00": "SPEAKER_00"})",
                                               R"({"SPEAKER_00": [1]})")->empty());
  EXPECT_EQ(base::testing::read(data.profiles()), original);
  // A non-object map and unparsable embeddings are both errors.
  EXPECT_FALSE(speakers::merge_meeting_speakers(data.profiles(), "[]", "{}").ok());
  EXPECT_FALSE(speakers::merge_meeting_speakers(data.profiles(), "{}", "not json").ok());
}

}  // namespace
