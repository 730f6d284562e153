// The dictation overlay's real page in a real GTK window on Xvfb, which runs
// no compositing manager: the window is built as the program builds it, and
// the page's reports of its card reach the program's own fitting, so the
// window on the screen is the card alone, in light and in dark, and goes
// with the card.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include "base/testing.hpp"
#include "dictation/api.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/xvfb_session.hpp"

namespace dictation_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::run_tool;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// "Width: 384" and the like, out of xwininfo's text; -1 when missing.
int field(const std::string& info, std::string_view name) {
  const auto at = info.find(name);
  if (at == std::string::npos) return -1;
  return std::atoi(info.c_str() + at + name.size());
}

struct Pixels {
  std::size_t counted = 0;
  std::size_t black = 0;
  int corner_brightness = -1;  // the first pixel's mean of red, green, blue
  std::size_t contrasting = 0;  // far from the corner's brightness: the words
};

// `import … txt:-` prints one "x,y: (r,g,b)  #RRGGBB  …" line per pixel.
Pixels read_pixels(const std::string& text) {
  Pixels out;
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto hash = line.find('#');
    if (line.empty() || line[0] == '#' || hash == std::string_view::npos || line.size() < hash + 7) continue;
    const std::string rgb(line.substr(hash + 1, 6));
    const long value = std::strtol(rgb.c_str(), nullptr, 16);
    const int brightness = static_cast<int>(((value >> 16) + ((value >> 8) & 0xff) + (value & 0xff)) / 3);
    if (out.counted++ == 0) out.corner_brightness = brightness;
    if (std::abs(brightness - out.corner_brightness) > 100) ++out.contrasting;
    if (value == 0) ++out.black;
  }
  return out;
}

class OverlayWindow : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    try {
      session_ = new shell::testing::XvfbSession();
    } catch (const std::exception& e) {
      missing_ = e.what();
      return;
    }
    ASSERT_TRUE(shell::gtk_display_available());
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  // Each case fails where the environment is required, rather than GoogleTest
  // skipping them all after a suite set-up that threw.
  void SetUp() override {
    if (!missing_.empty()) QUELLON_MISSING_TEST_ENV(missing_);
  }
  static shell::testing::XvfbSession* session_;
  static inline std::string missing_;
};

shell::testing::XvfbSession* OverlayWindow::session_ = nullptr;

TEST_P(OverlayWindow, WithoutACompositorTheWindowIsTheCardAloneAndGoesWithIt) {
  const bool dark = GetParam();
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  // The page's colours follow the desktop's light or dark preference.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  base::testing::TempDir web;
  shell::GtkShellOptions options;  // the built UI, as the program has it
  options.web_data_dir = web / "data";
  options.web_cache_dir = web / "cache";
  shell::GtkShell shell(std::move(options));
  std::atomic<int> reports{0};
  shell.set_ipc_handler([&](const std::string& label, const std::string&, const std::string& command, shell::Json args, shell::IpcReply reply) {
    // The page reads its marks before it first draws: none are kept here.
    if (command == "get_ui_marks") return reply(true, shell::Json::object());
    // Nothing else the page might ask is kept waiting.
    if (label != overlay_label || command != "dictation_overlay_card") return reply(false, shell::Json("not here"));
    // What the program's command does with the page's report.
    ++reports;
    reply(true, shell::Json(fit_overlay(shell, {.shown = args.value("shown", false),
                                                .width = args.value("width", 0.0),
                                                .height = args.value("height", 0.0)})));
  });

  ASSERT_TRUE(ensure_overlay(shell));
  // Nothing on the screen until the page has a card to show.
  ASSERT_TRUE(pump_until([&] { return reports.load() > 0; }));
  EXPECT_FALSE(shell.window(overlay_label)->visible);

  std::string id, info;
  const auto shown_window = [&] {
    const std::string ids = run_tool({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + overlay_title + "$"});
    id = ids.substr(0, ids.find('\n'));
    if (id.empty()) return false;
    info = run_tool({"xwininfo", "-id", id});
    return field(info, "Height: ") == 44;
  };
  // Sent until the page's listener is in place.
  ASSERT_TRUE(pump_until([&] {
    shell.emit_to(overlay_label, "dictation-overlay", shell::Json{{"state", "listening"}, {"app", "メモ"}});
    return shown_window();
  })) << info;
  // Every pixel is the card's: not one black, the card's own light or dark
  // surface in the corner, edge to edge, and its words drawn on it. The card
  // may still take its words' width first, so the window is read again.
  // The window is moved to its place after it takes the card's width, so
  // the place is waited for too.
  const Point window = overlay_position(shell.primary_monitor());
  int width = 0;
  Pixels pixels;
  EXPECT_TRUE(pump_until([&] {
    info = run_tool({"xwininfo", "-id", id});
    width = field(info, "Width: ");
    pixels = read_pixels(run_tool({"import", "-window", id, "-depth", "8", "txt:-"}));
    return width > 0 && pixels.counted == static_cast<std::size_t>(width) * 44u && pixels.black == 0 &&
           pixels.contrasting > 50 &&
           (dark ? pixels.corner_brightness > 0 && pixels.corner_brightness < 90 : pixels.corner_brightness > 200) &&
           field(info, "Absolute upper-left X:  ") == static_cast<int>(window.x) + (440 - width) / 2;
  })) << "black " << pixels.black << " of " << pixels.counted << ", corner " << pixels.corner_brightness
       << ", words " << pixels.contrasting << "\n" << info;
  EXPECT_GE(width, 150);
  EXPECT_LE(width, 410);
  EXPECT_EQ(field(info, "Height: "), 44);
  // Where the composited card is: centred, 14 points above the bottom of the
  // 440 × 120 window.
  EXPECT_EQ(field(info, "Absolute upper-left X:  "), static_cast<int>(window.x) + (440 - width) / 2) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y:  "), static_cast<int>(window.y) + 120 - 14 - 44) << info;
  if (const char* shots = std::getenv("QUELLON_SHOTS_DIR"))
    run_tool({"import", "-window", id, (fs::path(shots) / (dark ? "overlay-flat-dark.png" : "overlay-flat-light.png")).string()});

  // The card goes, and the window with it.
  shell.emit_to(overlay_label, "dictation-overlay", shell::Json{{"state", "hidden"}});
  EXPECT_TRUE(pump_until([&] { return !shell.window(overlay_label)->visible; }));
  EXPECT_TRUE(run_tool({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + overlay_title + "$"}).empty());
}

INSTANTIATE_TEST_SUITE_P(Schemes, OverlayWindow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace dictation_api
