/*
 * Exercises the Application start-up from outside: command-line parsing against whether a display
 * exists, building the context from a UI folder, the order of journaled start-up and shutdown
 * steps, and commands reached through the dispatcher. The `testing::Running` harness starts the
 * program in a temporary folder, runs work on the main thread through `on_main`, and `stop` ends
 * the loop and returns the exit code. Results are read back from `journal()`, the event log file
 * under the data folder and the stored settings.
 */
#include "app/startup.hpp"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/test_running.hpp"
#include "base/testing.hpp"
#include "store/settings.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(CommandLine, WindowsWithADisplayTheBridgeWithout) {
  // One row per launch: the arguments, whether a display exists, then the expected outcome;
  // `notice` means a non-empty notice line is expected.
  struct Case {
    std::vector<std::string> args;
    bool display;
    bool ok;
    bool headless;
    bool bridge;
    bool print_address;
    bool notice;
  };
  // Windows when there is a display; without one, the bridge and its address.
  const Case cases[] = {
      {{}, false, true, true, true, true, true},
      {{}, true, true, false, false, false, false},
      {{"--headless", "--bridge-info", "/tmp/x.json"}, false, true, true, true, false, false},
      {{"--headless", "--bridge-info", "/tmp/x.json"}, true, true, true, true, false, false},
      {{"--bridge"}, true, true, false, true, true, false},
      {{"--bridge-info", "/tmp/x.json"}, true, true, false, true, false, false},
      {{"--headless", "--ui-dir", "/tmp/ui"}, false, true, true, true, true, false},
      {{"quellon://auth?link=x", "--headless"}, false, true, true, true, true, false},
      {{"--bridge-info"}, false, false, false, false, false, false},
      {{"--ui-dir", ""}, false, false, false, false, false, false},
      {{"--verbose"}, false, false, false, false, false, false},
  };
  // Example: no arguments and no display gives headless, bridge, a printed address and a notice;
  // the same with a display gives all false and no notice. A flag missing its value, an empty
  // `--ui-dir` or an unknown flag fails parsing.
  for (const auto& c : cases) {
    std::string notice;
    auto o = parse_command_line(c.args, c.display, notice);
    ASSERT_EQ(o.ok(), c.ok) << ::testing::PrintToString(c.args);
    // A failed parse holds no options, so the field checks are skipped.
    if (!c.ok) continue;
    EXPECT_EQ(o->headless, c.headless) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o->bridge, c.bridge) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o->print_address, c.print_address) << ::testing::PrintToString(c.args);
    EXPECT_EQ(!notice.empty(), c.notice) << ::testing::PrintToString(c.args);
  }
  // Fields the table does not cover: a link is kept in `urls` even when it comes before a flag,
  // and the option values are stored as paths.
  std::string cold;
  auto links = parse_command_line({"quellon://auth?link=x", "--headless"}, false, cold);
  ASSERT_TRUE(links.ok());
  EXPECT_EQ(links->urls, std::vector<std::string>{"quellon://auth?link=x"});
  std::string notice;
  auto o = parse_command_line({"--bridge-info", "/tmp/i.json", "--ui-dir", "/tmp/ui"}, false, notice);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->bridge_info, std::filesystem::path("/tmp/i.json"));
  EXPECT_EQ(o->ui_dir, std::filesystem::path("/tmp/ui"));
}

TEST(Context, HoldsTheMainWindowAndRefusesAUiFolderWithoutIndex) {
  base::testing::TempDir dir;
  // A folder without index.html fails, and the failure reaches the caller as an error text rather
  // than ending the test.
  auto empty = build_context_on_own_thread(dir.path());
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().find("panicked during creation"), std::string::npos);

  // With index.html present, the context carries the folder and the fixed main window settings.
  base::testing::write(dir / "index.html", "<!doctype html>");
  auto context = build_context_on_own_thread(dir.path());
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->ui_dir, dir.path());
  EXPECT_EQ(context->main_window.label, "main");
  EXPECT_EQ(context->main_window.title, "Quellon");
  EXPECT_EQ(context->main_window.width, 960u);
  EXPECT_EQ(context->main_window.min_height, 500u);
  EXPECT_EQ(context->version, "0.4.100");
}

TEST(Startup, StepsRunInOrderAndShutdownFollowsTheLoop) {
  testing::Running r;
  ASSERT_TRUE(r.start());
  std::vector<std::string> expected = {"data_dir",        "note_launch",  "stop_leftover_capture_helpers",
                                       "shell",           "managed_state", "handlers",
                                       "context",         "application",   "deep_links",
                                       "tray_menu",       "launch_at_login", "meeting_watcher",
                                       "backup_important_data", "tray",   "started",
                                       "bridge_ready"};
  // The bridge's file, which `start` waits for, is written just before the
  // last step is noted: wait for the step itself.
  EXPECT_TRUE(base::testing::eventually([&] { return r.app.journal().size() >= expected.size(); }));
  EXPECT_EQ(r.app.journal(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(r.dir / "data"));  // resolved and created first
  // Shutdown appends to the same journal, so the expected list only grows by its two steps.
  EXPECT_EQ(r.stop(), 0);
  for (const char* step : {"exited", "stop_running_capture_helper"})
    expected.push_back(step);
  EXPECT_EQ(r.app.journal(), expected);

  // The event log sees the same life: "started" last in the set-up hook,
  // "exited" first in the shutdown.
  std::vector<std::string> kinds;
  // Each line of the event log is one JSON object with a `kind`; only the two lifecycle events are
  // expected here.
  std::istringstream lines(base::testing::read(r.dir / "data" / "app_events.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto event = base::json::parse(line);
    ASSERT_TRUE(event) << line;
    kinds.push_back((*event)["kind"].get<std::string>());
    if (kinds.back() == "started") {
      // True only where a sound server can list its clients.
      EXPECT_TRUE((*event)["detail"]["meeting_detection"].is_boolean());
      EXPECT_EQ((*event)["detail"].size(), 1u);
    }
    if (kinds.back() == "exited") {
      EXPECT_EQ((*event)["detail"].dump(), "{}");
    }
  }
  // A run from the build folder is no installed application: its first start
  // leaves launch at login alone, with no entry and no stored choice.
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "exited"}));
  // Neither an autostart entry nor a stored choice may appear after this first run.
  EXPECT_FALSE(std::filesystem::exists(r.dir / "config" / "autostart" / "Quellon.desktop"));
  EXPECT_EQ(store::load_settings()->launch_at_login, std::nullopt);
}

TEST(Startup, SettingsAndEventLogCommandsAreReachable) {
  testing::Running r;
  ASSERT_TRUE(r.start());
  std::vector<Answer> answers;
  // The answers are collected inside `on_main`, and the size check right after it requires all
  // three to have arrived by the time it returns.
  r.on_main([&] {
    auto collect = [&](Answer a) { answers.push_back(std::move(a)); };
    r.app.dispatcher().dispatch({"load_settings", Json::object(), "main"}, collect);
    r.app.dispatcher().dispatch({"record_app_event", Json::parse(R"({"kind":"ui_opened","detail":null})"), "main"},
                                collect);
    r.app.dispatcher().dispatch({"log_naming_event", Json::parse(R"({"kind":"k","detail":{"x":1}})"), "main"},
                                collect);
  });
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_TRUE(answers[0].value.is_object());
  EXPECT_TRUE(answers[1].ok) << answers[1].value.dump();
  // `log_naming_event` must refuse this call; the other two must succeed, and the recorded event
  // must reach the log file.
  EXPECT_FALSE(answers[2].ok);  // its detail is text
  EXPECT_NE(base::testing::read(r.dir / "data" / "app_events.jsonl").find("ui_opened"), std::string::npos);
}

TEST(Startup, ClosingTheMainWindowOnlyHidesIt) {
  testing::Running r;
  ASSERT_TRUE(r.start());
  // Closing `main` keeps the window but hides it, while closing any other window such as
  // `meeting-prompt` removes it entirely.
  r.on_main([&] { ASSERT_TRUE(r.app.shell().request_close("main").ok()); });
  auto main = r.app.shell().window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  ASSERT_TRUE(r.app.shell().create_window({.label = "meeting-prompt"}).ok());
  r.on_main([&] { ASSERT_TRUE(r.app.shell().request_close("meeting-prompt").ok()); });
  EXPECT_FALSE(r.app.shell().window("meeting-prompt"));
  EXPECT_EQ(r.stop(), 0);
}

TEST(Startup, RegistersTheCommandsWhoseBodiesExist) {
  testing::Running r;
  ASSERT_TRUE(r.start());
  // Both plain command names and `plugin:` names must be registered once start-up has finished.
  for (const char* name : {"set_processing_count", "relaunch_app", "get_data_dir", "get_output_dir",
                           "load_settings", "save_settings", "record_app_event", "get_memory_status",
                           "plugin:app|version", "plugin:dialog|ask", "plugin:window|hide"})
    EXPECT_TRUE(r.app.dispatcher().has(name)) << name;
  EXPECT_EQ(r.stop(), 0);
}

}  // namespace
}  // namespace app
