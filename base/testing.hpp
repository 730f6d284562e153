#pragma once
// Test support shared by the suites: private temporary folders and scoped
// environment changes. Linked only into test programs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/process.hpp"

namespace base::testing {

// A fresh folder under the system temp folder, removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable, restoring the old
// value at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// True when QUELLON_REQUIRE_TEST_ENV is 1, as ./tools/test.sh sets it: every
// part of the test environment (Xvfb, PulseAudio, xclip, the capture helper)
// must then be present, so that no suite passes by skipping.
bool test_env_required();

// How long a test waits for something the code it runs will do (another
// thread, a child process, a program it started): a machine under load may
// delay any step by many seconds, so the bound only guards against a hang. A
// wait ends as soon as the thing happens, and a wait on a program should end
// early when the program exits. A time bound that is itself the point of a
// test compares against a time the same test measured, not against this.
inline constexpr std::chrono::seconds wait_limit{180};

// How long a test waits for a program it started to come up (its bridge
// file, its first line, its socket): the same bound against a hang.
inline constexpr std::chrono::seconds program_start_limit = wait_limit;

// How long a test allows for what it checks happens at once: a stop that must
// not wait out a time-out, a call that must end with its own short bound.
// `beside` is what the same test timed of comparable work on this machine
// just before; the limit is twenty times that, never under prompt_floor and
// never over `ceiling`. The test names its ceiling: below the time the fault
// it guards against would take instead (a library's own time-out, as sd-bus's
// 25 s for a call and 90 s for a connection's start, the bridge's 10 s for a
// silent connection, or a bound that a fault makes longer than the one the
// test gave), so that a slow sample beside never lets that fault pass. The
// floor is the least a busy machine is allowed for such work; a ceiling under
// it wins, since then the fault itself is nearer than the floor.
inline constexpr std::chrono::seconds prompt_floor{5};
std::chrono::milliseconds prompt_limit(std::chrono::nanoseconds beside, std::chrono::milliseconds ceiling);

// Polls `done` until it holds or `limit` has passed, and says whether it
// held: the wait for something another thread or process brings about, which
// a busy machine may delay well past its usual moment.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = wait_limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// Collects the diagnostic records of one level that begin with `prefix` ("":
// all of them) for as long as it lives (it is the process's receiver until
// then).
class LogLines {
 public:
  LogLines(base::log::Level level, std::string prefix) {
    base::log::set_receiver([this, level, prefix = std::move(prefix)](base::log::Level l, std::string_view text) {
      if (l != level || !text.starts_with(prefix)) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogLines() { base::log::set_receiver(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Whether a child of this process runs the program `name` (its command name
// in the process table): a child started in the background has reached it.
bool child_named(const std::string& name);

// A private X server started with `Xvfb -displayfd`: the server picks a free
// display number under its own lock and writes it once it takes connections,
// so parallel tests never race for a number nor take another test's server
// for their own. `options` are Xvfb's after the display choice (the screen,
// say); `parent_death_signal` reaches the server when the test process ends.
// Nothing when it did not say its number within `limit`.
struct XvfbServer {
  base::Child server;
  std::string display;  // ":N"
};
std::optional<XvfbServer> start_xvfb(const std::vector<std::string>& options, int parent_death_signal,
                                     std::chrono::milliseconds limit);

// Where two texts differ, said briefly: the first byte that differs, both
// lengths, and a short excerpt of each around it (control characters
// escaped); empty when they are the same. GoogleTest prints a failed
// comparison of texts whole, and diffs texts that hold line breaks line by
// line, which for texts of megabytes took minutes and gigabytes; this is one
// pass whatever their size. EXPECT_SAME_TEXT and ASSERT_SAME_TEXT below use it.
std::string text_difference(std::string_view actual, std::string_view expected);

// Writes a file (creating its folder), for fixtures.
void write(const std::filesystem::path& path, const std::string& content);
std::string read(const std::filesystem::path& path);

}  // namespace base::testing

// Ends a GoogleTest test (or its SetUp) that cannot run because `what` names a
// missing part of the test environment: a skip on a developer's machine, a
// failure naming the part where test_env_required(). ctest counts a skip as a
// pass, so the suite run by ./tools/test.sh must not skip. For test sources
// only, which include gtest.
#define QUELLON_MISSING_TEST_ENV(what)                                                           \
  do {                                                                                           \
    if (::base::testing::test_env_required())                                                    \
      GTEST_FAIL() << "missing test environment (QUELLON_REQUIRE_TEST_ENV=1): " << (what); \
    GTEST_SKIP() << (what);                                                                      \
  } while (false)

// Compares two texts that may be long (anything that converts to
// std::string_view) and, where they differ, says only where
// (text_difference); more may be streamed after them, as after EXPECT_EQ.
// For test sources only, which include gtest.
#define QUELLON_SAME_TEXT_(actual, expected, on_failure)                                              \
  switch (0)                                                                                         \
  case 0:                                                                                            \
  default:                                                                                           \
    if (const std::string quellon_difference_ = ::base::testing::text_difference((actual), (expected)); \
        quellon_difference_.empty()) {                                                               \
    } else                                                                                           \
      on_failure << #actual " is not " #expected ": " << quellon_difference_
#define EXPECT_SAME_TEXT(actual, expected) QUELLON_SAME_TEXT_(actual, expected, ADD_FAILURE())
#define ASSERT_SAME_TEXT(actual, expected) QUELLON_SAME_TEXT_(actual, expected, GTEST_FAIL())
