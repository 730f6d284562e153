// A browser meeting recognised from a real window title: the audio-client
// list is the file stand-in, the titles come from a private Xvfb.
#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/testing.hpp"
#include "platform/meetings/audio_clients.hpp"
#include "platform/meetings/window_titles.hpp"
#include "platform/testing/xvfb_harness.hpp"
#include "recording/meeting_watcher.hpp"

namespace micwatch {
namespace {

using namespace std::chrono_literals;

// Only the window titles come from a real X server; the list of audio clients is read from a JSON
// file named by an environment variable.
TEST(BrowserMeetingOnX11, MeetTabIsPromptedAsGoogleMeet) {
  std::string why;
  auto x = platform::testing::Xvfb::start(640, 480, why);
  if (!x) QUELLON_MISSING_TEST_ENV(why);
  base::testing::TempDir dir;
  base::testing::ScopedEnv display("DISPLAY", x->name());
  // Clears the variable that would supply fake window titles, so the watcher reads the titles of
  // the Xvfb windows instead.
  base::testing::ScopedEnv titles(platform::meetings::fake_window_titles_env, std::nullopt);
  base::testing::ScopedEnv clients(platform::meetings::fake_audio_clients_env, (dir / "clients.json").string());
  base::testing::write(dir / "clients.json", R"([{"pid": 900, "binary": "firefox-esr", "input": true, "output": true}])");
  x->window(0, 0, 100, 100, 0xFFFFFF, "Mozilla Firefox");
  x->window(100, 0, 100, 100, 0xFFFFFF, "Meet - xyz-abcd-efg — Mozilla Firefox");

  base::FakeClock clock;
  base::ScopedClock scoped(clock);
  Watcher watcher;
  // The first tick raises no prompt but sets the key: the client's binary, a bar, then the meeting
  // code taken from the window title.
  EXPECT_FALSE(watcher.tick(false));
  EXPECT_EQ(watcher.key, "firefox-esr|xyz-abcd-efg");
  clock.advance(20s);
  // After 20 seconds of fake time the same key is still seen, and the second tick asks for the
  // prompt; its 20 equals the seconds advanced.
  auto prompt = watcher.tick(false);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, (PromptRequest{"Google Meet", 20, 1}));
}

}  // namespace
}  // namespace micwatch
