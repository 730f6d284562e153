#include "recording/helper_processes.hpp"
#include "recording/micpermission.hpp"
#include "store/event_log.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using micpermission::Json;
using micpermission::MicRequestResult;

// A fixed wall-clock start for the tests that move time.
const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
// Must equal the seconds inside t0; expected file contents and deadlines are computed from it.
constexpr std::uint64_t t0_seconds = 1'800'000'000;

// An unset variable gives an empty path, so the fs::exists check fails and the test reports a
// missing environment instead of failing.
fs::path real_helper() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return bin ? fs::path(bin) / "audiotap" : fs::path();
}

// Writes an executable shell script.
fs::path write_script(const fs::path& path, const std::string& body) {
  // The shebang line is prepended and the mode set to 0755 so that spawning the path runs it;
  // calling again with the same path replaces the script.
  base::testing::write(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Polls every 20 ms; the last check after the deadline still counts a file that appeared just as
// time ran out.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fs::exists(path);
}

// The micwatch event log in the data folder holds one JSON value per line, returned in the order
// written.
std::vector<Json> events(const fs::path& data) {
  std::vector<Json> out;
  std::istringstream lines(base::testing::read(data / store::micwatch_events_file));
  for (std::string line; std::getline(lines, line);) out.push_back(*base::json::parse(line));
  return out;
}

// Members are built in declaration order, so the temporary folder exists before its path is put
// into the environment.
class MicPermission : public ::testing::Test {
 protected:
  void SetUp() override {
    micpermission::clear_prompt_suppression();
    micpermission::REQUEST_ACTIVE = false;
    micpermission::REQUEST_CANCELLED = false;
  }
  void TearDown() override { micpermission::clear_prompt_suppression(); }

  TempDir data_;
  ScopedEnv data_env_{"QUELLON_DATA_DIR", data_.path().string()};
  // With nullopt both double variables are unset for the test, so the helper gives its plain
  // answer unless a test sets them.
  ScopedEnv auth_env_{"QUELLON_TEST_MIC_AUTH", std::nullopt};
  ScopedEnv grant_env_{"QUELLON_TEST_MIC_GRANT", std::nullopt};
};

// ---- the helper's answers ---------------------------------------------------

TEST(MicPermissionParse, RequestOutputs) {
  struct Case {
    const char* output;
    MicRequestResult expected;
  };
  // Worked cases: "+1520" loses its '+' and parses to 1520. "12a" and "-3" fail to parse fully and
  // give 0, while the access answer still counts. Twenty nines overflow 64 bits and also give 0.
  // In " MIC_AUTH_STATUS = authorized " the trimmed key keeps its space before '=', so the status
  // is "unknown". "Authorized" is not one of the accepted spellings. Only the first exact
  // MIC_ACCESS key is read, so the result is "denied".
  const Case cases[] = {
      {"MIC_AUTH_STATUS=denied\nMIC_ACCESS=granted\nMIC_REQUEST_MS=+1520\n", {"granted", 1520, "denied"}},
      {"MIC_AUTH_STATUS=notDetermined\nMIC_ACCESS=maybe\nMIC_REQUEST_MS=5", {"error", 0, "notDetermined"}},
      {"MIC_AUTH_STATUS=denied\nMIC_ACCESS=denied\nMIC_REQUEST_MS=12a", {"denied", 0, "denied"}},
      {"MIC_AUTH_STATUS=restricted\r\nMIC_ACCESS=restricted\r\nMIC_REQUEST_MS=0\r\n", {"restricted", 0, "restricted"}},
      {"  MIC_AUTH_STATUS = authorized \n MIC_ACCESS=granted\nMIC_REQUEST_MS= 42 ", {"granted", 42, "unknown"}},
      {"MIC_AUTH_STATUS=authorized\nMIC_ACCESS=granted\nMIC_REQUEST_MS=", {"granted", 0, "authorized"}},
      {"MIC_AUTH_STATUS=authorized\nMIC_ACCESS=granted\nMIC_REQUEST_MS=+", {"granted", 0, "authorized"}},
      {"MIC_AUTH_STATUS=authorized\nMIC_ACCESS=granted\nMIC_REQUEST_MS=-3", {"granted", 0, "authorized"}},
      {"MIC_AUTH_STATUS=authorized\nMIC_ACCESS=granted\nMIC_REQUEST_MS=99999999999999999999",
       {"granted", 0, "authorized"}},
      {"MIC_AUTH_STATUS=authorized\nMIC_ACCESS=granted", {"granted", 0, "authorized"}},
      {"MIC_AUTH_STATUS=Authorized\nMIC_ACCESS_X=granted\nMIC_ACCESS=denied\nMIC_ACCESS=granted",
       {"denied", 0, "unknown"}},
      {"", {"error", 0, "unknown"}},
  };
  // The output is streamed with a failure so that the failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(micpermission::parse_request(c.output), c.expected) << c.output;
  }
}

// The JSON type keeps insertion order, so the compact dump can be compared as an exact string.
TEST(MicPermissionParse, RecordsAsJson) {
  EXPECT_EQ(base::json::dump_compact(Json(MicRequestResult::with("granted", 1520, "denied"))),
            R"({"result":"granted","ms":1520,"before":"denied"})");
  EXPECT_EQ(base::json::dump_compact(Json(micpermission::MicRestartNotice{})), R"({"due":false,"pending":null})");
}

// In " B=  x=y " the trimmed line splits at its first '=' and the value is trimmed to "x=y". "AB"
// and "B " are not exact keys, a line without '=' never matches, and keys are case-sensitive.
TEST(MicPermissionParse, ValueOfTakesTheFirstExactKey) {
  EXPECT_EQ(micpermission::value_of("A=1\nAB=2\n B=  x=y \nB=2", "B"), "x=y");
  EXPECT_EQ(micpermission::value_of("B =1\n", "B"), std::nullopt);
  EXPECT_EQ(micpermission::value_of("A=\n", "A"), "");
  EXPECT_EQ(micpermission::value_of("A\nA 1\n", "A"), std::nullopt);
  EXPECT_EQ(micpermission::value_of("a=1\n", "A"), std::nullopt);
}

// ---- through the real capture helper and its permission double ----------------

TEST_F(MicPermission, RequestTableThroughTheCaptureHelper) {
  // Runs only when the real helper has been built.
  if (!fs::exists(real_helper())) QUELLON_MISSING_TEST_ENV("audiotap not built");
  struct Case {
    std::optional<std::string> auth;
    std::optional<std::string> grant;
    std::string result;
    std::string before;
    std::string status;  // after the request: the double remembers a user's answer
  };
  // An unrecognised auth value such as "7" leaves the status "unknown", and the helper still
  // grants. A restricted status is reported without a question, so it stays restricted.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "granted", "authorized", "authorized"},  // Linux: always granted
      {"notDetermined", std::nullopt, "granted", "notDetermined", "authorized"},
      {"notDetermined", "denied", "denied", "notDetermined", "denied"},
      {"denied", std::nullopt, "denied", "denied", "denied"},
      {"denied", "granted", "granted", "denied", "authorized"},
      {"restricted", std::nullopt, "restricted", "restricted", "restricted"},  // never asked
      {"7", std::nullopt, "granted", "unknown", "authorized"},
  };
  for (const auto& c : cases) {
    // The double keeps a user's answer across calls, which is why each case needs a fresh data
    // folder.
    TempDir data;  // a data folder of its own: nothing remembered from the case before
    ScopedEnv data_env("QUELLON_DATA_DIR", data.path().string());
    ScopedEnv auth("QUELLON_TEST_MIC_AUTH", c.auth);
    ScopedEnv grant("QUELLON_TEST_MIC_GRANT", c.grant);
    const auto r = micpermission::request_mic_permission();
    EXPECT_EQ(r.result, c.result) << c.auth.value_or("-");
    EXPECT_EQ(r.before, c.before) << c.auth.value_or("-");
    // The double answers without waiting, so anything near a second points to a wait inside the
    // request path.
    EXPECT_LT(r.ms, 1000u);
    // The flag must be lowered after every request, or the next case would be refused.
    EXPECT_FALSE(micpermission::REQUEST_ACTIVE.load());
    EXPECT_EQ(micpermission::mic_permission_status(), c.status) << c.auth.value_or("-");
  }
}

// With an empty bin folder no helper is found. Calling the runners on a path that does not exist
// makes the spawn fail, which gives the same failure values.
TEST_F(MicPermission, MissingHelperGivesTheFailureResults) {
  TempDir empty;
  ScopedEnv bin("QUELLON_BIN_DIR", empty.path().string());
  EXPECT_EQ(recording::audiotap_path(), std::nullopt);
  EXPECT_EQ(micpermission::mic_permission_status(), "unknown");
  EXPECT_EQ(micpermission::request_mic_permission(), MicRequestResult::with("error", 0, "unknown"));
  EXPECT_EQ(micpermission::runner::status(empty / "audiotap"), "unknown");
  EXPECT_EQ(micpermission::runner::request(empty / "audiotap"), MicRequestResult::with("error", 0, "unknown"));
}

// ---- scripted helpers for what the real one never does ------------------------

TEST_F(MicPermission, ScriptedHelperOutcomes) {
  TempDir dir;
  struct Case {
    const char* script;
    MicRequestResult expected;
  };
  // The first case fails first_line's check that output begins with the status line. "exit 0"
  // gives end of output as the first line. After "exit 2" the output ends with no MIC_ACCESS, so
  // the result is "error" with the status kept. The printf line has no newline: the reader sends
  // the leftover text at end of input, so 77 is read, and exit 9 is ignored.
  const Case cases[] = {
      // The first line must be the status line.
      {"echo hello; echo MIC_AUTH_STATUS=denied; echo MIC_ACCESS=granted", {"error", 0, "unknown"}},
      {"exit 0", {"error", 0, "unknown"}},
      // The answer ends with the output; the exit code is not looked at.
      {"echo MIC_AUTH_STATUS=denied; exit 2", {"error", 0, "denied"}},
      {"echo MIC_AUTH_STATUS=denied; sleep 0.3; echo MIC_ACCESS=granted; printf MIC_REQUEST_MS=77; exit 9",
       {"granted", 77, "denied"}},
  };
  for (const auto& c : cases) {
    const auto helper = write_script(dir / "audiotap", c.script);
    EXPECT_EQ(micpermission::runner::request(helper), c.expected) << c.script;
  }
}

TEST_F(MicPermission, SilentHelpersAreKilledAtTheirDeadlines) {
  TempDir dir;
  base::FakeClock clock(t0);
  base::ScopedClock use(clock);
  // The "exec" replaces the shell, so killing the child kills the sleep itself.
  const auto silent = write_script(dir / "silent", "exec sleep 60");
  const auto started = write_script(dir / "started", "echo MIC_AUTH_STATUS=notDetermined\ntouch \"$0.up\"\nexec sleep 60");

  // Moves the clock once the call holds its deadline: it reads the clock for
  // it first, then again as it waits. With a marker, once the helper's status
  // line is out and the clock was read three times more (the first wait may
  // still look before the line reaches it, then the request takes its start
  // and looks at the time); a request still waiting three reads after the
  // move took its start late, and the clock moves again.
  std::atomic<bool> answered{false};
  // The mover thread waits until the call has read the clock enough times, then jumps the fake
  // clock past the call's deadline. If the call has not answered three reads later, it jumps
  // again. The loop ends when answered is set, or when eventually gives up waiting.
  auto advance_later = [&](std::chrono::seconds by, std::optional<fs::path> marker) {
    answered = false;
    const auto before = clock.steady_reads();
    return std::thread([&clock, &answered, by, marker, before] {
      // The first read fixes the deadline and the second is the first look inside the wait loop.
      auto since = before + 2;
      if (marker) {
        wait_for_file(*marker, base::testing::wait_limit);
        since = clock.steady_reads() + 3;
      }
      while (base::testing::eventually([&] { return answered || clock.steady_reads() >= since; }) && !answered) {
        clock.advance(by);
        since = clock.steady_reads() + 3;
      }
    });
  };

  auto mover = advance_later(6s, std::nullopt);
  // A 6 s jump passes status's 5 s deadline, so the child is killed and the answer is "unknown".
  EXPECT_EQ(micpermission::runner::status(silent), "unknown");
  answered = true;
  mover.join();

  mover = advance_later(6s, std::nullopt);
  // Here the silent helper never writes its status line, so first_line's 5 s wait ends with an
  // error.
  EXPECT_EQ(micpermission::runner::request(silent), MicRequestResult::with("error", 0, "unknown"));
  answered = true;
  mover.join();

  // The marker appears only after the status line is out. The 121 s jump makes
  // ms_since(start)/1000 reach 120, so the result is a timeout with at least 121000 ms.
  mover = advance_later(121s, dir / "started.up");
  const auto r = micpermission::runner::request(started);
  answered = true;
  mover.join();
  EXPECT_EQ(r.result, "timeout");
  EXPECT_EQ(r.before, "notDetermined");
  EXPECT_GE(r.ms, 121000u);
}

// Uses the real clock, since the cancel is checked every 200 ms and a fake clock would not move.
TEST_F(MicPermission, CancelThreeSecondsIntoARequest) {
  TempDir bin;
  write_script(bin / "audiotap", "echo MIC_AUTH_STATUS=notDetermined\nexec sleep 60");
  ScopedEnv bin_env("QUELLON_BIN_DIR", bin.path().string());

  // A cancel while nothing runs changes nothing.
  micpermission::cancel_mic_request();
  // cancel_mic_request sets the cancel flag only while a request is active.
  EXPECT_FALSE(micpermission::REQUEST_CANCELLED.load());

  MicRequestResult first;
  const auto requested_at = std::chrono::steady_clock::now();
  std::thread request([&] { first = micpermission::request_mic_permission(); });
  // The second request must come after the first has raised the flag, or the two would race for
  // the start lock.
  ASSERT_TRUE(base::testing::eventually([] { return micpermission::REQUEST_ACTIVE.load(); }));
  // A second request meanwhile is refused and leaves the first one flagged.
  EXPECT_EQ(micpermission::request_mic_permission(), MicRequestResult::with("error", 0, "unknown"));
  EXPECT_TRUE(micpermission::REQUEST_ACTIVE.load());

  // Time passes in the request: the cancel comes three seconds into it, while
  // it waits for an answer.
  std::this_thread::sleep_until(requested_at + 3s);
  const auto cancelled_at = std::chrono::steady_clock::now();
  micpermission::cancel_mic_request();
  request.join();
  // The request loop polls the cancel flag between 200 ms waits for a line, so it returns well
  // under the helper's 60 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);  // not the helper's 60 s
  EXPECT_EQ(first.result, "cancelled");
  EXPECT_EQ(first.before, "notDetermined");
  // ms counts from the moment the status line arrived, which is just after spawning, so it is
  // about 3000; the bounds allow for a slow start.
  EXPECT_GE(first.ms, 2500u);
  EXPECT_LE(first.ms, 8000u);  // the cancel's moment, not the helper's 60 s
  EXPECT_FALSE(micpermission::REQUEST_ACTIVE.load());
}

// ---- prompt suppression --------------------------------------------------------

TEST_F(MicPermission, SuppressionIsCappedPersistedAndLogged) {
  base::FakeClock clock(t0);
  base::ScopedClock use(clock);
  // 5000 minutes are capped at 1440, which makes until t0+86400, since 1440 × 60 = 86400.
  micpermission::micwatch_suppress(5000, "denied");
  EXPECT_EQ(micpermission::PROMPT_SUPPRESS_UNTIL.load(), t0_seconds + 1440 * 60);
  EXPECT_EQ(micpermission::prompt_suppress_status(), "denied");
  EXPECT_EQ(base::testing::read(data_ / micpermission::suppress_file_name),
            "{\"until\":" + std::to_string(t0_seconds + 86400) + ",\"status\":\"denied\"}");

  micpermission::micwatch_suppress(10, std::nullopt);
  EXPECT_EQ(base::testing::read(data_ / micpermission::suppress_file_name),
            "{\"until\":" + std::to_string(t0_seconds + 600) + ",\"status\":null}");

  // Zero minutes ends the suppression and removes its file; the status given is not stored.
  micpermission::micwatch_suppress(0, "ignored");
  EXPECT_EQ(micpermission::PROMPT_SUPPRESS_UNTIL.load(), 0u);
  EXPECT_FALSE(fs::exists(data_ / micpermission::suppress_file_name));

  const auto log = events(data_.path());
  // Each of the three calls logs one event: two suppressions and one resume.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(base::json::dump_compact(log[0]["detail"]), "{\"minutes\":1440,\"status\":\"denied\"}");
  EXPECT_EQ(log[0]["kind"], "prompts_suppressed");
  EXPECT_EQ(base::json::dump_compact(log[1]["detail"]), "{\"minutes\":10,\"status\":null}");
  EXPECT_EQ(base::json::dump_compact(log[2]["detail"]), "{}");
  EXPECT_EQ(log[2]["kind"], "prompts_resumed");
  EXPECT_EQ(log[2].begin().key(), "detail");
  EXPECT_TRUE(log[2].contains("ts"));
}

TEST_F(MicPermission, LaunchRestoresAStoredSuppressionForAtMostADay) {
  base::FakeClock clock(t0);
  base::ScopedClock use(clock);
  struct Case {
    std::string file;
    std::uint64_t until;  // restored
    std::optional<std::string> status;
    bool file_kept;
  };
  const auto at = [](std::int64_t offset) { return std::to_string(t0_seconds + offset); };
  // A stored until 30 h ahead is cut to a day from now. Extra keys are accepted. An until equal to
  // now has ended, so its file is removed. A non-number until, a missing until, a duplicated key
  // or text that is not JSON restores nothing and leaves the file in place.
  const Case cases[] = {
      {"{\"until\":" + at(30 * 3600) + ",\"status\":\"denied\"}", t0_seconds + 86400, "denied", true},
      {"{\"until\":" + at(3600) + ",\"extra\":[1]}", t0_seconds + 3600, std::nullopt, true},
      {"{\"until\":" + at(0) + ",\"status\":null}", 0, std::nullopt, false},
      {"{\"until\":\"soon\"}", 0, std::nullopt, true},
      {"{\"status\":\"denied\"}", 0, std::nullopt, true},
      {"{\"until\":" + at(60) + ",\"until\":" + at(60) + "}", 0, std::nullopt, true},
      {"not json", 0, std::nullopt, true},
  };
  const auto file = data_ / micpermission::suppress_file_name;
  for (const auto& c : cases) {
    // The suppression left by the case before is cleared first so that it cannot leak into this
    // case.
    micpermission::clear_prompt_suppression();
    base::testing::write(file, c.file);
    // The launch's self-restart part is fixed once per process, so repeating note_launch only
    // repeats the restore.
    micpermission::note_launch();
    EXPECT_EQ(micpermission::PROMPT_SUPPRESS_UNTIL.load(), c.until) << c.file;
    EXPECT_EQ(micpermission::prompt_suppress_status(), c.status) << c.file;
    EXPECT_EQ(fs::exists(file), c.file_kept) << c.file;
  }
}

TEST_F(MicPermission, PromptBlockedUntilTimeOrAuthorisation) {
  if (!fs::exists(real_helper())) QUELLON_MISSING_TEST_ENV("audiotap not built");
  base::FakeClock clock(t0);
  base::ScopedClock use(clock);

  // Made while authorised: stays in force although the helper says authorized.
  micpermission::micwatch_suppress(5, "authorized");
  EXPECT_TRUE(micpermission::prompt_blocked());
  // At exactly until the prompt is no longer blocked.
  clock.advance(5min);
  EXPECT_FALSE(micpermission::prompt_blocked());

  // Made while denied: holds while the helper says denied...
  micpermission::micwatch_suppress(5, "denied");
  {
    ScopedEnv denied("QUELLON_TEST_MIC_AUTH", "denied");
    EXPECT_TRUE(micpermission::prompt_blocked());
  }
  // ...and lifts as soon as it says authorized.
  EXPECT_FALSE(micpermission::prompt_blocked());
  EXPECT_EQ(micpermission::PROMPT_SUPPRESS_UNTIL.load(), 0u);
  EXPECT_FALSE(fs::exists(data_ / micpermission::suppress_file_name));
  const auto log = events(data_.path());
  EXPECT_EQ(log.back()["kind"], "prompts_resumed");
  EXPECT_EQ(base::json::dump_compact(log.back()["detail"]),
            "{\"reason\":\"mic_authorized\",\"suppressed_with\":\"denied\"}");
}

// ---- self-restart -------------------------------------------------------------------

TEST_F(MicPermission, SelfRestartWindowByAge) {
  base::FakeClock clock(t0);
  base::ScopedClock use(clock);
  // Before any mark there is no record, so a restart is allowed and this launch does not count as
  // one.
  ASSERT_TRUE(micpermission::can_self_restart_for_mic());
  ASSERT_FALSE(micpermission::restart_launch_now());
  ASSERT_TRUE(micpermission::mark_self_restart_for_mic(std::nullopt).ok());
  struct Case {
    std::int64_t age;
    bool can_restart;
    bool restart_launch;
  };
  // Age 600: 600 ≥ 600 allows a restart, and 600 ≤ 600 is still inside the window. Age 601 is
  // outside both. Age −3600 is a mark 3600 s ahead, which is not more than an hour, so a restart
  // stays blocked. At −3601 it counts as a clock mishap. A mark in the future is never a restart
  // launch.
  const Case cases[] = {
      {0, false, true},       {599, false, true},    {600, true, true},
      {601, true, false},     {-3600, false, false}, {-3601, true, false},
  };
  for (const auto& c : cases) {
    clock.set(t0 + std::chrono::seconds(c.age));
    EXPECT_EQ(micpermission::can_self_restart_for_mic(), c.can_restart) << c.age;
    // restart_launch_now reads the file on each call, unlike the once-fixed
    // was_mic_restart_launch.
    EXPECT_EQ(micpermission::restart_launch_now(), c.restart_launch) << c.age;
  }
}

TEST_F(MicPermission, RestartNoticeIsTakenOnce) {
  base::FakeClock clock(t0);
  base::ScopedClock use(clock);
  const auto file = data_ / micpermission::self_restart_file_name;
  ASSERT_TRUE(micpermission::mark_self_restart_for_mic(Json::parse(R"({"resume":"recording","n":1})")).ok());
  EXPECT_EQ(base::testing::read(file),
            "{\"at\":" + std::to_string(t0_seconds) + ",\"notice_pending\":true,\"pending\":{\"resume\":\"recording\",\"n\":1}}");
  clock.advance(30s);

  Json first, second;
  // The first take rewrites the record with the notice cleared and the pending dropped, so the
  // second call finds nothing due.
  to_json(first, micpermission::take_mic_restart_notice());
  to_json(second, micpermission::take_mic_restart_notice());
  EXPECT_EQ(base::json::dump_compact(first), R"({"due":true,"pending":{"resume":"recording","n":1}})");
  EXPECT_EQ(base::json::dump_compact(second), R"({"due":false,"pending":null})");
  // The record stays, so the 10-minute block still holds.
  EXPECT_EQ(base::testing::read(file), "{\"at\":" + std::to_string(t0_seconds) + ",\"notice_pending\":false}");
  // The mark is 30 s old, less than 600, so another restart is still blocked.
  EXPECT_FALSE(micpermission::can_self_restart_for_mic());

  // A stale notice is taken (and dropped) without being due.
  ASSERT_TRUE(micpermission::mark_self_restart_for_mic(std::nullopt).ok());
  clock.advance(601s);
  // At age 601 the notice is past the window: it is still cleared in the file but not reported as
  // due.
  EXPECT_FALSE(micpermission::take_mic_restart_notice().due);
  EXPECT_EQ(base::testing::read(file), "{\"at\":" + std::to_string(t0_seconds + 30) + ",\"notice_pending\":false}");
}

TEST_F(MicPermission, OnlyAnObjectIsKeptToResume) {
  base::FakeClock clock(t0);
  base::ScopedClock use(clock);
  const auto file = data_ / micpermission::self_restart_file_name;
  // Anything that is not an object, JSON null included, is stored as no pending, and the key is
  // left out of the file.
  for (const char* pending : {"\"text\"", "[1,2]", "null", "3"}) {
    ASSERT_TRUE(micpermission::mark_self_restart_for_mic(Json::parse(pending)).ok());
    EXPECT_EQ(base::testing::read(file), "{\"at\":" + std::to_string(t0_seconds) + ",\"notice_pending\":true}")
        << pending;
  }
  // Clearing drops the notice and keeps the time.
  ASSERT_TRUE(micpermission::clear_mic_restart_notice().ok());
  EXPECT_EQ(base::testing::read(file), "{\"at\":" + std::to_string(t0_seconds) + ",\"notice_pending\":false}");
  EXPECT_FALSE(micpermission::take_mic_restart_notice().due);

  // Unreadable records count as none.
  for (const char* bad : {"{\"at\":-1}", "{\"at\":1,\"notice_pending\":\"yes\"}", "[]", ""}) {
    base::testing::write(file, bad);
    EXPECT_EQ(micpermission::read_self_restart().has_value(), false) << bad;
    EXPECT_TRUE(micpermission::can_self_restart_for_mic()) << bad;
  }
}

// ---- reset ---------------------------------------------------------------------

TEST_F(MicPermission, DevelopmentRunSkipsTheReset) {
  // The test binary is not a bundled app, so the reset is skipped.
  auto reset = micpermission::reset_microphone_permission();
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(*reset, "dev: skipped");
}

TEST_F(MicPermission, AsksTheHelperThatRecordingWouldStart) {
  // A development run whose only helper is in the scripts folder: recording
  // would start that one, so the permission commands ask it too.
  TempDir root, empty;
  ScopedEnv dev("QUELLON_DEV_ROOT", root.path().string());
  ScopedEnv bin("QUELLON_BIN_DIR", empty.path().string());
  fs::create_directories(root / "scripts");
  write_script(root / "scripts" / "audiotap", "echo MIC_AUTH_STATUS=denied");
  EXPECT_EQ(recording::audiotap_path(), root / "scripts" / "audiotap");
  // The status comes from the scripts-folder helper.
  EXPECT_EQ(micpermission::mic_permission_status(), "denied");
}

TEST_F(MicPermission, HelperFoundInTheBinFolder) {
  TempDir bin;
  ScopedEnv env("QUELLON_BIN_DIR", bin.path().string());
  // An empty bin folder holds no helper until the script is written there.
  EXPECT_EQ(recording::audiotap_path(), std::nullopt);
  write_script(bin / "audiotap", "echo MIC_AUTH_STATUS=denied");
  EXPECT_EQ(recording::audiotap_path(), bin / "audiotap");
  EXPECT_EQ(micpermission::mic_permission_status(), "denied");
}

}  // namespace

// ---- from copies laid out as an installed application -------------------------------

namespace probe {

fs::path place(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const auto target = folder / name;
  // MICPERMISSION_PROBE names the built probe program; each call copies a fresh copy to the given
  // folder and name.
  fs::copy_file(MICPERMISSION_PROBE, target, fs::copy_options::overwrite_existing);
  return target;
}

std::string run(const fs::path& program, const std::string& command) {
  // The probe runs as a child with a 10 s limit. A run that fails or exits non-zero is reported,
  // and its output is then empty.
  auto out = base::run({program.string(), command}, 10s);
  EXPECT_TRUE(out.ok() && out->status.success()) << program << " " << command;
  return out.ok() ? out->out : std::string();
}

}  // namespace probe

TEST_F(MicPermission, InstalledApplicationFindsItsHelperBesideIt) {
  TempDir root;
  TempDir bin;
  write_script(bin / "audiotap", "echo MIC_AUTH_STATUS=denied");
  ScopedEnv bin_env("QUELLON_BIN_DIR", bin.path().string());

  const auto installed = probe::place(root / "lib" / "quellon", "quellon");
  // The marker file beside the program is what this test uses to lay the copy out as installed.
  base::testing::write(installed.parent_path() / ".quellon-installed", "");
  const auto reset_line =
      "reset=Linux にはアプリごとのマイク権限の記録がないため、初期化するものはありませんでした。\n"
      "マイクはシステムのサウンド設定で選べます。\n";
  // Installed: only the folder of the program counts, never the build's.
  EXPECT_EQ(probe::run(installed, "where"), std::string("helper=-\n") + reset_line);
  write_script(installed.parent_path() / "audiotap", "echo MIC_AUTH_STATUS=denied");
  EXPECT_EQ(probe::run(installed, "where"),
            "helper=" + (installed.parent_path() / "audiotap").string() + "\n" + reset_line);

  const auto bundled = probe::place(root / "Quellon.app" / "Contents" / "MacOS", "quellon");
  // Under an .app layout the helper is also absent, and the reset gives the same no-record text,
  // not "dev: skipped".
  EXPECT_EQ(probe::run(bundled, "where"), std::string("helper=-\n") + reset_line);

  // A development run outside the build's program folder: the build's helper,
  // even with another one beside the program (recording would not start that).
  const auto dev = probe::place(root / "dev", "quellon");
  EXPECT_EQ(probe::run(dev, "where"), "helper=" + (bin / "audiotap").string() + "\nreset=dev: skipped\n");
  write_script(dev.parent_path() / "audiotap", "echo MIC_AUTH_STATUS=authorized");
  EXPECT_EQ(probe::run(dev, "where"), "helper=" + (bin / "audiotap").string() + "\nreset=dev: skipped\n");
}

TEST_F(MicPermission, SelfRestartEndToEnd) {
  TempDir root;
  const auto installed = probe::place(root / "app", "quellon");
  base::testing::write(installed.parent_path() / ".quellon-installed", "");
  // The mark is written to the test's data folder, and the probe children inherit the environment
  // that points there.
  ASSERT_TRUE(micpermission::mark_self_restart_for_mic(Json::parse(R"({"step":"record"})")).ok());

  // The launch after the mark is a restart launch; the notice is due once.
  EXPECT_EQ(probe::run(installed, "launch"), "restart_launch=1\ndue=1\nstill=1\n");
  // The first run cleared the notice in the file, so the next process does not see a restart
  // launch.
  EXPECT_EQ(probe::run(installed, "launch"), "restart_launch=0\ndue=0\nstill=0\n");
  // The mark was made moments ago on the real clock, so a further restart stays blocked.
  EXPECT_FALSE(micpermission::can_self_restart_for_mic());
}
