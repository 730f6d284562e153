// Long jobs beside short commands: the real `quellon` with ten jobs held
// where they wait (summaries whose processing program waits on a service
// that never answers; notices to a notification server that never answers).
// Short commands still answer at once, and an eleventh job still starts.
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "app/commands.hpp"
#include "app/test_events.hpp"
#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"
#include "platform/testing/fake_notifications.hpp"
#include "processing/step_runs.hpp"
#include "store/settings.hpp"
#include "tests/standins/standin_harness.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = base::json::Ordered;
using testing::HttpReply;

fs::path bin(const char* name) {
  const char* dir = std::getenv("QUELLON_BIN_DIR");
  return fs::path(dir ? dir : QUELLON_BIN_DIR) / name;
}

// The program's own folders, and no sound server for its capture helper.
base::SpawnOptions options_for(const testing::Program& program) {
  auto options = testing::program_options(program.dir.path());
  options.env["PULSE_SERVER"] = std::nullopt;
  return options;
}

constexpr std::size_t held_jobs = 10;

// Calls that do not answer until the program goes; declared before the
// program, so they end after it.
struct Pending {
  std::vector<std::future<HttpReply>> calls;
  void add(testing::Program& program, const std::string& command, const Json& args) {
    calls.push_back(std::async(std::launch::async, [&program, command, args] { return program.call(command, args); }));
  }
};

// The short commands, each of which must answer (with any status); how
// long all of them took. Each is given the long bound of a wait for the
// program: a command that never answers fails, one that answers late shows in
// the time.
std::chrono::steady_clock::duration run_short_commands(testing::Program& program) {
  const fs::path transcript = program.output() / "transcript_20240101_100000.txt";
  base::testing::write(transcript, "SPEAKER_00: 今日の議題です。\n");
  // start_recording's own start-up check waits a second for the capture
  // helper to stay up (here it finds no sound server and ends), so the
  // whole run takes at least that long on any machine.
  const std::pair<const char*, Json> commands[] = {
      {"load_meetings", Json::object()},
      {"read_transcript", Json{{"path", transcript.string()}}},
      {"list_speaker_profiles", Json::object()},
      {"stop_recording", Json::object()},
      {"start_recording", Json{{"audioSource", "mic"}}},
      {"stop_recording", Json::object()},
  };
  const auto began = std::chrono::steady_clock::now();
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    auto reply = testing::http_request(program.port, "POST", std::string("/ipc/") + command,
                                       testing::ipc_headers(program.port, program.secret),
                                       base::json::dump_compact(args), base::testing::wait_limit);
    EXPECT_NE(reply.status, 0) << "no answer";
  }
  return std::chrono::steady_clock::now() - began;
}

// With `held_jobs` jobs started by `start_job` (into `pending`) and held
// where they wait (`reached` counts those that got there): all of them got
// there before any ended, the short commands take no longer than the same
// commands took just before with nothing held, and one more job gets as far
// as the others.
void expect_nothing_waits_for_the_held_jobs(testing::Program& program, Pending& pending,
                                            const std::function<void()>& start_job,
                                            const std::function<std::size_t()>& reached) {
  // The time to compare with: measured beside, on the same machine under
  // the same load, not a fixed bound.
  const auto alone = run_short_commands(program);

  for (std::size_t i = 0; i < held_jobs; ++i) start_job();
  ASSERT_TRUE(program.eventually([&] { return reached() >= held_jobs; }))
      << "only " << reached() << " of " << held_jobs << " jobs started";
  for (auto& call : pending.calls)
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "a job waited for another to end";

  // A command that waited for a held job would take the job's time on top
  // (at least seconds), well past a generous factor of its time alone.
  const auto beside_held = run_short_commands(program);
  EXPECT_LT(beside_held, 3 * alone) << "the short commands took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(beside_held).count()
                                    << " ms beside the held jobs, "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()
                                    << " ms alone";

  start_job();
  EXPECT_TRUE(program.eventually([&] { return reached() > held_jobs; })) << "a new job waited for the held ones";
}

TEST(LongJobs, TenSummariesHeldByAServiceThatNeverAnswersHoldNothingElse) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /summarize":[{"action":"hang"}]}})"});
  Pending pending;
  testing::Program program;
  auto options = options_for(program);
  options.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  options.env["QUELLON_BACKEND_URL"] = standin.base_url();
  options.env["QUELLON_APP_TOKEN"] = "test-token-0123";
  options.env["QUELLON_TEST_CLI_BINARY"] = bin("quellon-cli").string();
  program.start(bin("quellon"), options);
  const fs::path transcript = program.output() / "transcript_20240102_100000.txt";
  fs::create_directories(program.output());
  base::testing::write(transcript, "SPEAKER_00: 来週の予定を確認します。\n");

  expect_nothing_waits_for_the_held_jobs(
      program, pending,
      [&] {
        pending.add(program, "summarize_transcript",
                    {{"transcriptPath", transcript.string()}, {"speakerMapJson", ""}, {"participants", ""}});
      },
      [&] { return standin.requests("POST /summarize").size(); });
  for (auto& call : pending.calls) EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "a held job answered";
  ASSERT_TRUE(program.stop());
}

TEST(LongJobs, TenNoticesHeldByASilentNotificationServerHoldNothingElse) {
  platform::testing::Bus bus;
  platform::testing::FakeNotifications server(bus.address(), platform::testing::FakeNotifications::Mode::silent);
  ASSERT_TRUE(server.owns_name());
  Pending pending;
  testing::Program program;
  auto options = options_for(program);
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  program.start(bin("quellon"), options);
  // A finished meeting's notice goes out while the main window is not in front.
  ASSERT_EQ(program.call("open_mini_recording").status, 200);

  expect_nothing_waits_for_the_held_jobs(
      program, pending,
      [&] {
        pending.add(program, "notify_meeting_finished", {{"title", "定例会議"}, {"kind", "done"}, {"actionItems", 1}});
      },
      [&] { return server.calls(); });
  ASSERT_TRUE(program.stop());
}

// The bridge's end of the connections to `port` that it still holds open
// (established, or closed by their client and not yet by the bridge), as the
// kernel lists them.
std::size_t bridge_connections(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  std::size_t open = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == "01" || state == "08") ++open;
  }
  return open;
}

// Refinements held by a service that never answers fill one window's bound
// of held calls, no more: the call past it is refused at once with its text,
// another window's call still starts, and the short commands and the page
// itself answer at once. Callers that go away free their connections while
// their jobs run on and keep their places.
TEST(LongJobs, HeldCallsPastAWindowsBoundAreRefusedAndNeverLockTheBridge) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /api/refine-transcript":[{"action":"hang"}]}})"});
  testing::Program program;
  auto options = options_for(program);
  options.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  options.env["QUELLON_BACKEND_URL"] = standin.base_url();
  options.env["QUELLON_APP_TOKEN"] = "test-token-0123";
  program.start(bin("quellon"), options);
  ASSERT_EQ(program.call("open_mini_recording").status, 200);
  const auto refine = [&](const std::string& window) {
    const std::string body = R"({"transcript":"SPEAKER_00: 今日の議題です。"})";
    return testing::post_head(program.port, "refine_transcript", program.secret, body.size(), window) + body;
  };
  const auto held = [&] { return standin.requests("POST /api/refine-transcript").size(); };

  std::vector<testing::Raw> callers;
  for (std::size_t i = 0; i < max_held_calls_per_window; ++i) {
    callers.emplace_back(program.port);
    callers.back().send(refine("main"));
  }
  ASSERT_TRUE(program.eventually([&] { return held() == max_held_calls_per_window; })) << held();

  struct Quick {
    const char* what;
    std::string method, target;
    testing::Headers headers;
    std::string body;
    int status;  // 0: any answer
  };
  const testing::Headers page = {{"Host", "127.0.0.1:" + std::to_string(program.port)}};
  const Quick quick[] = {
      {"one more refinement", "POST", "/ipc/refine_transcript", testing::ipc_headers(program.port, program.secret),
       R"({"transcript":"SPEAKER_00: もう一件です。"})", 400},
      {"get_data_dir", "POST", "/ipc/get_data_dir", testing::ipc_headers(program.port, program.secret), "{}", 200},
      {"stop_recording", "POST", "/ipc/stop_recording", testing::ipc_headers(program.port, program.secret), "{}", 0},
      {"the page", "GET", "/", page, "", 200},
  };
  // The held calls wait on a service that never answers, so each of these
  // answers while they are all still held: one that waited for them would
  // never answer (the long bound only keeps the test from hanging).
  for (const auto& q : quick) {
    SCOPED_TRACE(q.what);
    auto reply = testing::http_request(program.port, q.method, q.target, q.headers, q.body, base::testing::wait_limit);
    EXPECT_NE(reply.status, 0) << "no answer while the calls are held";
    if (q.status != 0) {
      EXPECT_EQ(reply.status, q.status) << reply.body;
    }
    if (q.status == 400) {
      EXPECT_EQ(reply.body, base::json::dump_compact(Json(held_calls_crowded)));
    }
  }
  // What has come to the held callers so far: nothing.
  for (const auto& caller : callers) EXPECT_EQ(caller.read_for(1ms), "") << "a held call was answered";
  EXPECT_EQ(held(), max_held_calls_per_window) << "the refused call reached the service";
  // Another window's calls count for that window.
  callers.emplace_back(program.port);
  callers.back().send(refine("mini-recording"));
  ASSERT_TRUE(program.eventually([&] { return held() == max_held_calls_per_window + 1; })) << held();

  // The callers go: their connections close at once, their jobs run on and
  // still fill the window's bound.
  ASSERT_GE(bridge_connections(program.port), max_held_calls_per_window + 1);
  callers.clear();
  EXPECT_TRUE(program.eventually([&] { return bridge_connections(program.port) == 0; }))
      << bridge_connections(program.port) << " connections of callers that went away are still open";
  auto refused = program.call("refine_transcript", Json{{"transcript", "SPEAKER_00: まだ動いています。"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, base::json::dump_compact(Json(held_calls_crowded)));
  EXPECT_EQ(held(), max_held_calls_per_window + 1);

  // The service ends the held requests as it goes; the program then ends as usual.
  standin.stop();
  ASSERT_TRUE(program.stop());
}

// Meetings that end together: one page's summaries, titles and Slack notices
// for many meetings at once, far past the window's bound, each held by a
// service that does not answer yet, and its compressions beside them. Each
// kind runs up to the program's limit of it, the rest wait their turn,
// listed as running, and none is refused; calls posted to the bridge
// meanwhile still count against the window's bound, and the one past it is
// refused at once. Once the services answer, every call ends as it would
// alone.
TEST(LongJobs, APagesStepsPastTheirLimitsWaitTheirTurnWhilePostedCallsKeepTheWindowsBound) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /summarize":[{"hold":true}],)"
                                         R"("POST /api/meeting-title":[{"hold":true}],)"
                                         R"("POST /slack/webhook":[{"hold":true}]}})"});
  testing::Program program;
  {
    // The webhook is a setting: stored before the program starts.
    base::testing::ScopedEnv data{"QUELLON_DATA_DIR", program.data().string()};
    base::testing::ScopedEnv root{"QUELLON_DEV_ROOT", (program.dir / "root").string()};
    ASSERT_TRUE(store::update_settings([&](store::AppSettings& s) {
                  s.slack_webhook_url = standin.base_url() + "/slack/webhook";
                }).ok());
  }
  auto options = options_for(program);
  options.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  options.env["QUELLON_BACKEND_URL"] = standin.base_url();
  options.env["QUELLON_APP_TOKEN"] = "test-token-0123";
  options.env["QUELLON_TEST_CLI_BINARY"] = bin("quellon-cli").string();
  options.env["QUELLON_TEST_CLI_POLL_MS"] = "10";
  options.env["SLACK_WEBHOOK_URL"] = std::nullopt;
  program.start(bin("quellon"), options);
  const fs::path transcript = program.output() / "transcript_20240102_100000.txt";
  fs::create_directories(program.output());
  base::testing::write(transcript, "SPEAKER_00: 来週の予定を確認します。\n");
  // A finished recording, copied for each meeting that compresses one.
  const fs::path wav = program.dir / "meeting.wav";
  ASSERT_TRUE(standins::write_meeting_speech_wav(wav).ok());

  struct Kind {
    const char* command;
    std::size_t at_once;
    const char* route;  // where a running one waits
    const char* counted;  // the program's own count of them (GET /test/state)
  };
  const Kind kinds[] = {
      {"summarize_transcript", processing::summaries_at_once, "POST /summarize", "summaries"},
      {"generate_meeting_title", processing::titles_at_once, "POST /api/meeting-title", "titles"},
      {"send_notification", processing::notices_at_once, "POST /slack/webhook", "notices"},
  };
  const std::size_t compressions = 3;
  const auto args_of = [&](const std::string& command, const std::string& meeting) -> Json {
    if (command == "summarize_transcript")
      return {{"transcriptPath", transcript.string()}, {"speakerMapJson", ""}, {"participants", ""}, {"meetingId", meeting}};
    if (command == "generate_meeting_title") return {{"summary", "## 概要\n来週の予定"}, {"meetingId", meeting}};
    if (command == "send_notification") return {{"summary", "## 概要"}, {"audioPath", ""}, {"meetingTitle", meeting}};
    const fs::path copy = program.output() / ("meeting_" + meeting + ".wav");
    fs::copy_file(wav, copy, fs::copy_options::overwrite_existing);
    return {{"audioPath", copy.string()}, {"meetingId", meeting}};
  };

  testing::EventClient page;
  ASSERT_TRUE(page.join(program.port, program.secret, "main"));
  std::uint64_t sent = 0;
  std::vector<std::string> commands;
  for (const auto& kind : kinds)
    for (std::size_t i = 0; i < kind.at_once + 2; ++i) {
      ++sent;
      page.send(testing::call_message(sent, kind.command,
                                      base::json::dump_compact(args_of(kind.command, "m-" + std::to_string(sent)))));
      commands.push_back(kind.command);
    }
  for (std::size_t i = 0; i < compressions; ++i) {
    ++sent;
    page.send(testing::call_message(sent, "compress_finished_audio",
                                    base::json::dump_compact(args_of("compress_finished_audio", "m-" + std::to_string(sent)))));
    commands.push_back("compress_finished_audio");
  }
  ASSERT_GT(sent, 16u);
  // A socket's calls reach the program in order, and a refusal is answered
  // as its call arrives: by the list's answer every call has begun, and
  // none of those held was answered.
  std::map<std::uint64_t, testing::SocketReply> answered;
  const auto read_until_answered = [&](std::uint64_t id) {
    while (!answered.count(id)) {
      auto got = page.replies(1);
      if (got.empty()) return false;
      answered.merge(got);
    }
    return true;
  };
  page.send(testing::call_message(sent + 1, "list_transcriptions"));
  ASSERT_TRUE(read_until_answered(sent + 1));
  for (const auto& [id, reply] : answered)
    ASSERT_TRUE(id > sent || commands[id - 1] == "compress_finished_audio")
        << "call " << id << " (" << commands[id - 1] << ") was answered: " << base::json::dump_compact(reply.value);
  // Past its limit each kind waits: listed as running (the notices, asked
  // for no meeting, are not carried).
  std::size_t running = 0;
  for (const auto& row : answered[sent + 1].value)
    running += row["step"] != "compression" && row["state"] == "running";
  EXPECT_EQ(running, processing::summaries_at_once + 2 + processing::titles_at_once + 2);
  // Each held kind runs its limit's number and keeps the two past it, by the
  // program's own count: a limit that let more through, or dropped those
  // past it, shows here before anything could reach the service or be
  // answered.
  for (const auto& kind : kinds)
    ASSERT_EQ(program.runs(kind.counted), (testing::Runs{kind.at_once, 2})) << kind.command;
  // The compressions run beside the held ones and end.
  for (std::uint64_t id = sent - compressions + 1; id <= sent; ++id) {
    ASSERT_TRUE(read_until_answered(id));
    EXPECT_EQ(answered[id].status, 200) << base::json::dump_compact(answered[id].value);
  }
  // Each held kind runs up to its limit, no further.
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.command);
    ASSERT_TRUE(standin.wait_for_requests(kind.route, kind.at_once)) << standin.requests(kind.route).size();
  }
  for (const auto& kind : kinds) EXPECT_EQ(standin.requests(kind.route).size(), kind.at_once) << kind.command;

  // Calls posted to the bridge still fill the window's bound, and the one
  // past it is refused at once, whichever command it is.
  Pending posted;
  for (std::size_t i = 0; i < max_held_calls_per_window; ++i)
    posted.add(program, "generate_meeting_title", args_of("generate_meeting_title", "p-" + std::to_string(i)));
  ASSERT_TRUE(program.eventually([&] {
    auto rows = base::json::parse(program.call("list_transcriptions").body);
    return rows && rows->size() == processing::summaries_at_once + 2 + processing::titles_at_once + 2 +
                                       compressions + max_held_calls_per_window;
  })) << program.call("list_transcriptions").body;
  for (const char* command :
       {"summarize_transcript", "generate_meeting_title", "send_notification", "compress_finished_audio"}) {
    SCOPED_TRACE(command);
    auto refused = program.call(command, args_of(command, "q-1"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, base::json::dump_compact(Json(held_calls_crowded)));
  }

  ASSERT_EQ(testing::http_request(standin.port(), "POST", "/standin/release", {}).status, 200);
  for (std::uint64_t id = 1; id <= sent; ++id) {
    ASSERT_TRUE(read_until_answered(id)) << id;
    EXPECT_EQ(answered[id].status, 200) << id << " " << commands[id - 1] << ": "
                                        << base::json::dump_compact(answered[id].value);
  }
  for (auto& call : posted.calls) {
    ASSERT_EQ(call.wait_for(base::testing::wait_limit), std::future_status::ready);
    EXPECT_EQ(call.get().status, 200);
  }
  ASSERT_TRUE(program.stop());
}

// Compressions past the program's limit of them, each of a recording long
// enough to keep its ffmpeg busy for the whole test: the limit for this
// machine's cores run and the rest wait, by the program's own count, none
// dropped. As the running ones' ffmpeg are ended the waiting ones take their
// places, never more than the limit at once, and every call is answered.
TEST(LongJobs, CompressionsPastTheirLimitWaitTheirTurnAndEachIsAnswered) {
  const std::size_t limit = processing::compressions_at_once(std::thread::hardware_concurrency());
  ASSERT_GE(limit, 2u);
  ASSERT_LE(limit, 8u);
  const std::size_t calls = limit + 2;
  testing::Program program;
  program.start(bin("quellon"), options_for(program));
  fs::create_directories(program.output());
  testing::EventClient page;
  ASSERT_TRUE(page.join(program.port, program.secret, "main"));
  for (std::size_t i = 1; i <= calls; ++i) {
    const fs::path wav = program.output() / fmt::format("meeting_20240101_1000{:02}.wav", i);
    testing::write_long_silent_wav(wav, 6 * 3600);
    const Json args{{"audioPath", wav.string()}, {"meetingId", fmt::format("m-{}", i)}};
    page.send(testing::call_message(i, "compress_finished_audio", base::json::dump_compact(args)));
  }
  // A socket's calls reach the program in order: by the list's answer every
  // compression has begun or waits.
  page.send(testing::call_message(calls + 1, "list_transcriptions"));
  std::map<std::uint64_t, testing::SocketReply> answered = page.replies(1);
  ASSERT_EQ(answered.count(calls + 1), 1u) << "the list was not answered first";
  ASSERT_EQ(program.runs("compressions"), (testing::Runs{limit, calls - limit}));

  // Each ffmpeg ended as it is seen: its compression is answered (nothing
  // done) and a waiting one takes its place.
  const pid_t quellon = program.child->pid();
  std::set<pid_t> ended;
  while (answered.size() < calls + 1) {
    std::vector<pid_t> started;
    ASSERT_TRUE(program.eventually([&] {
      const auto converting = testing::children_named(quellon, "ffmpeg");
      started.clear();
      for (pid_t pid : converting)
        if (!ended.count(pid)) started.push_back(pid);
      return !started.empty();
    })) << answered.size() - 1 << " of " << calls << " compressions answered, none converting";
    EXPECT_LE(testing::children_named(quellon, "ffmpeg").size(), limit);
    EXPECT_LE(program.runs("compressions").running, limit);
    for (pid_t pid : started) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      ended.insert(pid);
    }
    answered.merge(page.replies(started.size()));
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (std::uint64_t id = 1; id <= calls; ++id) {
    EXPECT_EQ(answered[id].status, 200) << id << ": " << base::json::dump_compact(answered[id].value);
  }
  EXPECT_EQ(ended.size(), calls) << "each compression ran its own ffmpeg";
  // The last place is given back just after its answer.
  EXPECT_TRUE(program.eventually([&] { return program.runs("compressions") == testing::Runs{0, 0}; }));
  ASSERT_TRUE(program.stop());
}

}  // namespace
}  // namespace app
