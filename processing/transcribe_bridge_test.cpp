// `quellon` as a real program over its loopback bridge: a spoken recording
// goes through transcribe_only to the stand-in processing service and comes
// back as the files of one run.
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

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
#include "processing/transcription_runs.hpp"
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


std::string bin_dir() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return bin ? bin : ".";
}

std::string quellon() { return bin_dir() + "/quellon"; }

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
    // Summaries, titles and saved voices: the real processing program
    // against the same stand-in, which every voice saved adds to.
    o.env["QUELLON_BACKEND_URL"] = service;
    o.env["QUELLON_TEST_CLI_BINARY"] = bin_dir() + "/quellon-cli";
    o.env["QUELLON_PROFILE_DUP_THRESHOLD"] = "2";
    start(quellon(), o);
  }

  // A spoken recording of one meeting in the recordings folder.
  fs::path spoken_recording() {
    const fs::path wav = dir / "recordings" / "meeting_1.wav";
    fs::create_directories(wav.parent_path());
    EXPECT_TRUE(standins::write_meeting_speech_wav(wav).ok());
    return wav;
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

// What came on a page's socket: the calls' answers by id, and the events.
struct Heard {
  std::map<std::uint64_t, app::testing::SocketReply> replies;
  std::vector<base::json::Ordered> events;
  base::json::Ordered event(const std::string& name) const {
    for (const auto& e : events)
      if (e["event"] == name) return e["payload"];
    return nullptr;
  }
};

// Reads the socket until `done` holds (true) or nothing more comes (false).
bool read_until(EventClient& page, Heard& heard, const std::function<bool(const Heard&)>& done) {
  while (!done(heard)) {
    auto text = page.next();
    if (text.empty()) return false;
    auto message = base::json::parse(text, {.max_depth = 0});
    if (!message) continue;
    if (message->contains("reply")) {
      heard.replies[(*message)["reply"].get<std::uint64_t>()] = {(*message)["status"].get<int>(), (*message)["value"]};
    } else {
      heard.events.push_back(std::move(*message));
    }
  }
  return true;
}

std::string compact(const base::json::Ordered& value) { return base::json::dump_compact(value); }

// A page that asks again for a meeting whose transcription runs (a reload, a
// retry after its socket dropped) joins it: one upload, one outcome for both
// calls, held until a page of the main window claims it, once, and the page
// is told when it ended.
TEST(TranscribeOverTheBridge, TwoCallsForOneMeetingUploadOnceAndItsOutcomeIsClaimedOnce) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /process_async":[{"hold":true}]}})"});
  Program program(standin.base_url());
  const fs::path wav = program.spoken_recording();

  EventClient page;
  ASSERT_TRUE(page.join(program.port, program.secret, "main"));
  ASSERT_TRUE(app::testing::subscribed(program.port, program.secret, {"main"}));
  const std::string args = compact({{"audioPath", wav.string()}, {"numSpeakers", 0}, {"meetingId", "m-1"}});
  page.send(app::testing::call_message(1, "transcribe_only", args));
  ASSERT_TRUE(standin.wait_for_requests("POST /process_async", 1));
  // A socket's calls reach the program in order: by the list's answer the
  // second transcription has joined the first.
  page.send(app::testing::call_message(2, "transcribe_only", args));
  page.send(app::testing::call_message(3, "list_transcriptions"));
  page.send(app::testing::call_message(4, "claim_transcription", R"({"meetingId":"m-1"})"));
  Heard heard;
  ASSERT_TRUE(read_until(page, heard, [](const Heard& h) { return h.replies.count(4) > 0; }));
  EXPECT_EQ(compact(heard.replies[3].value),
            compact(base::json::Ordered::array(
                {{{"step", "transcription"}, {"meetingId", "m-1"}, {"audioPath", wav.string()}, {"state", "running"}}})));
  EXPECT_EQ(heard.replies[4].status, 200);
  EXPECT_EQ(compact(heard.replies[4].value), "null") << "nothing to claim while it runs";
  EXPECT_EQ(heard.replies.count(1) + heard.replies.count(2), 0u);

  // Another window may neither see nor take the main window's transcriptions.
  ASSERT_EQ(program.call("open_mini_recording").status, 200);
  for (const char* command : {"list_transcriptions", "claim_transcription", "release_transcription"}) {
    auto refused = http_request(program.port, "POST", std::string("/ipc/") + command,
                                ipc_headers(program.port, program.secret, "mini-recording"), R"({"meetingId":"m-1"})");
    EXPECT_EQ(refused.status, 403) << command << " " << refused.body;
  }

  ASSERT_EQ(http_request(standin.port(), "POST", "/standin/release", {}).status, 200);
  ASSERT_TRUE(read_until(page, heard, [](const Heard& h) {
    return h.replies.count(1) && h.replies.count(2) && !h.event("transcription-ended").is_null();
  }));
  ASSERT_EQ(heard.replies[1].status, 200) << compact(heard.replies[1].value);
  EXPECT_EQ(compact(heard.replies[2].value), compact(heard.replies[1].value));
  EXPECT_EQ(compact(heard.event("transcription-ended")),
            compact({{"step", "transcription"}, {"meetingId", "m-1"}, {"audioPath", wav.string()}}));
  EXPECT_EQ(standin.requests("POST /process_async").size(), 1u);

  auto claimed = program.call("claim_transcription", {{"meetingId", "m-1"}});
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  auto outcome = base::json::parse(claimed.body);
  ASSERT_TRUE(outcome && outcome->contains("result")) << claimed.body;
  EXPECT_EQ((*outcome)["step"], "transcription");
  EXPECT_EQ((*outcome)["result"]["transcript_path"], heard.replies[1].value["transcript_path"]);
  EXPECT_EQ((*outcome)["result"]["speakers"], heard.replies[1].value["speakers"]);
  EXPECT_FALSE((*outcome)["result"].contains("transcript")) << "the transcript is read from its file";
  EXPECT_EQ((*outcome)["altDiarize"], false);
  EXPECT_EQ(program.call("claim_transcription", {{"meetingId", "m-1"}}).body, "null");
  EXPECT_EQ(program.call("list_transcriptions").body, "[]");
  // The run wrote one set of files.
  std::size_t transcripts = 0;
  for (const auto& entry : fs::directory_iterator(program.dir / "data" / "output"))
    transcripts += entry.path().filename().string().rfind("transcript_", 0) == 0;
  EXPECT_EQ(transcripts, 1u);
}

// A page's transcriptions (over its event socket, holding no connection) are
// not the window's held calls: more of them than the window's bound all run,
// the program-wide limit of them at the service at once and the rest waiting
// in the program, listed as running, none refused; a call posted to the
// bridge meanwhile still has the window's places, which the page's took none
// of. Once the service answers, every one ends with its own upload.
TEST(TranscribeOverTheBridge, APagesTranscriptionsPastTheLimitWaitTheirTurnAndNoneIsRefused) {
  const std::size_t limit = processing::transcriptions_at_once(std::thread::hardware_concurrency());
  ASSERT_GE(limit, 16u);
  ASSERT_LE(limit, 32u);
  const std::size_t calls = limit + 3;
  standins::Standin standin({.scenario = R"({"routes":{"POST /process_async":[{"hold":true}]}})"});
  Program program(standin.base_url());
  const fs::path dir = program.dir / "recordings";
  fs::create_directories(dir);
  std::vector<fs::path> wavs;
  for (std::size_t i = 0; i <= calls; ++i) {
    wavs.push_back(dir / ("meeting_" + std::to_string(i) + ".wav"));
    if (i == 0) {
      ASSERT_TRUE(standins::write_meeting_speech_wav(wavs[0]).ok());
    } else {
      fs::copy_file(wavs[0], wavs[i]);
    }
  }
  const auto args = [&](std::size_t i) {
    return compact({{"audioPath", wavs[i].string()}, {"numSpeakers", 0}, {"meetingId", "m-" + std::to_string(i)}});
  };

  EventClient page;
  ASSERT_TRUE(page.join(program.port, program.secret, "main"));
  ASSERT_TRUE(app::testing::subscribed(program.port, program.secret, {"main"}));
  for (std::size_t i = 0; i < calls; ++i) page.send(app::testing::call_message(i + 1, "transcribe_only", args(i)));
  // A socket's calls reach the program in order: by the list's answer every
  // transcription has begun.
  page.send(app::testing::call_message(calls + 1, "list_transcriptions"));
  Heard heard;
  ASSERT_TRUE(read_until(page, heard, [&](const Heard& h) { return h.replies.count(calls + 1) > 0; }));
  const auto& rows = heard.replies[calls + 1].value;
  ASSERT_EQ(rows.size(), calls) << compact(rows);
  for (const auto& row : rows) EXPECT_EQ(row["state"], "running") << compact(row);
  // The limit's number run and the rest wait, by the program's own count: a
  // wider limit would show here before its extra runs could upload anything.
  ASSERT_EQ(program.runs("transcriptions"), (app::testing::Runs{limit, calls - limit}));
  ASSERT_TRUE(standin.wait_for_requests("POST /process_async", limit));

  // A call posted to the bridge is one of the window's twelve, all free.
  std::optional<app::testing::HttpReply> posted;
  std::thread poster([&] {
    posted = http_request(program.port, "POST", "/ipc/transcribe_only", ipc_headers(program.port, program.secret),
                          args(calls), base::testing::wait_limit);
  });
  EXPECT_TRUE(base::testing::eventually([&] { return program.call("list_transcriptions").body.find("m-" + std::to_string(calls)) != std::string::npos; }))
      << "the posted call was refused";
  // No more than the limit reached the service, and nothing was answered.
  EXPECT_EQ(standin.requests("POST /process_async").size(), limit);
  for (std::size_t i = 1; i <= calls; ++i) EXPECT_EQ(heard.replies.count(i), 0u) << "call " << i << " was answered";

  ASSERT_EQ(http_request(standin.port(), "POST", "/standin/release", {}).status, 200);
  ASSERT_TRUE(read_until(page, heard, [&](const Heard& h) {
    for (std::size_t i = 1; i <= calls; ++i)
      if (!h.replies.count(i)) return false;
    return true;
  }));
  for (std::size_t i = 1; i <= calls; ++i) EXPECT_EQ(heard.replies[i].status, 200) << i << ": " << compact(heard.replies[i].value);
  poster.join();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->status, 200) << posted->body;
  EXPECT_EQ(standin.requests("POST /process_async").size(), calls + 1) << "each recording is uploaded once";
}

// A transcription that failed is held as its failure text, the service's
// passing unreachability among them, for the page that was not there to hear it.
TEST(TranscribeOverTheBridge, AFailureIsHeldUntilAPageClaimsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"routes":{"GET /result":[{"status":400,"json":{"error":"refused"}}]}})", "refused"},
      {R"({"routes":{"POST /process_async":[{"status":503}]}})", "OFFLINE_PENDING"},
  };
  for (const auto& [scenario, text] : cases) {
    SCOPED_TRACE(text);
    standins::Standin standin({.scenario = scenario});
    Program program(standin.base_url());
    const fs::path wav = program.dir / "recordings" / "meeting_1.wav";
    fs::create_directories(wav.parent_path());
    ASSERT_TRUE(standins::write_meeting_speech_wav(wav).ok());
    // Nobody hears the answer: the caller went away (a closed tab).
    auto reply = program.call("transcribe_only", {{"audioPath", wav.string()}, {"numSpeakers", 0}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, compact(base::json::Ordered(text)));
    EXPECT_EQ(program.call("list_transcriptions").body,
              compact(base::json::Ordered::array(
                  {{{"step", "transcription"}, {"audioPath", wav.string()}, {"state", "ended"}}})));
    EXPECT_EQ(program.call("claim_transcription", {{"meetingId", "m-1"}}).body, "null") << "another meeting's";
    EXPECT_EQ(program.call("claim_transcription", {{"audioPath", wav.string()}}).body,
              compact({{"step", "transcription"}, {"error", text}}));
    EXPECT_EQ(program.call("claim_transcription", {{"audioPath", wav.string()}}).body, "null");
    EXPECT_EQ(program.call("claim_transcription", base::json::Ordered::object()).status, 400);
  }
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

// A call for a running meeting asked otherwise (speakers separated again
// while a plain run runs) is a run of its own: each caller hears its own
// run, and the meeting keeps the newer one's outcome.
TEST(TranscribeOverTheBridge, ACallAskedOtherwiseRunsOnItsOwnAndTheMeetingKeepsTheNewerOutcome) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /process_async":[{"hold":true}]}})"});
  Program program(standin.base_url());
  const fs::path wav = program.spoken_recording();

  EventClient page;
  ASSERT_TRUE(page.join(program.port, program.secret, "main"));
  base::json::Ordered args{{"audioPath", wav.string()}, {"numSpeakers", 0}, {"meetingId", "m-1"}};
  page.send(app::testing::call_message(1, "transcribe_only", compact(args)));
  ASSERT_TRUE(standin.wait_for_requests("POST /process_async", 1));
  args["altDiarize"] = true;
  page.send(app::testing::call_message(2, "transcribe_only", compact(args)));
  // A socket's calls reach the program in order: by the list's answer the
  // second call has either joined the first run or begun its own.
  page.send(app::testing::call_message(3, "list_transcriptions"));
  Heard heard;
  ASSERT_TRUE(read_until(page, heard, [](const Heard& h) { return h.replies.count(3) > 0; }));
  const auto runs = program.runs("transcriptions");
  ASSERT_EQ(runs.running + runs.waiting, 2u) << "the re-separation joined the plain run";
  ASSERT_TRUE(standin.wait_for_requests("POST /process_async", 2)) << "the re-separation is sent";
  EXPECT_EQ(program.call("list_transcriptions").body,
            compact(base::json::Ordered::array(
                {{{"step", "transcription"}, {"meetingId", "m-1"}, {"audioPath", wav.string()}, {"state", "running"}}})));

  ASSERT_EQ(http_request(standin.port(), "POST", "/standin/release", {}).status, 200);
  ASSERT_TRUE(read_until(page, heard, [](const Heard& h) { return h.replies.count(1) && h.replies.count(2); }));
  EXPECT_EQ(heard.replies[1].status, 200) << compact(heard.replies[1].value);
  EXPECT_EQ(heard.replies[2].status, 200) << compact(heard.replies[2].value);
  ASSERT_TRUE(base::testing::eventually(
      [&] { return program.call("list_transcriptions").body.find("\"ended\"") != std::string::npos; }));
  auto claimed = base::json::parse(program.call("claim_transcription", {{"meetingId", "m-1"}}).body);
  ASSERT_TRUE(claimed && claimed->contains("result"));
  EXPECT_EQ((*claimed)["altDiarize"], true);
  EXPECT_EQ((*claimed)["result"]["transcript_path"], heard.replies[2].value["transcript_path"]);
  EXPECT_EQ(standin.requests("POST /process_async").size(), 2u);
}

// The hand-over of an outcome: the page that claims it keeps it held until
// it releases it; a page that went away before that leaves it to the
// window's next page, which resumes the speaker step without adding the
// meeting's voices a second time.
TEST(TranscribeOverTheBridge, AClaimedOutcomeWaitsForItsReleaseAndPassesToTheNextPage) {
  standins::Standin standin;
  Program program(standin.base_url());
  const fs::path wav = program.spoken_recording();

  EventClient first;
  ASSERT_TRUE(first.join(program.port, program.secret, "main"));
  first.send(app::testing::call_message(
      1, "transcribe_only", compact({{"audioPath", wav.string()}, {"numSpeakers", 0}, {"meetingId", "m-1"}})));
  auto answers = first.replies(1);
  ASSERT_EQ(answers[1].status, 200) << compact(answers[1].value);
  const std::string embeddings = answers[1].value["embeddingsPath"];
  first.send(app::testing::call_message(2, "claim_transcription", R"({"meetingId":"m-1"})"));
  answers = first.replies(1);
  ASSERT_EQ(answers[2].status, 200);
  const base::json::Ordered outcome = answers[2].value;
  EXPECT_EQ(outcome["step"], "transcription");
  EXPECT_EQ(outcome["result"]["embeddingsPath"], embeddings);
  EXPECT_EQ(program.call("list_transcriptions").body,
            compact(base::json::Ordered::array(
                {{{"step", "transcription"}, {"meetingId", "m-1"}, {"audioPath", wav.string()}, {"state", "claimed"}}})));

  // The page saves the meeting's voices, then goes away before its release.
  const base::json::Ordered save{
      {"speakerMapJson", R"({"SPEAKER_00":"田中","SPEAKER_01":"佐藤"})"}, {"embeddingsPath", embeddings}, {"meetingId", "m-1"}};
  first.send(app::testing::call_message(3, "save_speaker_profiles", compact(save)));
  ASSERT_EQ(first.replies(1)[3].status, 200);
  const fs::path profiles = program.data() / "speaker_profiles.json";
  auto samples = [&] {
    auto file = base::json::parse(base::testing::read(profiles));
    return file ? (*file)["田中"]["samples"].size() : 0;
  };
  ASSERT_EQ(samples(), 1u);

  EventClient next;
  ASSERT_TRUE(next.join(program.port, program.secret, "main"));
  next.send(app::testing::call_message(1, "claim_transcription", R"({"meetingId":"m-1"})"));
  answers = next.replies(1);
  ASSERT_EQ(answers[1].status, 200);
  EXPECT_EQ(answers[1].value["result"], outcome["result"]);
  EXPECT_EQ(answers[1].value["profilesSaved"], true);
  next.send(app::testing::call_message(2, "save_speaker_profiles", compact(save)));
  ASSERT_EQ(next.replies(1)[2].status, 200);
  EXPECT_EQ(samples(), 1u) << "the meeting's voices were added once";

  // Only the claimant releases; a script holds no claim.
  EXPECT_EQ(program.call("release_transcription", {{"meetingId", "m-1"}}).body, "false");
  next.send(app::testing::call_message(3, "release_transcription", R"({"meetingId":"m-1","step":"summary"})"));
  next.send(app::testing::call_message(4, "release_transcription", R"({"meetingId":"m-1"})"));
  next.send(app::testing::call_message(5, "release_transcription", R"({"meetingId":"m-1","step":"minutes"})"));
  answers = next.replies(3);
  EXPECT_EQ(compact(answers[3].value), "false") << "another step";
  EXPECT_EQ(compact(answers[4].value), "true");
  EXPECT_EQ(answers[5].status, 400);
  EXPECT_EQ(program.call("list_transcriptions").body, "[]");

  // With the outcome released, a save is the page's own again.
  ASSERT_EQ(program.call("save_speaker_profiles", save).status, 200);
  EXPECT_EQ(samples(), 2u);
}

// A summary, a title and a compression asked for a meeting are carried as a
// transcription is: each ends with the event and its outcome held until
// claimed. The summary's beginning hands over the transcription's outcome.
TEST(TranscribeOverTheBridge, EveryStepOfAMeetingEndsWithItsEventAndItsOutcomeHeld) {
  standins::Standin standin;
  Program program(standin.base_url());
  // A finished recording of the output folder, which the compression takes.
  const fs::path wav = program.output() / "meeting_20260102_090000.wav";
  fs::create_directories(wav.parent_path());
  ASSERT_TRUE(standins::write_meeting_speech_wav(wav).ok());
  EventClient page;
  ASSERT_TRUE(page.join(program.port, program.secret, "main"));
  ASSERT_TRUE(app::testing::subscribed(program.port, program.secret, {"main"}));

  auto transcribed = program.call("transcribe_only", {{"audioPath", wav.string()}, {"numSpeakers", 0}, {"meetingId", "m-1"}});
  ASSERT_EQ(transcribed.status, 200) << transcribed.body;
  EXPECT_EQ(compact(page.wait_for("transcription-ended")),
            compact({{"step", "transcription"}, {"meetingId", "m-1"}, {"audioPath", wav.string()}}));
  const std::string transcript = (*base::json::parse(transcribed.body))["transcript_path"];

  // Without a meeting nothing is kept, as always.
  auto plain = program.call("summarize_transcript",
                            {{"transcriptPath", transcript}, {"speakerMapJson", ""}, {"participants", ""}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(program.call("list_transcriptions").body,
            compact(base::json::Ordered::array(
                {{{"step", "transcription"}, {"meetingId", "m-1"}, {"audioPath", wav.string()}, {"state", "ended"}}})));

  auto summarized = program.call("summarize_transcript", {{"transcriptPath", transcript},
                                                          {"speakerMapJson", ""},
                                                          {"participants", "田中"},
                                                          {"meetingId", "m-1"},
                                                          {"origin", "process"}});
  ASSERT_EQ(summarized.status, 200) << summarized.body;
  EXPECT_EQ(compact(page.wait_for("transcription-ended")),
            compact({{"step", "summary"}, {"meetingId", "m-1"}, {"audioPath", ""}}));
  EXPECT_EQ(program.call("list_transcriptions").body,
            compact(base::json::Ordered::array({{{"step", "summary"},
                                                 {"meetingId", "m-1"},
                                                 {"audioPath", ""},
                                                 {"state", "ended"},
                                                 {"origin", "process"}}})))
      << "the transcription's outcome was handed over";
  auto summary = base::json::parse(program.call("claim_transcription", {{"meetingId", "m-1"}, {"step", "summary"}}).body);
  ASSERT_TRUE(summary);
  EXPECT_EQ(compact(*summary), compact({{"step", "summary"},
                                        {"result", *base::json::parse(summarized.body)},
                                        {"transcriptPath", transcript},
                                        {"origin", "process"},
                                        {"followUps", base::json::Ordered::array()}}));

  auto titled = program.call("generate_meeting_title", {{"summary", (*summary)["result"]["summary"]}, {"meetingId", "m-1"}});
  ASSERT_EQ(titled.status, 200) << titled.body;
  EXPECT_EQ(compact(page.wait_for("transcription-ended")),
            compact({{"step", "title"}, {"meetingId", "m-1"}, {"audioPath", ""}}));
  EXPECT_EQ(program.call("claim_transcription", {{"meetingId", "m-1"}, {"step", "title"}}).body,
            compact({{"step", "title"}, {"result", *base::json::parse(titled.body)}}));

  auto compressed = program.call("compress_finished_audio", {{"audioPath", wav.string()}, {"meetingId", "m-1"}});
  ASSERT_EQ(compressed.status, 200) << compressed.body;
  EXPECT_EQ(compact(page.wait_for("transcription-ended")),
            compact({{"step", "compression"}, {"meetingId", "m-1"}, {"audioPath", wav.string()}}));
  EXPECT_EQ(program.call("claim_transcription", {{"meetingId", "m-1"}, {"step", "compression"}}).body,
            compact({{"step", "compression"}, {"result", *base::json::parse(compressed.body)}, {"audioPath", wav.string()}}));
  EXPECT_NE(compressed.body, "null");
  EXPECT_EQ(program.call("list_transcriptions").body, "[]");
  EXPECT_EQ(standin.requests("POST /summarize").size(), 2u);
}

// What a page hands the table is bounded before anything is kept: a huge
// meeting id, path or recording layout is refused with a text that names
// it, and the table's list stays as small as it was.
TEST(TranscribeOverTheBridge, KeysAndPathsPastTheirBoundsAreRefusedAndNothingIsKept) {
  standins::Standin standin;
  Program program(standin.base_url());
  const std::string huge_id(1 << 20, 'm');
  const std::string long_path = "/" + std::string(PATH_MAX, 'p') + ".wav";
  const std::string wav = (program.dir / "recordings" / "meeting_1.wav").string();
  struct Row {
    const char* command;
    base::json::Ordered args;
    const char* names;
  };
  const Row rows[] = {
      {"transcribe_only", {{"audioPath", wav}, {"numSpeakers", 0}, {"meetingId", huge_id}}, "meetingId"},
      {"transcribe_only", {{"audioPath", long_path}, {"numSpeakers", 0}, {"meetingId", "m-1"}}, "audioPath"},
      {"transcribe_only", {{"audioPath", long_path}, {"numSpeakers", 0}}, "audioPath"},
      {"transcribe_only",
       {{"audioPath", wav}, {"numSpeakers", 0}, {"meetingId", "m-1"}, {"prevTranscriptPath", long_path}},
       "prevTranscriptPath"},
      {"summarize_transcript",
       {{"transcriptPath", "/t.txt"}, {"speakerMapJson", ""}, {"participants", ""}, {"meetingId", huge_id}},
       "meetingId"},
      {"summarize_transcript",
       {{"transcriptPath", long_path}, {"speakerMapJson", ""}, {"participants", ""}, {"meetingId", "m-1"}},
       "transcriptPath"},
      {"summarize_transcript",
       {{"transcriptPath", "/t.txt"}, {"speakerMapJson", ""}, {"participants", ""}, {"meetingId", "m-1"},
        {"origin", std::string(4096, 'o')}},
       "origin"},
      {"generate_meeting_title", {{"summary", "# 議事録"}, {"meetingId", huge_id}}, "meetingId"},
      {"compress_finished_audio", {{"audioPath", wav}, {"meetingId", huge_id}}, "meetingId"},
      {"compress_finished_audio", {{"audioPath", long_path}, {"meetingId", "m-1"}}, "audioPath"},
      {"transcribe_only",
       {{"audioPath", wav}, {"numSpeakers", 0}, {"meetingId", "m-1"}, {"audioLayout", std::string(257, 'l')}},
       "audioLayout"},
      {"transcribe_only", {{"audioPath", wav}, {"numSpeakers", 0}, {"audioLayout", std::string(1 << 20, 'l')}},
       "audioLayout"},
  };
  for (int round = 0; round < 3; ++round)
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.command) + " " + row.names);
      auto reply = program.call(row.command, row.args);
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.body.find(row.names), std::string::npos) << reply.body.substr(0, 200);
      EXPECT_LT(reply.body.size(), 200u) << "the refusal does not echo what it refuses";
    }
  EXPECT_EQ(program.call("list_transcriptions").body, "[]");
  EXPECT_TRUE(standin.log().empty()) << "nothing was sent";
}

}  // namespace
