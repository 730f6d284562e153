#include "speakers/save_profiles.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock_test_support.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "base/text.hpp"
#include "speakers/profile_lock.hpp"
#include "speakers/test_support.hpp"

namespace {

using base::testing::ScopedEnv;
using speakers::testing::DataFolder;
using namespace std::chrono_literals;

const std::string bin_dir = QUELLON_BIN_DIR;

std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// ---- forgetting -------------------------------------------------------------

// The target is e1; [49, 9, 3, 3] has length 50, so its similarity is exactly 0.98.
const std::string embeddings = R"({"SPEAKER_00": [1, 0, 0, 0], "SPEAKER_01": [1, "x", 0, 0], "SPEAKER_02": []})";

// With the default 0.98, Boundary scores exactly 0.98, empties and has no voiceprint, so it is
// dropped yet still named. Voice loses both samples, including the object form, keeps its
// voiceprint and gets count 1 minus 2 floored to 0. NoCount has no count and ends at 0. Below
// scores 0.96 and is untouched. Mixed loses only its object sample, going from 9 to 8. Other is
// not an object.
TEST(ForgetInFile, RemovesSamplesFromTheThresholdUpAndDropsEmptiedProfiles) {
  DataFolder data;
  // Unsets the variable so the default threshold applies whatever the surrounding environment
  // holds.
  ScopedEnv unset("QUELLON_PROFILE_DUP_THRESHOLD", std::nullopt);
  data.put_profiles(R"({
    "Boundary": {"samples": [[49, 9, 3, 3]], "count": 1},
    "Voice": {"samples": [[1, 0, 0, 0], {"embedding": [2, 0, 0, 0], "k": 1}], "count": 1,
              "pyannote_voiceprint": {"data": "v", "created_at": 1}},
    "NoCount": {"samples": [[1, 0, 0, 0], [0, 1, 0, 0]]},
    "Below": {"samples": [[48, 14, 0, 0]], "count": 4},
    "Mixed": {"samples": [[1, 0], [1, "x", 0, 0], {"embedding": [1, 0, 0, 0]}], "count": 9},
    "Other": 3
  })");
  auto removed = speakers::forget_in_file(data.profiles(), embeddings, "SPEAKER_00");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, names({"Boundary", "Mixed", "NoCount", "Voice"}));
  // The dump lists keys in sorted order, and the returned names come in that same ascending order.
  EXPECT_EQ(data.read_profiles().dump(),
            R"({"Below":{"count":4,"samples":[[48,14,0,0]]},)"
            R"("Mixed":{"count":8,"samples":[[1,0],[1,"x",0,0]]},)"
            R"("NoCount":{"count":0,"samples":[[0,1,0,0]]},)"
            R"("Other":3,)"
            R"("Voice":{"count":0,"pyannote_voiceprint":{"created_at":1,"data":"v"},"samples":[]}})");
}

TEST(ForgetInFile, ThresholdComesFromTheEnvironment) {
  const struct {
    const char* value;
    std::vector<std::string> expected;
  } cases[] = {
      // At 0 a sample of another length (similarity 0) goes; a negative one stays.
      {" 0 ", names({"Neg0", "Short"})},
      {"0.5", names({"Neg0"})},
      {"abc", {}},
      {"", {}},
  };
  // Each case gets a fresh folder because a removal rewrites the file. Neg0 scores 0.6, so it goes
  // at 0.5 and at 0; "abc" and "" fall back to 0.98, which nothing reaches.
  for (const auto& c : cases) {
    DataFolder data;
    ScopedEnv threshold("QUELLON_PROFILE_DUP_THRESHOLD", c.value);
    data.put_profiles(R"({"Short": {"samples": [[1, 0]]}, "Neg": {"samples": [[-1, 0, 0, 0]]},
                          "Neg0": {"samples": [[0.6, 0.8, 0, 0]]}})");
    auto removed = speakers::forget_in_file(data.profiles(), embeddings, "SPEAKER_00");
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, c.expected) << c.value;
  }
}

TEST(ForgetInFile, LeavesTheFileAloneWhenNothingIsSimilarEnough) {
  DataFolder data;
  const std::string original = R"({"A": {"samples": "not an array"}, "B": {"samples": [[0, 1, 0, 0]]}})";
  data.put_profiles(original);
  // SPEAKER_00 matches nothing (B scores 0 and A's samples are not an array). SPEAKER_01's vector
  // holds a string, SPEAKER_02's is empty, and SPEAKER_09 is absent, so all four return empty.
  for (const char* speaker : {"SPEAKER_00", "SPEAKER_01", "SPEAKER_02", "SPEAKER_09"})
    EXPECT_TRUE(speakers::forget_in_file(data.profiles(), embeddings, speaker)->empty()) << speaker;
  EXPECT_TRUE(speakers::forget_in_file(data.profiles(), " \n", "SPEAKER_00")->empty());
  // Nothing was removed, so the file must still be the original bytes.
  EXPECT_EQ(base::testing::read(data.profiles()), original);
  // Unparsable embeddings are an error, unlike blank text, which gives an empty list.
  EXPECT_TRUE(speakers::forget_in_file(data.profiles(), "{", "SPEAKER_00").error().starts_with("embeddings 読み込みエラー: "));
}

TEST(ForgetSpeakerVoice, ReadsTheRunsEmbeddingsFromTheOutputFolderOnly) {
  DataFolder data;
  data.put_profiles(R"({"A": {"samples": [[1, 0, 0, 0]], "pyannote_voiceprint": {}}})");
  base::testing::write(data.dir / "elsewhere" / "embeddings_1.json", embeddings);
  // A file outside the output folder and a missing one both answer empty without error.
  EXPECT_TRUE(speakers::forget_speaker_voice_blocking((data.dir / "elsewhere" / "embeddings_1.json").string(), "SPEAKER_00")
                  ->empty());
  EXPECT_TRUE(speakers::forget_speaker_voice_blocking((data.output() / "missing.json").string(), "SPEAKER_00")->empty());
  base::testing::write(data.output() / "embeddings_1.json", embeddings);
  // Only the copy inside the output folder removes A's sample; A stays because it has a voiceprint
  // key, even an empty one.
  EXPECT_EQ(*speakers::forget_speaker_voice_blocking((data.output() / "embeddings_1.json").string(), "SPEAKER_00"),
            names({"A"}));
  base::testing::write(data.output() / "embeddings_2.json", "{");
  // Unparsable embeddings reach the caller only as the generic message.
  EXPECT_EQ(speakers::forget_speaker_voice_blocking((data.output() / "embeddings_2.json").string(), "SPEAKER_00").error(),
            "声の登録を直せませんでした。");
}

// ---- the profile-write lock ----------------------------------------------------

TEST(ProfileWriteLock, SaveAndForgetGiveUpAfter150Seconds) {
  DataFolder data;
  base::testing::LogLines warnings(base::log::Level::warn, "");
  // The test holds the lock itself, so both calls below, run on another thread, cannot take it.
  auto held = speakers::take_profile_write_lock();
  ASSERT_TRUE(held.owns_lock());
  base::FakeClock clock;
  base::ScopedClock scoped(clock);
  const auto start = clock.steady_now();
  auto save = std::async(std::launch::async, [] { return speakers::save_speaker_profiles_blocking("{}", ""); }).get();
  EXPECT_EQ(save.error(), "話者プロファイルの保存に失敗しました。");
  // The wait for the lock must end between 150 and 151 s on the fake clock, with one warning and
  // no program started.
  EXPECT_GE(clock.steady_now() - start, 150s);
  EXPECT_LT(clock.steady_now() - start, 151s);
  EXPECT_EQ(warnings.lines(), names({"[save_speaker_profiles] 前の声の登録が終わらないため、今回の保存はしません"}));
  auto forget = std::async(std::launch::async, [&] {
                  return speakers::forget_speaker_voice_blocking((data.output() / "e.json").string(), "SPEAKER_00");
                }).get();
  EXPECT_EQ(forget.error(),
            "声の登録から外せませんでした (前の登録の処理が終わっていません)。しばらくしてから、名前を付け直して"
            "「名前を付けない」を選び直してください。");
}

// ---- saving through the processing program --------------------------------------

struct FakeCli : DataFolder {
  ScopedEnv cli{"QUELLON_TEST_CLI_BINARY", bin_dir + "/fake-quellon-cli"};
  ScopedEnv argv_file{"FAKE_QUELLON_CLI_ARGV_FILE", (dir / "argv.jsonl").string()};
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(dir / "argv.jsonl")) return out;
    // One JSON array per start of the program; a missing file means it was never started.
    base::text::for_each_line(base::testing::read(dir / "argv.jsonl"),
                              [&](std::string_view line) { out.push_back(nlohmann::json::parse(line)); });
    return out;
  }
};

TEST(SaveSpeakerProfiles, StartsTheProgramWithTheMapProfilesAndEmbeddings) {
  FakeCli cli;
  base::testing::write(cli.output() / "embeddings_7.json", "{}");
  const std::string map = R"({"SPEAKER_00":"田中"})";
  ASSERT_TRUE(speakers::save_speaker_profiles_blocking(map, (cli.output() / "embeddings_7.json").string()).ok());
  // "-x" as a map stays inside "--speaker-map=-x" and cannot be taken as an option.
  ASSERT_TRUE(speakers::save_speaker_profiles_blocking("-x", "").ok());
  const auto calls = cli.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string profiles = cli.profiles().string();
  // The program reads a private copy of the embeddings read through the
  // check, named in the output folder it starts in, gone once it ended.
  ASSERT_EQ(calls[0].size(), 4u);
  // The fourth argument names the private copy relative to the output folder, and that copy is
  // gone once the call returns.
  const std::string embeddings = calls[0][3].get<std::string>();
  const std::string copies = "--embeddings=_tmp_embeddings_";
  EXPECT_EQ(embeddings.substr(0, copies.size()), copies);
  EXPECT_FALSE(std::filesystem::exists(cli.output() / embeddings.substr(std::string("--embeddings=").size())));
  // The recorded list begins at the subcommand, so the program's own path is not compared.
  EXPECT_EQ(calls[0], nlohmann::json({"save-profiles", "--speaker-map=" + map, "--profiles=" + profiles, embeddings}));
  EXPECT_EQ(calls[1], nlohmann::json({"save-profiles", "--speaker-map=-x", "--profiles=" + profiles}));
}

TEST(SaveSpeakerProfiles, FailsOnAFailureStatusOrAForeignEmbeddingsPath) {
  FakeCli cli;
  {
    // A nonzero exit status fails the save.
    ScopedEnv exit_status("FAKE_QUELLON_CLI_EXIT", "3");
    EXPECT_EQ(speakers::save_speaker_profiles_blocking("{}", "").error(), "話者プロファイルの保存に失敗しました。");
  }
  base::testing::write(cli.dir / "elsewhere.json", "{}");
  EXPECT_EQ(speakers::save_speaker_profiles_blocking("{}", (cli.dir / "elsewhere.json").string()).error(),
            "話者プロファイルの保存に失敗しました。");
  // The foreign path is refused before any start, so only the failing run above is recorded.
  EXPECT_EQ(cli.calls().size(), 1u);  // the refused path started nothing
}

TEST(SaveSpeakerProfiles, KillsAProgramStillRunningAfter120Seconds) {
  FakeCli cli;
  base::testing::LogLines warnings(base::log::Level::warn, "");
  ScopedEnv hang("FAKE_QUELLON_CLI_HANG", "1");
  base::FakeClock clock;
  base::ScopedClock scoped(clock);
  const auto start = clock.steady_now();
  EXPECT_EQ(speakers::save_speaker_profiles_blocking("{}", "").error(), "話者プロファイルの保存に失敗しました。");
  EXPECT_GE(clock.steady_now() - start, 120s);
  EXPECT_LT(clock.steady_now() - start, 121s);
  EXPECT_EQ(warnings.lines(), names({"[save_speaker_profiles] 120 秒たっても終わらないので止めました"}));
}

TEST(SaveSpeakerProfiles, TheProcessingProgramMergesTheNamedSpeakers) {
  DataFolder data;
  ScopedEnv cli("QUELLON_TEST_CLI_BINARY", bin_dir + "/quellon-cli");
  data.put_profiles(R"({"田中": {"samples": [[1, 2]], "count": 1, "updated_at": "2020-01-01"}})");
  base::testing::write(data.output() / "embeddings_7.json", R"({"SPEAKER_00": [3, 4], "SPEAKER_01": [5, 6]})");
  // With the real program, SPEAKER_00's [3, 4] joins the existing sample, the count goes from 1 to
  // 2 and the date becomes today's. SPEAKER_01, mapped to its own label, adds no profile, so the
  // document keeps one entry.
  ASSERT_TRUE(speakers::save_speaker_profiles_blocking(R"({"SPEAKER_00":"田中","SPEAKER_01":"SPEAKER_01"})",
                                                       (data.output() / "embeddings_7.json").string())
                  .ok());
  auto doc = data.read_profiles();
  EXPECT_EQ(doc["田中"]["samples"].dump(), "[[1,2],[3,4]]");
  EXPECT_EQ(doc["田中"]["count"], 2);
  EXPECT_EQ(doc["田中"]["updated_at"], speakers::today_local_date());
  EXPECT_EQ(doc.size(), 1u);
}

}  // namespace
