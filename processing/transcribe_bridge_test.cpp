// `quellon` as a real program over its loopback bridge: a spoken recording
// goes through transcribe_only to the stand-in processing service and comes
// back as the files of one run.
#include <csignal>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "app/test_events.hpp"
#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "store/audio_names.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::http_request;
using app::testing::EventClient;
using app::testing::ipc_headers;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;


std::string quellon() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return std::string(bin ? bin : ".") + "/quellon";
}

class Program : public app::testing::Program {
 public:
  explicit Program(const std::string& service) {
    auto o = app::testing::program_options(dir.path());
    o.env["QUELLON_PROCESSING_URL"] = service;
    o.env["QUELLON_APP_TOKEN"] = "test-token-0123";
    // Polls 3 s apart become 3 ms apart.
    o.env["QUELLON_TEST_PROCESSING_TIME_SCALE"] = "0.001";
    // The upload's sleep guard finds no bus: no lock, no error.
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    start(quellon(), o);
  }
};

TEST(TranscribeOverTheBridge, ASpokenMeetingBecomesTheFilesOfOneRun) {
  standins::Standin standin;
  Program program(standin.base_url());
  const fs::path wav = program.dir / "recordings" / "meeting_1.wav";
  fs::create_directories(wav.parent_path());
  auto spoken = standins::write_meeting_speech_wav(wav);
  ASSERT_TRUE(spoken.ok()) << spoken.error();

  EventClient events;
  ASSERT_TRUE(events.join(program.port, program.secret, "main"));
  ASSERT_TRUE(app::testing::subscribed(program.port, program.secret, {"main"}));

  auto online = program.call("check_processing_online", base::json::Ordered::object());
  EXPECT_EQ(online.status, 200);
  EXPECT_EQ(online.body, "true");

  auto reply = program.call("transcribe_only", {{"audioPath", wav.string()},
                                                {"noDiarize", false},
                                                {"numSpeakers", 2},
                                                {"altDiarize", false},
                                                {"meetingId", "m-1"},
                                                {"audioLayout", nullptr}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto result = base::json::parse(reply.body);
  ASSERT_TRUE(result);
  const std::string transcript = standins::meeting_fixture()["transcript"];
  EXPECT_EQ((*result)["transcript"], transcript);
  EXPECT_EQ((*result)["transcribedLocally"], false);
  ASSERT_EQ((*result)["speakers"].size(), 2u);
  EXPECT_EQ((*result)["speakers"][0]["id"], "SPEAKER_00");

  const fs::path transcript_path = (*result)["transcript_path"].get<std::string>();
  auto stamp = store::timestamp_from_generated_path(transcript_path);
  ASSERT_TRUE(stamp);
  const fs::path out = program.dir / "data" / "output";
  EXPECT_EQ(transcript_path.parent_path(), out);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"transcript_" + *stamp + ".txt", "embeddings_" + *stamp + ".json",
                                          "speaker_samples_" + *stamp + ".json", "line_times_" + *stamp + ".json",
                                          "asr_cache_" + *stamp + ".b64", "suggestions_" + *stamp + ".json"}));
  EXPECT_EQ(base::testing::read(transcript_path), transcript);
  EXPECT_EQ((*result)["embeddingsPath"], (out / ("embeddings_" + *stamp + ".json")).string());

  // The line times of the run are found by the transcript's name.
  auto times = program.call("read_line_times", {{"transcriptPath", transcript_path.string()}});
  EXPECT_EQ(times.status, 200);
  EXPECT_EQ(times.body.front(), '[');

  auto posts = standin.requests("POST /process_async");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"]["multipart"][0]["filename"], "audio.flac");

  // One progress event for the single request, to the window.
  EXPECT_EQ(events.next(), R"({"event":"upload-progress","payload":{"meetingId":"m-1","sent":0,"total":1}})");
}

// The service's own error text is the rejection, with what it echoed of
// the secrets hidden: a Slack webhook in any spelling and the application
// token.
TEST(TranscribeOverTheBridge, AServiceErrorReachesThePageWithoutItsSecrets) {
  standins::Standin standin({.scenario = R"({"routes":{"GET /result":[{"status":400,"json":{"error":
      "refused https://hooks.slack.com/services/T9/B9/plainsecret or https%3A%2F%2Fhooks.slack.com%2Fservices%2FT9%2FB9%2Fencodedsecret and test-token-0123"}}]}})"});
  Program program(standin.base_url());
  const fs::path wav = program.dir / "recordings" / "meeting_1.wav";
  fs::create_directories(wav.parent_path());
  auto spoken = standins::write_meeting_speech_wav(wav);
  ASSERT_TRUE(spoken.ok()) << spoken.error();

  auto reply = program.call("transcribe_only", {{"audioPath", wav.string()}, {"numSpeakers", 0}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"("refused [redacted] or [redacted] and [redacted]")");
  EXPECT_EQ(standin.requests("GET /result").size(), 1u);
}

TEST(TranscribeOverTheBridge, ArgumentsAreCheckedBeforeAnythingRuns) {
  standins::Standin standin;
  Program program(standin.base_url());
  auto reply = program.call("transcribe_only", {{"audioPath", "/x.wav"}});  // numSpeakers missing
  EXPECT_EQ(reply.status, 400);
  reply = program.call("transcribe_only", {{"audioPath", "/x.wav"}, {"numSpeakers", -1}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(standin.log().empty());

  // A recording that is not there: the conversion's failure, shown as it is.
  reply = program.call("transcribe_only", {{"audioPath", (program.dir / "none.wav").string()}, {"numSpeakers", 0}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"("音声の変換に失敗しました")");
}

}  // namespace
