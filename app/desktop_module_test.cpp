// The desktop back end as a module of `quellon`: a run without windows never
// maps GTK or WebKitGTK, a run with a display loads the module beside the
// program (build folder or installed layout), and a missing or broken module
// is refused with a message.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "platform/testing/fake_notifications.hpp"
#include "shell/xvfb_session.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path bin_dir = QUELLON_BIN_DIR;

base::SpawnOptions child_options(const base::testing::TempDir& dir, std::optional<std::string> display) {
  base::SpawnOptions o = app::testing::program_options(dir.path());
  // The module is found by the installed layout's rule, not the build's.
  o.env["QUELLON_BIN_DIR"] = std::nullopt;
  o.env["DISPLAY"] = std::move(display);
  // The main window's page asks the account server at start: a loopback port
  // where nothing listens, so the test reaches nothing outside this machine.
  o.env["QUELLON_BACKEND_URL"] = "http://127.0.0.1:9";
  o.err = base::Stdio::pipe;
  return o;
}

std::string maps_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

const char* const desktop_libraries[] = {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libayatana-appindicator3.so",
                                         "libnotify.so", "libquellon_desktop.so"};

// Copies the program (and, when asked, the module) into `folder`, as an
// installed application when `installed`.
fs::path place_program(const fs::path& folder, bool with_module, bool installed) {
  fs::create_directories(folder);
  fs::copy_file(bin_dir / "quellon", folder / "quellon");
  if (with_module) fs::copy_file(bin_dir / "libquellon_desktop.so", folder / "libquellon_desktop.so");
  if (installed) base::testing::write(folder / ".quellon-installed", "");
  return folder / "quellon";
}

TEST(DesktopModule, ARunWithoutWindowsMapsNoDesktopLibrary) {
  base::testing::TempDir dir;
  const fs::path info = dir / "bridge.json";
  auto child = base::spawn({(bin_dir / "quellon").string(), "--headless", "--bridge-info", info.string()},
                           child_options(dir, std::nullopt));
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(testing::wait_for_bridge_info(info, &*child).has_value());
  const std::string maps = maps_of(child->pid());
  for (const char* library : desktop_libraries) EXPECT_EQ(maps.find(library), std::string::npos) << library;
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(DesktopModule, AMissingOrBrokenModuleIsRefusedWithAMessage) {
  struct Case {
    const char* name;
    bool broken_module_in_bin_dir;  // else no module anywhere
    const char* message;
  };
  const Case cases[] = {
      {"missing", false, "the desktop module libquellon_desktop.so was not found beside "},
      {"broken", true, "could not be loaded: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    // Outside the build folder and not installed: only $QUELLON_BIN_DIR is
    // looked at.
    const fs::path program = place_program(dir / "elsewhere", false, false);
    auto options = child_options(dir, ":99");  // the module is looked for before the display is opened
    if (c.broken_module_in_bin_dir) {
      base::testing::write(dir / "bin" / "libquellon_desktop.so", "not a shared library");
      options.env["QUELLON_BIN_DIR"] = (dir / "bin").string();
    }
    auto child = base::spawn({program.string()}, options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto status = child->wait_for(base::testing::wait_limit);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    std::string err;
    child->read_available(child->stderr_fd(), err);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("start with --headless to run without windows"), std::string::npos) << err;
  }
}

class DesktopModuleWithDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      session_ = new shell::testing::XvfbSession();
    } catch (const std::exception& e) {
      missing_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) QUELLON_MISSING_TEST_ENV(missing_);
  }

  // Starts `program` with the display and waits until its windows and
  // bridge are up; the module must then be mapped.
  void expect_windows_from_module(const fs::path& program, const fs::path& expected_module) {
    base::testing::TempDir dir;
    const fs::path info = dir / "bridge.json";
    auto options = child_options(dir, session_->display());
    options.env["DBUS_SESSION_BUS_ADDRESS"] = session_->bus_address();
    auto child = base::spawn({program.string(), "--bridge-info", info.string()}, options);
    ASSERT_TRUE(child.ok()) << child.error();
    const bool ready = testing::wait_for_bridge_info(info, &*child).has_value();
    std::string err;
    child->read_available(child->stderr_fd(), err);
    ASSERT_TRUE(ready) << err;
    const std::string maps = maps_of(child->pid());
    EXPECT_NE(maps.find(fs::canonical(expected_module).string()), std::string::npos) << maps;
    EXPECT_NE(maps.find("libwebkit2gtk-4.1.so"), std::string::npos);
    ASSERT_TRUE(child->kill(SIGTERM));
    auto status = child->wait_for(base::testing::wait_limit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << err;
  }

  static inline shell::testing::XvfbSession* session_ = nullptr;
  static inline std::string missing_;
};

TEST_F(DesktopModuleWithDisplay, ADevelopmentRunLoadsTheModuleOfItsBuildFolder) {
  expect_windows_from_module(bin_dir / "quellon", bin_dir / "libquellon_desktop.so");
}

TEST_F(DesktopModuleWithDisplay, AnInstalledApplicationLoadsTheModuleBesideIt) {
  base::testing::TempDir install;
  const fs::path program = place_program(install / "lib" / "quellon", true, true);
  expect_windows_from_module(program, install / "lib" / "quellon" / "libquellon_desktop.so");
}

// The desktop window's dialogs: one question more than the task pool has
// threads, and one more again, stay open while other commands answer, and
// each asker hears what was chosen in its own dialog. A window holds only so
// many questions open at once, fewer than a large machine's pool has
// threads: the questions are shared between two windows.
TEST_F(DesktopModuleWithDisplay, OpenQuestionsHoldNoWorkerAndEachAskerHearsItsAnswer) {
  using Json = base::json::Ordered;
  base::testing::TempDir dir;
  const fs::path info = dir / "bridge.json";
  auto options = child_options(dir, session_->display());
  options.env["DBUS_SESSION_BUS_ADDRESS"] = session_->bus_address();
  options.env["QUELLON_OPENER"] = "true";  // opens nothing, succeeds
  auto child = base::spawn({(bin_dir / "quellon").string(), "--bridge-info", info.string()}, options);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(testing::wait_for_bridge_info(info, &*child).has_value());
  auto bridge = base::json::parse(base::testing::read(info));
  ASSERT_TRUE(bridge);
  const auto port = (*bridge)["port"].get<std::uint16_t>();
  const auto secret = (*bridge)["secret"].get<std::string>();
  auto call = [&](const std::string& command, const Json& args, std::chrono::milliseconds timeout) {
    return testing::http_request(port, "POST", "/ipc/" + command, testing::ipc_headers(port, secret),
                                 base::json::dump_compact(args), timeout);
  };

  ASSERT_EQ(call("open_mini_recording", Json::object(), 10s).status, 200);
  const unsigned questions = testing::questions_past_the_pool();
  ASSERT_LE(questions, 2 * max_open_dialogs_per_window) << "more questions than two windows hold open";
  std::vector<std::future<testing::HttpReply>> asked;
  for (unsigned i = 0; i < questions; ++i) {
    asked.push_back(std::async(std::launch::async, [port, secret, i] {
      return testing::http_request(
          port, "POST", "/ipc/plugin:dialog|ask", testing::ipc_headers(port, secret, i % 2 ? "mini-recording" : "main"),
          base::json::dump_compact(Json{{"message", "続けますか？"}, {"title", "確認 " + std::to_string(i)}}), 120s);
    }));
  }
  // Every dialog is on the screen.
  std::vector<std::string> windows(questions);
  for (unsigned i = 0; i < questions; ++i) {
    base::testing::eventually(
        [&] {
          std::string ids = shell::testing::run_tool(
              {"xdotool", "search", "--onlyvisible", "--name", "^確認 " + std::to_string(i) + "$"});
          windows[i] = ids.substr(0, ids.find('\n'));
          return !windows[i].empty();
        },
        base::testing::wait_limit, 50ms);
    ASSERT_FALSE(windows[i].empty()) << "dialog " << i;
  }
  testing::expect_the_pool_answers_while_asked(port, secret, asked);

  // The user's choices: Yes in the even dialogs (a dialog opens on No, and
  // Yes is the button before it in the focus chain), the dialog closed with
  // Escape in the odd ones. Each dialog is modal, so the
  // one shown last (the highest window id of this client) takes the keys
  // first.
  std::vector<unsigned> order(questions);
  for (unsigned i = 0; i < questions; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](unsigned a, unsigned b) { return std::stoul(windows[a]) > std::stoul(windows[b]); });
  for (unsigned i : order) {
    std::vector<std::string> keys = {"xdotool", "windowfocus", "--sync", windows[i], "key", "--clearmodifiers"};
    if (i % 2 == 0) {
      keys.insert(keys.end(), {"shift+Tab", "Return"});
    } else {
      keys.push_back("Escape");
    }
    shell::testing::run_tool(keys);
  }
  testing::expect_alternating_answers(asked);
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
}

TEST_F(DesktopModuleWithDisplay, ASilentNotificationServerHoldsNeitherTheWindowNorOtherCalls) {
  platform::testing::FakeNotifications server(session_->bus_address(),
                                              platform::testing::FakeNotifications::Mode::silent);
  ASSERT_TRUE(server.owns_name());
  base::testing::TempDir dir;
  const fs::path info = dir / "bridge.json";
  auto options = child_options(dir, session_->display());
  options.env["DBUS_SESSION_BUS_ADDRESS"] = session_->bus_address();
  auto child = base::spawn({(bin_dir / "quellon").string(), "--bridge-info", info.string()}, options);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(testing::wait_for_bridge_info(info, &*child).has_value());
  auto bridge = base::json::parse(base::testing::read(info));
  ASSERT_TRUE(bridge);
  testing::expect_a_silent_notification_server_holds_nothing((*bridge)["port"].get<std::uint16_t>(),
                                                             (*bridge)["secret"].get<std::string>(),
                                                             [&] { return server.calls(); });
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace app
