/*
 * Exercises the cloud client against a local Standin service. Each test starts one, points the
 * service environment at it through ServiceEnv, and may script its replies with a scenario. It
 * then checks the requests the Standin logged alongside the result. The fixture swaps in a
 * RecordingClock, whose recorded waits the polling tests count, and FakeInhibitors, whose acquire
 * and release counts are checked; tests needing neither use plain TEST.
 */
#include "processing/cloud_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "processing/chunked_upload.hpp"
#include "processing/transcribe_test_support.hpp"
#include "tests/standins/standin_harness.hpp"

namespace processing::cloud {
namespace {

using namespace std::chrono_literals;
using namespace processing::testing;

class CloudClient : public ::testing::Test {
 protected:
  RecordingClock clock;
  base::ScopedClock scoped_clock{clock};
  FakeInhibitors guard;
  upload_support::ScopedInhibitors scoped_guard{guard};
  ProgressEvents progress;

  // Number of recorded waits exactly d long.
  std::size_t count(const std::vector<std::chrono::milliseconds>& waits, std::chrono::milliseconds d) {
    return static_cast<std::size_t>(std::count(waits.begin(), waits.end(), d));
  }
};

// The Standin logs a multipart body as a list of part objects carrying name, value or size,
// filename and content_type.
std::vector<nlohmann::json> parts_of(const nlohmann::json& line) { return line["body"]["multipart"]; }

// First part with that name, or nullptr, so EXPECT_FALSE(part(...)) asserts the part was not sent.
const nlohmann::json* part(const std::vector<nlohmann::json>& parts, const std::string& name) {
  for (const auto& p : parts) {
    if (p["name"] == name) return &p;
  }
  return nullptr;
}

// Case folding covers ASCII letters only; the wording must match exactly, and the empty text never
// matches.
TEST(LostInput, AnyCaseOfTheAsciiLetters) {
  EXPECT_TRUE(is_modal_lost_input("Lost Track Of Input"));
  EXPECT_TRUE(is_modal_lost_input("error: platform LOST TRACK OF INPUT while running"));
  EXPECT_FALSE(is_modal_lost_input("lost track of the input"));
  EXPECT_FALSE(is_modal_lost_input(""));
}

// 408, 429 and the whole 3xx and 5xx ranges are passing; 2xx, other 4xx and 600 are not, and an
// unknown code keeps a fixed placeholder phrase.
TEST(StatusText, ReasonPhrases) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  for (long s : {408L, 429L, 300L, 399L, 500L, 599L}) EXPECT_TRUE(is_passing_status(s)) << s;
  for (long s : {200L, 400L, 404L, 409L, 600L}) EXPECT_FALSE(is_passing_status(s)) << s;
}

// The whole route for a small recording: the profile and dictionary files are written with
// unsorted keys and extra spacing, and their sorted compact forms are expected in the form parts.
TEST_F(CloudClient, ARecordingGoesAsOneRequestAndItsResultIsPolled) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "meeting.wav";
  write_audio(wav, false);
  base::testing::write(env.data_dir() / "speaker_profiles.json", "{\n  \"b\": {\"z\": 1, \"a\": [1, 2]},\n  \"a\": 2\n}");
  base::testing::write(env.dir / "root" / "scripts" / "dictionary.json", "{\"terms\": {}, \"people\": {\"x\": \"y\"}}");

  // asr_cache is given while alt_diarize is false, so no asr_cache part is sent; the result's
  // cache comes from the first poll's want_asr_cache.
  auto out = process_via_cloud_run({.audio_path = wav.string(), .num_speakers = 2, .skip_summary = true,
                                    .alt_diarize = false, .audio_layout = "stereo", .meeting_id = "m-9",
                                    .asr_cache = "ignored without alt"});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->transcript, standins::meeting_fixture()["transcript"].get<std::string>());
  EXPECT_TRUE(out->embeddings);
  EXPECT_TRUE(out->line_times);
  EXPECT_TRUE(out->asr_cache);  // asked for with the first poll

  auto posts = standin.requests("POST /process_async");
  ASSERT_EQ(posts.size(), 1u);
  auto parts = parts_of(posts[0]);
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p["name"]);
  // The part order follows the order in which upload_single_and_spawn appends them, with the
  // optional ones left out.
  EXPECT_EQ(names, (std::vector<std::string>{"file", "skip_summary", "num_speakers", "speaker_profiles",
                                             "dictionary", "audio_layout"}));
  EXPECT_EQ(parts[0]["filename"], "audio.flac");
  EXPECT_EQ(parts[0]["content_type"], "audio/flac");
  EXPECT_EQ(part(parts, "skip_summary")->at("value"), "true");
  EXPECT_EQ(part(parts, "num_speakers")->at("value"), "2");
  EXPECT_EQ(part(parts, "speaker_profiles")->at("value"), R"({"a":2,"b":{"a":[1,2],"z":1}})");
  EXPECT_EQ(part(parts, "dictionary")->at("value"), R"({"people":{"x":"y"},"terms":{}})");
  EXPECT_EQ(part(parts, "audio_layout")->at("value"), "stereo");

  auto polls = standin.requests("GET /result");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["query"]["want_asr_cache"], "1");
  // The Standin answers the first poll, so there is just one 3 s wait and one progress pair of 0
  // of 1.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{3s}));
  EXPECT_EQ(progress.pairs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}}));
  EXPECT_EQ(guard.acquired, 1);
  EXPECT_EQ(guard.released, 1);
  // The temporary FLAC, whose name the test expects to begin with "upload_", is gone after the
  // run.
  for (const auto& entry : fs::directory_iterator(env.output_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("upload_")) << entry.path();
  }
}

// With no profile file and a dictionary that is not JSON, only file, skip_summary,
// speaker_profiles "{}", alt_diarize and asr_cache are expected.
TEST_F(CloudClient, TheCacheGoesAlongOnlyWithAlternativeSeparation) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "meeting.wav";
  write_audio(wav, false);
  base::testing::write(env.dir / "root" / "scripts" / "dictionary.json", "not json");
  auto out = process_via_cloud_run(
      {.audio_path = wav.string(), .num_speakers = 0, .alt_diarize = true, .asr_cache = "Y2FjaGU="});
  ASSERT_TRUE(out.ok()) << out.error().message;
  auto parts = parts_of(standin.requests("POST /process_async").at(0));
  EXPECT_FALSE(part(parts, "num_speakers"));
  EXPECT_FALSE(part(parts, "dictionary"));
  EXPECT_FALSE(part(parts, "audio_layout"));
  EXPECT_EQ(part(parts, "speaker_profiles")->at("value"), "{}");
  EXPECT_EQ(part(parts, "alt_diarize")->at("value"), "true");
  const auto* cache = part(parts, "asr_cache");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->at("filename"), "asr_cache.b64");
  EXPECT_EQ(cache->at("content_type"), "text/plain");
  // File parts are logged by size; 8 is the length of the cache text given.
  EXPECT_EQ(cache->at("size"), 8);
}

// Silence is caught before the upload, so the Standin logs nothing, the temporary is removed, and
// the sleep guard is never taken.
TEST_F(CloudClient, SilenceIsRefusedBeforeAnyRequest) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "quiet.wav";
  write_audio(wav, true);
  auto out = process_via_cloud_run({.audio_path = wav.string()});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is_final);
  EXPECT_EQ(out.error().message, "録音が無音でした。マイクの設定をご確認ください。");
  EXPECT_TRUE(standin.log().empty());
  EXPECT_TRUE(fs::is_empty(env.output_dir()));
  EXPECT_EQ(guard.acquired, 0);
}

// ffmpeg fails on the text file, which yields a final failure with the fixed conversion message
// and no temporary left in the output folder.
TEST_F(CloudClient, AnUnreadableRecordingIsAFinalConversionFailure) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  base::testing::write(env.dir / "broken.wav", "RIFF but not audio");
  auto out = process_via_cloud_run({.audio_path = (env.dir / "broken.wav").string()});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is_final);
  EXPECT_EQ(out.error().message, "音声の変換に失敗しました");
  EXPECT_TRUE(fs::is_empty(env.output_dir()));
  EXPECT_TRUE(standin.log().empty());
}

// The scenario answers the four calls in turn, and each case's expected message is checked as a
// prefix.
TEST_F(CloudClient, ProcessAsyncAnswersAreClassified) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /process_async":[
      {"status":404},{"status":503},{"body":"not json"},{"json":{"ok":true}}]}})"});
  ServiceEnv env(standin.base_url());
  struct Case {
    bool is_final;
    std::string message;
  };
  const std::vector<Case> cases = {{true, "文字起こしに失敗しました"},
                                   {false, "server status 503 Service Unavailable"},
                                   {false, "decode failed: "},
                                   {false, "server returned no call_id"}};
  for (const auto& c : cases) {
    const auto flac = env.dir / "a.flac";
    write_bytes(flac, 1000);
    auto call = upload_single_and_spawn(UploadRequest{.flac = flac, .profiles = "{}"});
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().is_final, c.is_final) << c.message;
    // rfind at position 0 equals 0 only when the message begins with the expected text.
    EXPECT_EQ(call.error().message.rfind(c.message, 0), 0u) << call.error().message;
    // The copy is removed before the request is sent, so it is gone whatever the answer.
    EXPECT_FALSE(fs::exists(flac));
  }
  EXPECT_EQ(guard.acquired, 4);
  EXPECT_EQ(guard.released, 4);

  // Nothing listens on port 9, so the request fails in transport and is passing.
  ServiceEnv unreachable("http://127.0.0.1:9");
  const auto flac = unreachable.dir / "a.flac";
  write_bytes(flac, 10);
  auto call = upload_single_and_spawn(UploadRequest{.flac = flac, .profiles = "{}"});
  ASSERT_FALSE(call.ok());
  EXPECT_FALSE(call.error().is_final);
  EXPECT_EQ(call.error().message.rfind("request failed: ", 0), 0u) << call.error().message;
}

// The upload's copy is read and removed beneath the folder it was made in:
// after that folder's name was taken by another folder holding a file of the
// same name, either route sends the copy's bytes, removes the copy and leaves
// the other file as it was.
TEST_F(CloudClient, BothRoutesReadAndRemoveTheCopyBeneathItsFolder) {
  // The O_PATH descriptor is taken before the renames, so it keeps pointing to the folder now
  // named "moved" while "made" names the other folder.
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  struct Case {
    const char* route;
    std::uint64_t size;
  };
  // 1000 bytes goes as one request; 2*4194304+1 is one byte over 8388608, so it takes the chunked
  // route, which the test expects as three chunk posts.
  for (const Case& c : {Case{"one request", 1000}, Case{"chunks", 2 * 4194304 + 1}}) {
    SCOPED_TRACE(c.route);
    const fs::path made = env.dir / "made", moved = env.dir / "moved";
    write_bytes(made / "upload.flac", c.size, 2);
    write_bytes(env.dir / "other" / "upload.flac", 10, 3);
    base::fs::Fd folder(::open(made.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    fs::rename(made, moved);
    fs::rename(env.dir / "other", made);
    const UploadRequest request{.flac = "upload.flac", .folder = folder.get(), .profiles = "{}"};
    auto call = c.size <= single_request_limit ? upload_single_and_spawn(request)
                                               : upload_chunked_and_spawn("/rec/meeting_1.wav", request);
    ASSERT_TRUE(call.ok()) << call.error().message;
    EXPECT_FALSE(fs::exists(moved / "upload.flac"));
    EXPECT_EQ(fs::file_size(made / "upload.flac"), 10u);
    fs::remove_all(made);
    fs::remove_all(moved);
  }
  // Only the one-request case posted /process_async, with the 1000 bytes of the copy rather than
  // the other file's 10.
  auto posts = standin.requests("POST /process_async");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(parts_of(posts[0])[0]["size"], 1000);
  EXPECT_EQ(standin.requests("POST /upload_chunk").size(), 3u);
}

// Polling runs against a job started by hand through the stand-in.
std::string start_job(const standins::Standin& standin) {
  // Starts a job with a direct POST carrying a test token, so poll_result can be tested without an
  // encode.
  base::http::Request post;
  post.method = "POST";
  post.url = standin.base_url() + "/process_async";
  post.headers = {{"X-App-Token", "test-token-0123"}};
  post.body_kind = base::http::BodyKind::multipart;
  post.parts.push_back({.name = "file", .value = "x", .file = std::nullopt, .filename = "audio.flac"});
  post.parts.push_back({.name = "skip_summary", .value = "true"});
  auto reply = base::http::send(post);
  // An empty id comes back when the post fails, and the poll then runs against it.
  if (!reply || !reply->success()) return "";
  return (*base::json::parse(reply->body))["call_id"].get<std::string>();
}

// Wraps a reply sequence as the scenario for the transcription job's /result answers.
std::string jobs(const std::string& sequence) { return R"({"jobs":{"transcription":)" + sequence + "}}"; }

// 260 pending replies then success: waits at 0, 3, …, 597 s are the 200 of 3 s, and the remaining
// 61 are 10 s.
TEST_F(CloudClient, PollsEveryThreeSecondsForTenMinutesThenEveryTen) {
  standins::Standin standin({.scenario = jobs(R"([{"status":202,"count":260},{"status":200}])")});
  ServiceEnv env(standin.base_url());
  auto out = poll_result(start_job(standin));
  ASSERT_TRUE(out.ok()) << out.error().message;
  auto waits = clock.sleeps();
  ASSERT_EQ(waits.size(), 261u);
  EXPECT_EQ(count(waits, 3s), 200u);
  EXPECT_EQ(count(waits, 10s), 61u);
  EXPECT_EQ(waits[199], 3s);
  EXPECT_EQ(waits[200], 10s);
}

// From 600 s the 10 s waits run to 7510 s, the first check past 7500 s: (7510 − 600) / 10 = 691.
TEST_F(CloudClient, GivesUpAtTheDeadline) {
  standins::Standin standin({.scenario = jobs(R"([{"status":202}])")});
  ServiceEnv env(standin.base_url());
  auto out = poll_result(start_job(standin));
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.error().is_final);
  EXPECT_EQ(out.error().message, "server processing timeout");
  // 200 polls in the first 600 s, then one every 10 s until 7500 s have passed.
  auto waits = clock.sleeps();
  EXPECT_EQ(count(waits, 3s), 200u);
  EXPECT_EQ(count(waits, 10s), 691u);
}

// 40 lost replies at 3 s apart; the first comes at 3 s and the success at 123 s, so recovery is
// logged at 120.
TEST_F(CloudClient, LostInputForTwoMinutesIsWaitedOut) {
  standins::Standin standin({.scenario = jobs(
      R"([{"status":500,"json":{"error":"Lost Track Of Input"},"count":40},{"status":200}])")});
  ServiceEnv env(standin.base_url());
  auto out = poll_result(start_job(standin));
  ASSERT_TRUE(out.ok()) << out.error().message;
  auto recovered = app_events(env.data_dir(), "result_lost_input_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["after_secs"], 120);
  EXPECT_TRUE(app_events(env.data_dir(), "result_lost_input_gave_up").empty());
}

// The lost reply repeats forever: poll 61 comes 180 s after poll 1, exceeds 179 and gives up with
// the service's own error text.
TEST_F(CloudClient, LostInputForThreeMinutesIsGivenUp) {
  standins::Standin standin({.scenario = jobs(R"j([{"status":500,"json":{"error":"lost track of input (x)"}}])j")});
  ServiceEnv env(standin.base_url());
  auto out = poll_result(start_job(standin));
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.error().is_final);
  EXPECT_EQ(out.error().message, "lost track of input (x)");
  auto gave_up = app_events(env.data_dir(), "result_lost_input_gave_up");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0]["after_secs"], 180);
  EXPECT_EQ(standin.requests("GET /result").size(), 61u);
}

// Two broken bodies then success: only the first poll asks for the cache, and each failure logs
// its count and whether the cache was asked for.
TEST_F(CloudClient, UndecodableBodiesAreAskedForAgainWithoutTheCache) {
  standins::Standin standin({.scenario = jobs(R"([{"body":"{broken","count":2},{"status":200}])")});
  ServiceEnv env(standin.base_url());
  auto out = poll_result(start_job(standin));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_FALSE(out->asr_cache);
  auto polls = standin.requests("GET /result");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_TRUE(polls[0]["query"].contains("want_asr_cache"));
  EXPECT_FALSE(polls[1]["query"].contains("want_asr_cache"));
  EXPECT_FALSE(polls[2]["query"].contains("want_asr_cache"));
  auto failed = app_events(env.data_dir(), "result_body_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(base::json::dump_compact(failed[0]), R"({"failures":1,"with_cache":true})");
  EXPECT_EQ(base::json::dump_compact(failed[1]), R"({"failures":2,"with_cache":false})");
}

// The broken body repeats, so the third one ends the poll as a passing decode failure.
TEST_F(CloudClient, ThreeUndecodableBodiesFail) {
  standins::Standin standin({.scenario = jobs(R"([{"body":"{broken"}])")});
  ServiceEnv env(standin.base_url());
  auto out = poll_result(start_job(standin));
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.error().is_final);
  EXPECT_EQ(out.error().message.rfind("decode failed: ", 0), 0u) << out.error().message;
}

// Each case follows a 503 and a 502, which are polled past, so the classified reply is always the
// third poll.
TEST_F(CloudClient, ResultStatusesAreClassified) {
  struct Case {
    std::string entry;
    bool is_final;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"status":504,"json":{"error":"took too long"}})", true, "took too long"},
      {R"({"status":404,"body":"gone"})", true, "文字起こしに失敗しました"},
      {R"({"status":500,"json":{"error":"model crashed"}})", false, "model crashed"},
      {R"({"status":429,"json":{"message":"slow down"}})", false, "文字起こしに失敗しました"},
      {R"({"status":422,"json":["error"]})", true, "文字起こしに失敗しました"},
  };
  for (const auto& c : cases) {
    standins::Standin standin({.scenario = jobs(R"([{"status":503},{"status":502},)" + c.entry + "]")});
    ServiceEnv env(standin.base_url());
    auto out = poll_result(start_job(standin));
    ASSERT_FALSE(out.ok()) << c.entry;
    EXPECT_EQ(out.error().is_final, c.is_final) << c.entry;
    EXPECT_EQ(out.error().message, c.message) << c.entry;
    EXPECT_EQ(standin.requests("GET /result").size(), 3u) << c.entry;  // 503 and 502 are polled past
  }
}

// A call id containing a space and an ampersand is logged decoded in the query, while the raw
// target shows a%20b%26c.
TEST_F(CloudClient, CallIdsArePercentEncodedInTheQuery) {
  standins::Standin standin(
      {.scenario = R"({"routes":{"POST /process_async":[{"json":{"call_id":"a b&c"}}]}})"});
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "meeting.wav";
  write_audio(wav, false);
  auto out = process_via_cloud_run({.audio_path = wav.string()});
  ASSERT_TRUE(out.ok()) << out.error().message;
  auto polls = standin.requests("GET /result");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["query"]["call_id"], "a b&c");
  EXPECT_NE(polls[0]["target"].get<std::string>().find("a%20b%26c"), std::string::npos) << polls[0]["target"];
}

// Nothing listens on port 9; only the files are read here.
TEST_F(CloudClient, ProfilesOverTheLimitAreNotSent) {
  ServiceEnv env("http://127.0.0.1:9");
  EXPECT_EQ(speaker_profiles_text(), "{}");  // no file
  // {"k":"xxx…"}: 8 bytes of frame around the text.
  auto write_profiles = [&](std::size_t compact_size) {
    base::testing::write(env.data_dir() / "speaker_profiles.json",
                         "{ \"k\" : \"" + std::string(compact_size - 8, 'x') + "\" }");
  };
  // The compact form is exactly 921600 bytes, which is not over the limit, so it is sent whole.
  write_profiles(921600);
  EXPECT_EQ(speaker_profiles_text().size(), 921600u);
  // One byte more is refused, and 921601 / 1024 rounds down to the reported 900KB.
  write_profiles(921601);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(speaker_profiles_text(), "{}");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[speaker-profiles] 900KB > 900KB: 声紋照合を今回は見送ります (プロファイルが大きすぎます)\n");
  base::testing::write(env.data_dir() / "speaker_profiles.json", "not json");
  EXPECT_EQ(speaker_profiles_text(), "{}");

  // A frame of {"terms":" and "} around 921600 letters makes 921612 compact bytes, over the limit,
  // so no dictionary is sent.
  base::testing::write(env.dir / "root" / "scripts" / "dictionary.json",
                       "{\"terms\":\"" + std::string(921600, 'y') + "\"}");
  EXPECT_FALSE(dictionary_text());
}

// A 2xx answer is online, and the health request carries no x-app-token header; a 503 or an
// unreachable port is offline.
TEST_F(CloudClient, HealthCheck) {
  {
    standins::Standin standin;
    ServiceEnv env(standin.base_url());
    EXPECT_TRUE(check_processing_online());
    auto health = standin.requests("GET /health");
    ASSERT_EQ(health.size(), 1u);
    EXPECT_FALSE(health[0]["headers"].contains("x-app-token"));
  }
  {
    standins::Standin standin({.scenario = R"({"routes":{"GET /health":[{"status":503}]}})"});
    ServiceEnv env(standin.base_url());
    EXPECT_FALSE(check_processing_online());
  }
  ServiceEnv env("http://127.0.0.1:9");
  EXPECT_FALSE(check_processing_online());
}

// Relative parts are folded, and a protocol-like prefix inside a name stays part of the local
// path.
TEST(FfmpegArgument, AlwaysALocalFile) {
  EXPECT_EQ(ffmpeg_file_argument("/a/b/../c.wav"), "file:/a/c.wav");
  EXPECT_EQ(ffmpeg_file_argument("/data/http:evil.wav"), "file:/data/http:evil.wav");
}

}  // namespace
}  // namespace processing::cloud
