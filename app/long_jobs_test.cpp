// Long jobs beside short commands: the real `quellon` with ten jobs held
// where they wait (summaries whose processing program waits on a service
// that never answers; notices to a notification server that never answers).
// Short commands still answer at once, and an eleventh job still starts.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"
#include "platform/testing/fake_notifications.hpp"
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

// With `held_jobs` jobs started by `start_job` (into `pending`) and held
// where they wait (`reached` counts those that got there): all of them got
// there before any ended, the short commands answer within a second, and
// one more job gets as far as the others.
void expect_nothing_waits_for_the_held_jobs(testing::Program& program, Pending& pending,
                                            const std::function<void()>& start_job,
                                            const std::function<std::size_t()>& reached) {
  for (std::size_t i = 0; i < held_jobs; ++i) start_job();
  ASSERT_TRUE(base::testing::eventually([&] { return reached() >= held_jobs; }, 60s))
      << "only " << reached() << " of " << held_jobs << " jobs started";
  for (auto& call : pending.calls)
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "a job waited for another to end";

  const fs::path transcript = program.output() / "transcript_20240101_100000.txt";
  base::testing::write(transcript, "SPEAKER_00: 今日の議題です。\n");
  struct Short {
    const char* command;
    Json args;
    std::chrono::milliseconds bound;
  };
  const Short commands[] = {
      {"load_meetings", Json::object(), 1s},
      {"read_transcript", Json{{"path", transcript.string()}}, 1s},
      {"list_speaker_profiles", Json::object(), 1s},
      {"stop_recording", Json::object(), 1s},
      // Its own start-up check waits a second for the capture helper to stay
      // up (here it finds no sound server and ends).
      {"start_recording", Json{{"audioSource", "mic"}}, 3s},
      {"stop_recording", Json::object(), 1s},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    const auto began = std::chrono::steady_clock::now();
    auto reply = testing::http_request(program.port, "POST", std::string("/ipc/") + c.command,
                                       testing::ipc_headers(program.port, program.secret),
                                       base::json::dump_compact(c.args), c.bound);
    EXPECT_NE(reply.status, 0) << "no answer within " << c.bound.count() << " ms";
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.bound);
  }

  start_job();
  EXPECT_TRUE(base::testing::eventually([&] { return reached() > held_jobs; }, 30s))
      << "a new job waited for the held ones";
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

}  // namespace
}  // namespace app
