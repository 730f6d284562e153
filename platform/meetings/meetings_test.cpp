// The meeting detector's sources: the file stand-ins tests rely on, and the
// X11 window titles under a private Xvfb.
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "platform/meetings/audio_clients.hpp"
#include "platform/meetings/window_titles.hpp"
#include "platform/screen/screen_layout.hpp"
#include "platform/testing/xvfb_harness.hpp"

namespace platform::meetings {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write;

// Points the file-backed audio source at a temporary path through the fake environment variable.
// Each snapshot rereads the file, so the same source first reports nullopt because nothing exists
// yet, then reports the three entries written afterwards.
TEST(FileAudioClients, ReadsTheListAnewEachTime) {
  TempDir dir;
  ScopedEnv env(fake_audio_clients_env, (dir / "clients.json").string());
  auto source = audio_client_source();
  EXPECT_EQ(source->snapshot(false), std::nullopt);  // no file yet
  write(dir / "clients.json", R"([{"pid": 7, "binary": "zoom", "input": true, "output": true},
                                  {"binary": "paplay", "output": true},
                                  {"binary": "", "input": true}])");
  auto all = source->snapshot(false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].pid, 7);
  EXPECT_EQ((*all)[0].binary, "zoom");
  EXPECT_EQ((*all)[1].pid, std::nullopt);
  EXPECT_FALSE((*all)[1].running_input);
  EXPECT_EQ((*all)[2].binary, std::nullopt);  // an empty name is no name
  // Passing true keeps only entries whose "input" is true. Those are the first and third of the
  // three entries, hence a size of 2.
  auto inputs = source->snapshot(true);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->size(), 2u);
  // An object instead of an array, an array of a non-object, a non-boolean "input" and text that
  // is not JSON each make the whole snapshot nullopt, never a partial list.
  for (auto bad : {"{}", "[1]", "[{\"input\": \"yes\"}]", "not json"}) {
    write(dir / "clients.json", bad);
    EXPECT_EQ(source->snapshot(false), std::nullopt) << bad;
  }
  // The file source reports itself supported whatever the file last held.
  EXPECT_TRUE(source->supported());
}

// The empty string, the non-string 3 and the 512-character title are dropped, while the
// 511-character one is kept. The length cut therefore falls between those two sizes, and the kept
// titles stay in file order.
TEST(FileWindowTitles, KeepsUsableTitles) {
  TempDir dir;
  ScopedEnv env(fake_window_titles_env, (dir / "titles.json").string());
  auto source = window_title_source();
  EXPECT_TRUE(source->window_titles().empty());
  write(dir / "titles.json", "[\"Meet – abc-defg-hij\", \"\", 3, \"" + std::string(512, 'x') + "\", \"" +
                                 std::string(511, 'y') + "\"]");
  EXPECT_EQ(source->window_titles(), (std::vector<std::string>{"Meet – abc-defg-hij", std::string(511, 'y')}));
}

// An unset DISPLAY and a display with no server behind it both give an empty list rather than an
// error.
TEST(X11WindowTitles, NoDisplayMeansNoTitles) {
  ScopedEnv env("DISPLAY", std::nullopt);
  EXPECT_TRUE(x11_window_titles()->window_titles().empty());
  ScopedEnv bad("DISPLAY", ":999");
  EXPECT_TRUE(x11_window_titles()->window_titles().empty());
}

// Each test gets its own 640x480 Xvfb with DISPLAY pointed at it. When the server cannot start,
// the reason goes to the missing-environment macro instead of failing the test.
class X11Titles : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so `display` restores DISPLAY before `x` stops the
  // server.
  std::unique_ptr<testing::Xvfb> x;
  std::unique_ptr<ScopedEnv> display;
  void SetUp() override {
    std::string why;
    x = testing::Xvfb::start(640, 480, why);
    if (!x) QUELLON_MISSING_TEST_ENV(why);
    display = std::make_unique<ScopedEnv>("DISPLAY", x->name());
  }
};

// Without a window manager, only mapped top-level windows with a title count. The unmapped and
// untitled windows are skipped, and the Latin-1 legacy title comes back as UTF-8.
TEST_F(X11Titles, ViewableTopLevelWindowsWithoutAWindowManager) {
  x->window(0, 0, 50, 50, 0xFF0000, "Meet – abc-defg-hij - Chromium");
  x->window(60, 0, 50, 50, 0x00FF00, "隠れた窓", false);  // not mapped
  auto legacy = x->window(120, 0, 50, 50, 0x0000FF);
  x->legacy_title(legacy, "Zoom Meeting \xE9");            // Latin-1 é
  x->window(180, 0, 50, 50, 0x00FFFF);                    // no title
  EXPECT_EQ(x11_window_titles()->window_titles(),
            (std::vector<std::string>{"Meet – abc-defg-hij - Chromium", "Zoom Meeting é"}));
}

// Once a client list is set it replaces the window scan. The unlisted window is left out, order
// follows the list (c before a), and the listed but unmapped window is still omitted.
TEST_F(X11Titles, WindowManagerClientListIsPreferred) {
  auto a = x->window(0, 0, 50, 50, 0xFF0000, "first");
  x->window(60, 0, 50, 50, 0x00FF00, "not managed");
  auto c = x->window(120, 0, 50, 50, 0x0000FF, "third");
  auto hidden = x->window(180, 0, 50, 50, 0x0000FF, "minimised", false);
  x->client_list({c, a, hidden});
  EXPECT_EQ(x11_window_titles()->window_titles(), (std::vector<std::string>{"third", "first"}));
}

// The two monitors split the 640-pixel width, so x=400 falls in the right one, reported as 2.
// Moving the pointer to (10,10) gives 1, which shows the numbers start at 1.
TEST_F(X11Titles, ScreenLayoutReadsMonitorsAndPointer) {
  x->monitor("LEFT", 0, 0, 320, 480);
  x->monitor("RIGHT", 320, 0, 320, 480);
  x->pointer(400, 20);
  auto layout = screen::read_screen_layout();
  ASSERT_GE(layout.monitors.size(), 2u);
  EXPECT_EQ(layout.monitors[1].x, 320);
  ASSERT_TRUE(layout.pointer);
  EXPECT_EQ(layout.pointer->x, 400);
  EXPECT_EQ(screen::monitor_under_pointer(layout), 2);
  x->pointer(10, 10);
  EXPECT_EQ(screen::monitor_under_pointer(screen::read_screen_layout()), 1);
}

// (799,599) is still inside the first 800x600 rect and x=800 already belongs to the second.
// (900,480) is one row below the second monitor's 480-pixel height. A missing pointer or an empty
// monitor list gives nullopt.
TEST(MonitorUnderPointer, Table) {
  using screen::Point;
  using screen::Rect;
  const std::vector<Rect> two = {{0, 0, 800, 600}, {800, 0, 640, 480}};
  const std::vector<std::pair<screen::ScreenLayout, std::optional<int>>> cases = {
      {{Point{0, 0}, two}, 1},      {{Point{799, 599}, two}, 1}, {{Point{800, 0}, two}, 2},
      {{Point{900, 480}, two}, std::nullopt},  // below the smaller monitor
      {{std::nullopt, two}, std::nullopt},     {{Point{5, 5}, {}}, std::nullopt},
  };
  for (const auto& [layout, want] : cases) EXPECT_EQ(screen::monitor_under_pointer(layout), want);
}

}  // namespace
}  // namespace platform::meetings
