#include "speakers/enroll.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "speakers/profile_commands.hpp"
#include "speakers/test_support.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

using base::testing::ScopedEnv;
using speakers::EnrollSegment;
using namespace std::chrono_literals;

using Plan = std::vector<std::pair<double, double>>;

TEST(PlanClips, TakesTheLongestSegmentsWithinTheBudget) {
  const struct {
    std::vector<EnrollSegment> segments;
    Plan expected;
  } cases[] = {
      {{{0, 10}, {20, 60}}, {{20, 48}}},
      {{{100, 105}, {0, 20}, {50, 57.5}}, {{0, 20}, {50, 57.5}}},
      {{{0, 26.5}, {30, 30.8}}, {{0, 26.5}}},
      {{{0, 26.5}, {30, 33}}, {{0, 26.5}, {30, 31.5}}},
      {{{5, 5}, {-1, 4}, {9, 3}}, {}},
      {{{0, 3}, {10, 13}, {20, 22}}, {{0, 3}, {10, 13}, {20, 22}}},  // equal lengths keep their order
  };
  // Empty, negative-start and backward segments give an empty plan, and the stable sort keeps
  // equal lengths in input order.
  for (const auto& c : cases) EXPECT_EQ(speakers::plan_clips(c.segments), c.expected);
}

// Extra keys are ignored and integers are read as doubles; a missing end or a string start throws.
TEST(EnrollSegment, ReadsObjectsAndPairs) {
  EnrollSegment a = base::json::Ordered::parse(R"({"start": 1, "end": 2.5, "x": 0})").get<EnrollSegment>();
  EnrollSegment b = base::json::Ordered::parse("[3, 4]").get<EnrollSegment>();
  EXPECT_EQ(std::pair(a.start, a.end), std::pair(1.0, 2.5));
  EXPECT_EQ(std::pair(b.start, b.end), std::pair(3.0, 4.0));
  EXPECT_ANY_THROW(base::json::Ordered::parse(R"({"start": 1})").get<EnrollSegment>());
  EXPECT_ANY_THROW(base::json::Ordered::parse(R"(["1", 2])").get<EnrollSegment>());
}

// A data folder, a 40 s recording and the processing service's stand-in; the
// waits between polls pass on a fake clock.
struct Enrolment : speakers::testing::DataFolder {
  base::FakeClock clock;
  // While `scoped` lives, the waits between polls move the fake clock instead of sleeping.
  base::ScopedClock scoped{clock};
  standins::Standin standin;
  ScopedEnv url{"QUELLON_PROCESSING_URL", standin.base_url()};
  ScopedEnv token{"QUELLON_APP_TOKEN", "test-token"};
  std::filesystem::path audio = dir / "imported" / "meeting.wav";

  explicit Enrolment(std::string scenario = "") : standin({.scenario = std::move(scenario)}) {
    std::filesystem::create_directories(audio.parent_path());
    auto made = base::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=300:duration=40", "-ar", "16000", "-ac", "1", audio.string()},
                          60s);
    EXPECT_TRUE(made && made->status.success());
  }
  // Checks that no vp_tmp_ entry is left in the output folder.
  bool temp_folder_left() const {
    if (!std::filesystem::exists(output())) return false;
    for (const auto& e : std::filesystem::directory_iterator(output()))
      if (e.path().filename().string().starts_with("vp_tmp_")) return true;
    return false;
  }
};

TEST(EnrollVoiceprint, StoresTheVoiceprintOnceUnderTheTrimmedName) {
  Enrolment e;
  e.put_profiles(R"({"田中": {"samples": [[1, 2]], "count": 4, "updated_at": "2020-01-01"}})");
  // The plan is (0, 20) then (21, 28.5), 27.5 s in all, so the 5 s segment is dropped.
  const std::vector<EnrollSegment> segments{{30, 35}, {0, 20}, {21, 28.5}};
  ASSERT_TRUE(speakers::enroll_voiceprint(" 田中 ", e.audio.string(), segments).ok());
  EXPECT_FALSE(e.temp_folder_left());

  auto doc = e.read_profiles();
  EXPECT_EQ(doc["田中"]["samples"].dump(), "[[1,2]]");
  EXPECT_EQ(doc["田中"]["count"], 4);
  EXPECT_EQ(doc["田中"]["pyannote_voiceprint"]["data"], standins::meeting_fixture()["voiceprint"]);
  EXPECT_TRUE(doc["田中"]["pyannote_voiceprint"]["created_at"].is_number_unsigned());

  const auto uploads = e.standin.requests("POST /voiceprint");
  ASSERT_EQ(uploads.size(), 1u);
  const auto& part = uploads[0]["body"]["multipart"][0];
  EXPECT_EQ(part["name"], "file");
  EXPECT_EQ(part["filename"], "clip.wav");
  EXPECT_EQ(part["content_type"], "audio/wav");
  // 20 s and 7.5 s of 16 kHz mono 16-bit audio; the 5 s segment is not used.
  const double seconds = (part["size"].get<double>() - 44) / 32000.0;
  EXPECT_NEAR(seconds, 27.5, 0.1);

  // Enrolled once: a second call sends nothing.
  ASSERT_TRUE(speakers::enroll_voiceprint("田中", e.audio.string(), segments).ok());
  EXPECT_EQ(e.standin.requests("POST /voiceprint").size(), 1u);
}

TEST(EnrollVoiceprint, DoesNothingWithoutUsableInput) {
  Enrolment e;
  const std::vector<EnrollSegment> usable{{0, 5}};
  // A missing file, a folder, a blank name, no segments and only unusable segments each end
  // quietly.
  EXPECT_TRUE(speakers::enroll_voiceprint("A", (e.dir / "missing.wav").string(), usable).ok());
  EXPECT_TRUE(speakers::enroll_voiceprint("A", e.dir.path().string(), usable).ok());  // a folder
  EXPECT_TRUE(speakers::enroll_voiceprint(" ", e.audio.string(), usable).ok());
  EXPECT_TRUE(speakers::enroll_voiceprint("A", e.audio.string(), {}).ok());
  EXPECT_TRUE(speakers::enroll_voiceprint("A", e.audio.string(), {{4, 4}, {-2, 3}}).ok());
  EXPECT_TRUE(e.standin.requests("POST /voiceprint").empty());
  EXPECT_FALSE(std::filesystem::exists(e.profiles()));
  EXPECT_FALSE(e.temp_folder_left());
}

TEST(EnrollVoiceprint, SegmentsPastTheRecordingsEndSendAndEnrolNothing) {
  Enrolment e;  // a 40 s recording
  // Cuts past the 40 s end yield a WAV with no sound, which is under the 1 s minimum.
  const std::vector<std::vector<EnrollSegment>> past_the_end = {
      {{50, 60}},
      {{45, 48}, {41, 44.5}},
      // Half a second is left of it: less than the shortest clip.
      {{39.5, 45}},
  };
  for (const auto& segments : past_the_end) {
    EXPECT_TRUE(speakers::enroll_voiceprint("田中", e.audio.string(), segments).ok());
    EXPECT_FALSE(e.temp_folder_left());
  }
  EXPECT_TRUE(e.standin.requests("POST /voiceprint").empty());
  EXPECT_FALSE(std::filesystem::exists(e.profiles()));

  // Nothing was enrolled, so the person's real voice still is.
  ASSERT_TRUE(speakers::enroll_voiceprint("田中", e.audio.string(), {{0, 5}}).ok());
  EXPECT_EQ(e.standin.requests("POST /voiceprint").size(), 1u);
  EXPECT_TRUE(e.read_profiles()["田中"].contains("pyannote_voiceprint"));
}

TEST(EnrollVoiceprint, APollThatNeverFinishesLeavesTheFileUntouched) {
  // The poll keeps answering 202, so all 60 attempts are spent.
  Enrolment e(R"({"jobs": {"voiceprint": [{"status": 202}]}})");
  const std::string original = R"({"A": {"count": 1}})";
  e.put_profiles(original);
  const auto start = e.clock.steady_now();
  ASSERT_TRUE(speakers::enroll_voiceprint("A", e.audio.string(), {{0, 10}}).ok());
  EXPECT_EQ(e.clock.steady_now() - start, 300s);  // 60 waits of 5 s
  EXPECT_EQ(e.standin.requests("GET /result").size(), 60u);
  EXPECT_EQ(base::testing::read(e.profiles()), original);
  EXPECT_FALSE(e.temp_folder_left());
}

TEST(EnrollVoiceprint, RefusalsAndUnusableAnswersStoreNothing) {
  // The first upload is refused with 503 and the second gets an empty call id; only the third gets
  // a call id, and its poll fails with 500. That makes three uploads, one poll and no file.
  Enrolment e(R"({"routes": {"POST /voiceprint": [{"status": 503}, {"json": {"call_id": ""}}, {}]},
                 "jobs": {"voiceprint": [{"status": 500, "json": {"error": "x"}}]}})");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(speakers::enroll_voiceprint("A", e.audio.string(), {{0, 10}}).ok());
  EXPECT_EQ(e.standin.requests("POST /voiceprint").size(), 3u);
  EXPECT_EQ(e.standin.requests("GET /result").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(e.profiles()));
}

TEST(EnrollVoiceprint, AConcurrentRenameIsKept) {
  // The upload is held long enough for a rename to land meanwhile.
  Enrolment e(R"({"routes": {"POST /voiceprint": [{"delay_ms": 1500}]}})");
  e.put_profiles(R"({"Old": {"count": 2}, "田中": {"count": 1}})");
  // Runs on another thread, so the rename can land while the upload is held.
  auto enrolment = std::async(std::launch::async, [&] { return speakers::enroll_voiceprint("田中", e.audio.string(), {{0, 10}}); });
  ASSERT_TRUE(e.standin.wait_for_requests("POST /voiceprint", 1, 30s));
  ASSERT_TRUE(speakers::rename_speaker_profile("Old", "New").ok());
  ASSERT_TRUE(enrolment.get().ok());
  auto doc = e.read_profiles();
  EXPECT_FALSE(doc.contains("Old"));
  // The voiceprint is stored after re-reading the file under the lock, so the rename made
  // meanwhile survives.
  EXPECT_EQ(doc["New"].dump(), R"({"count":2})");
  EXPECT_TRUE(doc["田中"].contains("pyannote_voiceprint"));
}

// The damaged file is kept aside under a speaker_profiles.json.corrupt_ name, and a new profile
// file holding the voiceprint is written.
TEST(EnrollVoiceprint, NeverReplacesADamagedProfileFile) {
  Enrolment e;
  e.put_profiles("{damaged");
  ASSERT_TRUE(speakers::enroll_voiceprint("A", e.audio.string(), {{0, 10}}).ok());
  EXPECT_TRUE(e.read_profiles()["A"].contains("pyannote_voiceprint"));
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(e.dir / "data"))
    if (entry.path().filename().string().starts_with("speaker_profiles.json.corrupt_"))
      kept = base::testing::read(entry.path()) == "{damaged";
  EXPECT_TRUE(kept);
}

}  // namespace
