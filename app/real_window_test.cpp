// `quellon` with a display, as a person starts it: on a fresh home and data
// folder the main window comes up and its page answers the keyboard and the
// mouse; starting an online-meeting recording from the sidebar records
// through the capture helper on a private PulseAudio server and opens the
// floating recorder window; its stop button brings the stop dialog up in the
// main window, and the named meeting is processed against quellon-standin.
// Only the X server is looked at from outside (xwininfo, xdotool, import):
// nothing in the program is told it is under test.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "capture_helper/tests/pulse_harness.hpp"
#include "shell/xvfb_session.hpp"
#include "tests/standins/standin_harness.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::run_tool;

const fs::path bin_dir = QUELLON_BIN_DIR;

struct XWindow {
  std::string id;
  std::string name;
  int width = 0, height = 0, x = 0, y = 0;
};

// The top-level windows of the program (class "quellon") that are mapped.
std::vector<XWindow> viewable_windows() {
  static const std::regex line(R"re(^\s+(0x[0-9a-f]+) "(.*)": \("quellon" "[^"]*"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
  std::vector<XWindow> out;
  std::istringstream tree(run_tool({"xwininfo", "-root", "-children"}));
  for (std::string text; std::getline(tree, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    if (run_tool({"xwininfo", "-id", m[1].str()}).find("Map State: IsViewable") == std::string::npos) continue;
    out.push_back({m[1].str(), m[2].str(), std::stoi(m[3].str()), std::stoi(m[4].str()), std::stoi(m[5].str()),
                   std::stoi(m[6].str())});
  }
  return out;
}

std::optional<XWindow> window_named(const std::string& name) {
  for (auto& w : viewable_windows())
    if (w.name == name) return w;
  return std::nullopt;
}

std::optional<base::json::Ordered> read_json(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  auto parsed = base::json::parse(base::testing::read(file));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The first meeting of the list that `pick` accepts.
std::optional<base::json::Ordered> meeting(const fs::path& data,
                                           const std::function<bool(const base::json::Ordered&)>& pick) {
  auto list = read_json(data / "meetings.json");
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& m : *list)
    if (m.is_object() && pick(m)) return m;
  return std::nullopt;
}

bool has_recording_meeting(const fs::path& data) {
  return meeting(data, [](const auto& m) {
    return m.value("status", "") == "recording" && m.value("recordingType", "") == "online";
  }).has_value();
}

// Inside the main window (960 × 680 at its default size): the sidebar's
// new-meeting button, and the online-meeting choice of the centred dialog.
constexpr int new_meeting_x = 119, new_meeting_y = 66;
// The welcome dialog's name field.
constexpr int name_field_x = 480, name_field_y = 361;
constexpr int online_choice_x = 374, online_choice_y = 340;
// The start of the stop dialog's name field's text.
constexpr int name_text_x = 280, name_text_y = 265;
// Inside the recorder window: its stop button. Xvfb composites nothing, so
// the window is the bar alone, without the 24 points the page leaves
// transparent around it.
constexpr int mini_stop_x = 364 - 24, mini_stop_y = 52 - 24;

// With QUELLON_SHOTS_DIR set, the screen goes into a picture there (for a
// person to look at, and for a failure's report).
std::string shot(const std::string& name) {
  const char* dir = std::getenv("QUELLON_SHOTS_DIR");
  if (!dir || !*dir) return "";
  const fs::path file = fs::path(dir) / ("real-window-" + name + ".png");
  fs::create_directories(dir);
  run_tool({"import", "-window", "root", file.string()});
  return "\nscreen: " + file.string();
}

// The brightness (0–255, the mean of the channels) of one pixel of a window.
int brightness(const XWindow& w, int x, int y) {
  const std::string text = run_tool({"import", "-window", "root", "-crop",
                                     "1x1+" + std::to_string(w.x + x) + "+" + std::to_string(w.y + y), "-depth", "8",
                                     "txt:-"});
  static const std::regex hex(R"(#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2}))");
  std::smatch m;
  if (!std::regex_search(text, m, hex)) return -1;
  return (std::stoi(m[1].str(), nullptr, 16) + std::stoi(m[2].str(), nullptr, 16) + std::stoi(m[3].str(), nullptr, 16)) / 3;
}

// The pixels of a part of a window, as text (for comparing two looks).
std::string pixels(const XWindow& w, int x, int y, int width, int height) {
  return run_tool({"import", "-window", "root", "-crop",
                   std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(w.x + x) + "+" +
                       std::to_string(w.y + y),
                   "-depth", "8", "txt:-"});
}

// Whether a part of a window shows the page's selection colour (the accent,
// a strong yellow) anywhere: text selected there, where nothing else is
// coloured.
bool shows_selection(const XWindow& w, int x, int y, int width, int height) {
  static const std::regex hex(R"(#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2}))");
  std::istringstream lines(pixels(w, x, y, width, height));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, hex)) continue;
    const int r = std::stoi(m[1].str(), nullptr, 16), g = std::stoi(m[2].str(), nullptr, 16),
              b = std::stoi(m[3].str(), nullptr, 16);
    if (std::max({r, g, b}) >= 150 && std::max({r, g, b}) - std::min({r, g, b}) >= 80) return true;
  }
  return false;
}

// A modal dialog dims the page behind it: the light sidebar turns grey.
bool dialog_shown(const XWindow& main) {
  const int b = brightness(main, 100, 400);
  return b >= 0 && b < 215;
}

void click(const XWindow& w, int x, int y) {
  run_tool({"xdotool", "mousemove", "--window", w.id, std::to_string(x), std::to_string(y), "click", "1"});
}

TEST(RealWindow, TheMainWindowComesUpAndARecordingOpensTheRecorderWindow) {
  auto session = std::make_unique<shell::testing::XvfbSession>();
  std::string why;
  auto pulse = audiotap::testing::PulseHarness::start({}, why);
  if (!pulse) QUELLON_MISSING_TEST_ENV("no PulseAudio here: " + why);
  pulse->feedMic(440);
  standins::Standin standin;

  base::testing::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path info = dir / "bridge.json";
  base::SpawnOptions o = app::testing::program_options(dir.path());
  // The sound server's address; the folders stay the test's own.
  const auto sound = pulse->clientEnv();
  o.env.insert(sound.begin(), sound.end());
  o.env["QUELLON_BIN_DIR"] = std::nullopt;
  o.env["DISPLAY"] = session->display();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = session->bus_address();
  // The account server and the processing service are the stand-in's.
  o.env["QUELLON_BACKEND_URL"] = standin.base_url();
  o.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  o.env["QUELLON_APP_TOKEN"] = "test-token-0123";
  o.env["QUELLON_TEST_PROCESSING_TIME_SCALE"] = "0.001";
  o.out = base::Stdio::null;
  o.err = base::Stdio::pipe;
  auto child = base::spawn({(bin_dir / "quellon").string(), "--bridge-info", info.string()}, o);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string err;
  auto output = [&] {
    child->read_available(child->stderr_fd(), err);
    return err;
  };

  // A wait for what the program will do: long on a loaded machine, and
  // over at once when the program ends.
  const auto until = [&](const std::function<bool()>& done) {
    bool held = false;
    base::testing::eventually([&] { return (held = done()) || child->try_wait().has_value(); },
                              base::testing::wait_limit, 100ms);
    return held;
  };

  // The main window, mapped at its default size.
  ASSERT_TRUE(until([&] { return window_named("Quellon").has_value(); })) << output();
  ASSERT_FALSE(child->try_wait()) << output();
  const XWindow main = *window_named("Quellon");
  EXPECT_EQ(main.width, 960);
  EXPECT_EQ(main.height, 680);

  // A fresh data folder starts with the welcome dialog, its name field
  // focused: once it is drawn, the typed name and Enter reach the settings.
  // The dimming shows before the field has the focus on a busy machine, so
  // the field is clicked first (keys typed before the focus arrives are lost,
  // and Enter would save what is left), and the name is typed again (over
  // what the field holds) until it is saved.
  ASSERT_TRUE(until([&] { return dialog_shown(main); })) << output() << shot("start");
  const auto name_saved = [&] {
    auto s = read_json(data / "settings.json");
    return s && s->is_object() && s->value("default_participants", "") == "Yamada";
  };
  for (int attempt = 0; attempt < 4 && !name_saved(); ++attempt) {
    run_tool({"xdotool", "windowfocus", "--sync", main.id});
    click(main, name_field_x, name_field_y);
    run_tool({"xdotool", "key", "ctrl+a"});
    run_tool({"xdotool", "type", "--delay", "20", "Yamada"});
    run_tool({"xdotool", "key", "Return"});
    // Keys lost before the focus came show within a few seconds; then the
    // name is typed again.
    if (base::testing::eventually(name_saved, 5s, 100ms)) break;
  }
  ASSERT_TRUE(until(name_saved))
      << output() << shot("welcome") << "\nsettings: "
      << (fs::exists(data / "settings.json") ? base::testing::read(data / "settings.json") : "(none)");
  ASSERT_TRUE(until([&] { return !dialog_shown(main); })) << shot("welcome");

  // 新しい打ち合わせ → オンライン会議: a real recording starts.
  click(main, new_meeting_x, new_meeting_y);
  ASSERT_TRUE(until([&] { return dialog_shown(main); })) << output() << shot("new-meeting");
  // The dialog slides into place as it fades in; the click waits until its
  // choices stand still.
  std::string choice_look;
  ASSERT_TRUE(until([&] {
    const std::string now = pixels(main, online_choice_x - 100, online_choice_y - 40, 200, 80);
    return !now.empty() && std::exchange(choice_look, now) == now;
  }))
      << output() << shot("source-choice");
  // The recording starts after this click and its length is fixed when the
  // meeting is saved: it lies between the wait below and the time this test
  // saw pass until the save (on a loaded machine the stop dialog's steps take
  // seconds of their own).
  const auto began = std::chrono::steady_clock::now();
  click(main, online_choice_x, online_choice_y);
  ASSERT_TRUE(until([&] { return has_recording_meeting(data); })) << output() << shot("source-choice");

  // The floating recorder window, mapped near the main window's corner.
  ASSERT_TRUE(until([&] { return window_named("録音中").has_value(); })) << output() << shot("recording");
  const XWindow mini = *window_named("録音中");
  EXPECT_EQ(mini.width, 432 - 48);
  EXPECT_EQ(mini.height, 104 - 48);
  EXPECT_EQ(mini.x + mini.width, main.x + main.width - 24 - 24);
  EXPECT_EQ(mini.y + mini.height, main.y + main.height - 24 - 24);
  // Drawn opaque in the bar's colour: its corner is not black.
  EXPECT_GT(brightness(mini, 1, 1), 10);

  shot("recording");

  // Past the 30 s below which nothing is kept, the recorder's stop button
  // hands over to the main window's stop dialog; Enter in its name field
  // saves, and the meeting goes to processing.
  std::this_thread::sleep_for(31s);
  click(mini, mini_stop_x, mini_stop_y);
  ASSERT_TRUE(until([&] { return dialog_shown(main); })) << output() << shot("stop");
  // The name's text is selected a moment after the dialog opens (what is
  // typed before would be added to it): once the selection shows, typing
  // replaces it.
  ASSERT_TRUE(until([&] { return shows_selection(main, name_text_x, name_text_y, 40, 14); }))
      << output() << shot("stop-name");
  run_tool({"xdotool", "type", "--delay", "20", "Weekly"});
  run_tool({"xdotool", "key", "Return"});
  std::optional<base::json::Ordered> saved;
  auto saved_as = [&](auto&& status_holds) {
    return until([&] {
      saved = meeting(data, [](const auto& m) { return m.value("title", "") == "Weekly"; });
      return saved && status_holds(saved->value("status", ""));
    });
  };
  ASSERT_TRUE(saved_as([](const std::string& status) { return status != "recording"; }))
      << output() << shot("saved") << "\n" << (saved ? base::json::dump_compact(*saved) : "(no meeting)");
  const auto seen = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  const std::string duration = saved->value("duration", "");
  std::smatch length;
  ASSERT_TRUE(std::regex_match(duration, length, std::regex("(\\d\\d):(\\d\\d)"))) << duration;
  const long seconds = std::stol(length[1]) * 60 + std::stol(length[2]);
  EXPECT_GE(seconds, 31) << duration;
  EXPECT_LE(seconds, seen) << duration << ", " << seen << " s seen";
  ASSERT_TRUE(saved_as([](const std::string& status) { return status == "done"; }))
      << output() << shot("saved") << "\n" << (saved ? base::json::dump_compact(*saved) : "(no meeting)");
  EXPECT_FALSE(window_named("録音中").has_value());
  shot("saved");

  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status) << output();
  EXPECT_TRUE(status->success()) << output();
}

}  // namespace
}  // namespace app
