// The desktop's settings program, started as real child processes from a
// folder put first on PATH: what it is asked, how its first moments decide
// the answer, and that a window left open neither holds the answer back nor
// leaves a zombie once it closes.
#include "platform/system_settings.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace platform::system_settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;

void write_program(const fs::path& bin, const std::string& body) {
  fs::create_directories(bin);
  base::testing::write(bin / program, "#!/bin/sh\n" + body + "\n");
  fs::permissions(bin / program, fs::perms::owner_all);
}

// Opens `pane` and waits for the one answer (a bound against a hang).
std::optional<Opening> open_and_wait(const std::string& pane) {
  auto given = std::make_shared<std::promise<Opening>>();
  auto answer = given->get_future();
  open(pane, [given](Opening o) { given->set_value(std::move(o)); });
  if (answer.wait_for(20s) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Whether process `pid` is gone from the process table: ended and reaped.
bool reaped(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

TEST(SystemSettings, TheFirstMomentsOfTheProgramDecideTheAnswer) {
  struct Case {
    const char* name;
    // The program's script; empty: no program on PATH at all.
    std::string script;
    Outcome outcome;
  };
  const Case cases[] = {
      {"opens and ends at once", "exit 0", Outcome::opened},
      {"cannot run here and says so at once", "echo 'Running outside a session' >&2\nexit 1", Outcome::unsuccessful},
      {"ends without success after its window was up", "sleep 1.5\nexit 1", Outcome::opened},
      {"not installed", "", Outcome::not_started},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto calls = dir / "calls";
    if (!c.script.empty())
      write_program(dir / "bin", "printf '%s\\n' \"$@\" >> '" + calls.string() + "'\n" + c.script);
    ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    auto answer = open_and_wait(sound_pane);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->outcome, c.outcome);
    if (c.outcome == Outcome::not_started) {
      EXPECT_NE(answer->error.find(program), std::string::npos) << answer->error;
      EXPECT_FALSE(fs::exists(calls));
    } else {
      EXPECT_EQ(answer->error, "");
      EXPECT_EQ(base::testing::read(calls), "sound\n");
    }
  }
}

TEST(SystemSettings, AWindowLeftOpenIsAnsweredAtOnceAndReapedWhenItCloses) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  write_program(dir / "bin", "printf '%s\\n' \"$@\" > '" + (dir / "calls").string() + "'\necho $$ > '" +
                                 pid_file.string() + ".tmp'\nmv '" + pid_file.string() + ".tmp' '" +
                                 pid_file.string() + "'\nexec sleep 300");
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  for (const char* pane : {keyboard_pane, accessibility_pane}) {
    SCOPED_TRACE(pane);
    std::error_code ec;
    fs::remove(pid_file, ec);
    auto answer = open_and_wait(pane);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->outcome, Outcome::opened);
    ASSERT_TRUE(base::testing::eventually([&] { return fs::exists(pid_file); }));
    EXPECT_EQ(base::testing::read(dir / "calls"), std::string(pane) + "\n");
    const int pid = std::stoi(base::testing::read(pid_file));
    // The window is still open after the answer.
    EXPECT_FALSE(reaped(pid));
    EXPECT_EQ(::kill(pid, 0), 0);
    // The user closes it: nothing is left of it in the process table.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(base::testing::eventually([&] { return reaped(pid); })) << "process " << pid << " left as a zombie";
  }
}

}  // namespace
}  // namespace platform::system_settings
