// The speaker commands over the loopback bridge of a running application,
// against the outside services' stand-in and the real processing program.
#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "app/test_running.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

using base::testing::ScopedEnv;
using Json = base::json::Ordered;

struct SpeakerBridge : ::testing::Test {
  base::testing::TempDir runtime_dir;
  standins::Standin standin;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  ScopedEnv processing{"QUELLON_PROCESSING_URL", standin.base_url()};
  ScopedEnv backend{"QUELLON_BACKEND_URL", standin.base_url()};
  ScopedEnv token{"QUELLON_APP_TOKEN", "test-token"};
  ScopedEnv cli{"QUELLON_TEST_CLI_BINARY", std::string(QUELLON_BIN_DIR) + "/quellon-cli"};
  app::testing::Running r;
  // These paths derive from `r.dir`, so they must stay declared after `r`.
  std::filesystem::path data = r.dir / "data";
  std::filesystem::path output = data / "output";

  // ASSERT_TRUE in SetUp stops each test before its body when the application did not start.
  void SetUp() override { ASSERT_TRUE(r.start()); }

  // (status, answer) of one call from the main window.
  std::pair<int, Json> call(const std::string& command, const Json& args) {
    // The arguments travel as compact JSON to /ipc/<command>, with headers built from the
    // application's port and secret, as the main window would send them.
    auto reply = app::testing::http_request(r.port, "POST", "/ipc/" + command, app::testing::ipc_headers(r.port, r.secret),
                                            base::json::dump_compact(args));
    auto body = base::json::parse(reply.body);
    EXPECT_TRUE(body.ok()) << command << ": " << reply.body;
    // A body that is not JSON fails the test through EXPECT_TRUE, but the status is still returned
    // and the answer becomes null, so the caller's comparison fails rather than crashes.
    return {reply.status, body ? *body : Json()};
  }
  // Reads the profile file fresh on each call, so it shows the latest write; it assumes the file
  // parses.
  Json profiles() { return *base::json::parse(base::testing::read(data / "speaker_profiles.json")); }
};

TEST_F(SpeakerBridge, ProfilesAreSavedRenamedForgottenAndListed) {
  // "Old" starts with one 3-dimensional sample and no updated_at, which is why the listing below
  // shows an empty updatedAt for the renamed profile.
  base::testing::write(data / "speaker_profiles.json", R"({"Old": {"samples": [[0, 1, 0]], "count": 1}})");
  base::testing::write(output / "embeddings_5.json", R"({"SPEAKER_00": [1, 0, 0], "SPEAKER_01": [0, 0, 1]})");
  const std::string embeddings = (output / "embeddings_5.json").string();

  // SPEAKER_01 is mapped to itself, and the listing below holds only two names, so such a label
  // gets no profile; SPEAKER_00's embedding [1, 0, 0] becomes the new profile's only sample.
  EXPECT_EQ(call("save_speaker_profiles", {{"speakerMapJson", R"({"SPEAKER_00":"田中","SPEAKER_01":"SPEAKER_01"})"},
                                           {"embeddingsPath", embeddings}}),
            std::pair(200, Json(nullptr)));
  EXPECT_EQ(profiles()["田中"]["samples"].dump(), "[[1,0,0]]");

  // The new name is trimmed (the listing shows it without spaces), and after the rename "Old" is
  // gone, so deleting it answers 400 with the error text.
  EXPECT_EQ(call("rename_speaker_profile", {{"oldName", "Old"}, {"newName", " 佐藤 "}}), std::pair(200, Json(nullptr)));
  EXPECT_EQ(call("delete_speaker_profile", {{"name", "Old"}}), std::pair(400, Json("その話者が見つかりませんでした。")));
  // Each row gives dim as the sample length (3), and with a single sample minInternalSimilarity is
  // null.
  auto [status, rows] = call("list_speaker_profiles", Json::object());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(rows.dump(),
            R"([{"name":"佐藤","count":1,"updatedAt":"","dim":3,"minInternalSimilarity":null},)"
            R"({"name":"田中","count":1,"updatedAt":")" + profiles()["田中"]["updated_at"].get<std::string>() +
                R"(","dim":3,"minInternalSimilarity":null}])");

  // The answer lists the profile names removed; an empty speaker id removes nothing and answers an
  // empty list.
  EXPECT_EQ(call("forget_speaker_voice", {{"embeddingsPath", embeddings}, {"speakerId", "SPEAKER_00"}}),
            std::pair(200, Json::parse(R"(["田中"])")));
  EXPECT_EQ(call("forget_speaker_voice", {{"embeddingsPath", embeddings}, {"speakerId", ""}}),
            std::pair(200, Json::array()));
  EXPECT_FALSE(profiles().contains("田中"));
  // With 田中 forgotten only one profile is left, so there is no pair to compare.
  EXPECT_EQ(call("find_similar_speaker_profiles", Json::object()), std::pair(200, Json::array()));
}

TEST_F(SpeakerBridge, TranscriptSpeakersLabelsAndSuggestions) {
  base::testing::write(output / "transcript_5.txt", "SPEAKER_00: a\nSPEAKER_01: b\n");
  base::testing::write(output / "embeddings_5.json", R"({"SPEAKER_00": [1, 0], "SPEAKER_01": [0, 1]})");
  base::testing::write(output / "embeddings_6.json", R"({"SPEAKER_03": [0, 1], "SPEAKER_04": [1, 0.01]})");
  base::testing::write(output / "speaker_samples_5.json", R"({"SPEAKER_00": [[1, 2, "a"]]})");

  // Only the SPEAKER_00 label is replaced; the reply is the whole new transcript text.
  EXPECT_EQ(call("rename_speaker_in_transcript",
                 {{"transcriptPath", (output / "transcript_5.txt").string()}, {"oldName", "SPEAKER_00"}, {"newName", "田中"}}),
            std::pair(200, Json("田中: a\nSPEAKER_01: b\n")));
  // Each old label goes to the nearest new embedding: [1, 0] to SPEAKER_04's [1, 0.01], and [0, 1]
  // to SPEAKER_03's [0, 1].
  EXPECT_EQ(call("map_speaker_labels", {{"oldEmbeddingsPath", (output / "embeddings_5.json").string()},
                                        {"newEmbeddingsPath", (output / "embeddings_6.json").string()}}),
            std::pair(200, Json::parse(R"({"SPEAKER_00":"SPEAKER_04","SPEAKER_01":"SPEAKER_03"})")));
  // With a null embeddings path, the samples come from speaker_samples_5.json beside the
  // transcript of the same number; each [start, end, text] triple becomes an object.
  EXPECT_EQ(call("read_speaker_samples",
                 {{"embeddingsPath", nullptr}, {"transcriptPath", (output / "transcript_5.txt").string()}}),
            std::pair(200, Json::parse(R"({"SPEAKER_00":[{"start":1.0,"end":2.0,"text":"a"}]})")));
  EXPECT_EQ(call("list_named_participants", Json::object()), std::pair(200, Json::array()));
  EXPECT_EQ(call("identify_speakers", {{"transcript", "SPEAKER_01: はい"}}),
            std::pair(200, Json::parse(R"({"SPEAKER_01":"佐藤"})")));
  // Enrolment of a recording that is not there ends quietly.
  EXPECT_EQ(call("enroll_voiceprint", {{"name", "田中"}, {"audioPath", (r.dir / "none.wav").string()},
                                       {"segments", Json::parse(R"([{"start":0,"end":5}])")}}),
            std::pair(200, Json(nullptr)));
  EXPECT_TRUE(standin.requests("POST /voiceprint").empty());
}

}  // namespace
