// The pages' buttons that open the desktop's settings, as the pages call
// them, against a settings program of our own first on PATH: the pane each
// asks for, the answer each gives when the program cannot run here, and that
// a settings window left open holds no worker.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "base/testing.hpp"
#include "shell/headless.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ScopedEnv;

constexpr const char* settings_program = "gnome-control-center";

struct SystemSettingsCommands : ::testing::Test {
  base::testing::TempDir dir;
  ScopedEnv data{"QUELLON_DATA_DIR", (dir / "data").string()};
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv root{"QUELLON_DEV_ROOT", (dir / "root").string()};
  shell::HeadlessShell shell;
  // One blocking worker: a command that kept it would starve the next.
  base::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};

  void SetUp() override {
    register_detection_commands(d);
    register_dictation_commands(d);
  }

  // The one answer, as "ok <json>" or "rejected <text>"; nothing when none
  // came (a bound against a hang).
  std::optional<std::string> call(const std::string& name) {
    auto given = std::make_shared<std::promise<Answer>>();
    auto answer = given->get_future();
    EXPECT_TRUE(d.dispatch({name, Json::object(), "main"}, [given](Answer a) { given->set_value(std::move(a)); }));
    if (answer.wait_for(20s) != std::future_status::ready) return std::nullopt;
    auto a = answer.get();
    return (a.ok ? "ok " : "rejected ") + (a.ok ? a.value.dump() : a.value.get<std::string>());
  }

  // A settings program in `bin` that notes its arguments in `calls` and
  // then runs `rest`.
  fs::path program(const std::string& rest) {
    const auto bin = dir / "bin";
    fs::create_directories(bin);
    base::testing::write(bin / settings_program,
                         "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "calls").string() + "'\n" + rest + "\n");
    fs::permissions(bin / settings_program, fs::perms::owner_all);
    return bin;
  }
  std::string calls() {
    std::error_code ec;
    if (!fs::exists(dir / "calls", ec)) return "";
    std::string text = base::testing::read(dir / "calls");
    fs::remove(dir / "calls", ec);
    return text;
  }
};

TEST_F(SystemSettingsCommands, EachButtonOpensItsPaneOrAnswersItsFailureText) {
  struct Command {
    const char* name;
    const char* pane;
    const char* failure;
  };
  const Command commands[] = {
      {"open_mic_settings", "sound", "システムの設定を開けませんでした"},
      {"open_screen_capture_settings", "sound", "システムの設定を開けませんでした"},
      {"dictation_open_keyboard_settings", "keyboard", "システムの設定を開けませんでした。"},
      {"dictation_open_accessibility_settings", "universal-access", "システムの設定を開けませんでした。"},
  };
  enum class Program { records, exits_1, none };
  for (auto kind : {Program::records, Program::exits_1, Program::none}) {
    std::string path = (dir / "nothing").string();
    if (kind == Program::records) path = program("exit 0").string() + ":/usr/bin:/bin";
    if (kind == Program::exits_1) path = program("exit 1").string() + ":/usr/bin:/bin";
    ScopedEnv on_path("PATH", path);
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(c.name) + (kind == Program::records  ? " / the program opens"
                                          : kind == Program::exits_1 ? " / the program exits 1 at once"
                                                                     : " / no program"));
      auto answer = call(c.name);
      ASSERT_TRUE(answer);
      switch (kind) {
        case Program::records:
          EXPECT_EQ(*answer, "ok null");
          break;
        case Program::exits_1:
          EXPECT_EQ(*answer, std::string("rejected ") + c.failure);
          break;
        case Program::none:
          // The microphone's button names why the program did not start.
          if (c.name == std::string("open_mic_settings")) {
            EXPECT_TRUE(answer->starts_with(std::string("rejected ") + c.failure + " (")) << *answer;
            EXPECT_NE(answer->find(settings_program), std::string::npos) << *answer;
            EXPECT_TRUE(answer->ends_with(")")) << *answer;
          } else {
            EXPECT_EQ(*answer, std::string("rejected ") + c.failure);
          }
          break;
      }
      EXPECT_EQ(calls(), kind == Program::none ? "" : std::string(c.pane) + "\n");
    }
  }
}

// Settings windows the user keeps open: every button is answered while they
// stay, the one blocking worker stays free, and a closed window is reaped.
TEST_F(SystemSettingsCommands, OpenSettingsWindowsHoldNoWorker) {
  const auto pids = dir / "pids";
  fs::create_directories(pids);
  ScopedEnv on_path("PATH", program("echo $$ > '" + pids.string() + "/'$$.tmp\nmv '" + pids.string() + "/'$$.tmp '" +
                                    pids.string() + "/'$$\nexec sleep 300")
                                    .string() +
                                ":/usr/bin:/bin");
  for (const char* name : {"open_mic_settings", "open_screen_capture_settings", "dictation_open_keyboard_settings",
                           "dictation_open_accessibility_settings"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name), "ok null");
  }
  // A command for the blocking pool still gets its worker.
  auto status = call("mic_permission_status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("ok ")) << *status;

  std::vector<int> open;
  ASSERT_TRUE(base::testing::eventually([&] {
    open.clear();
    for (const auto& entry : fs::directory_iterator(pids))
      if (entry.path().extension() != ".tmp") open.push_back(std::stoi(entry.path().filename().string()));
    return open.size() == 4;
  }));
  for (int pid : open) EXPECT_EQ(::kill(pid, 0), 0) << "window " << pid << " closed early";
  for (int pid : open) ::kill(pid, SIGTERM);
  for (int pid : open)
    EXPECT_TRUE(base::testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }))
        << "window " << pid << " left as a zombie";
}

}  // namespace
}  // namespace app
