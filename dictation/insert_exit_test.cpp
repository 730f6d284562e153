// The exit path, in a program of its own: once the application is exiting it
// stays so for the rest of the process.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "dictation/insert_clipboard.hpp"
#include "platform/testing/xvfb_harness.hpp"

namespace {

using namespace std::chrono_literals;

std::string xclip_get(const std::string& target) {
  auto out = base::run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, 10s);
  if (!out || !out->status.success()) return "<failed>";
  return out->out;
}

TEST(ExitWhileHolding, WaitsOutTheHoldThenGivesTheContentBackAndWritesNoMore) {
  if (!base::find_in_path("xclip")) GTEST_SKIP() << "xclip is not installed";
  std::string why;
  auto x = platform::testing::Xvfb::start(320, 240, why);
  if (!x) GTEST_SKIP() << why;
  base::testing::ScopedEnv display("DISPLAY", x->name());

  auto other = platform::clipboard::x11_clipboard(why);
  ASSERT_TRUE(other) << why;
  auto content = platform::clipboard::text_content("ユーザーの内容");
  content.push_back({"image/png", std::string("\x89PNG\r\n\x1a\n\0\1", 10), "", 8});
  (void)other->write(content);

  base::FakeClock clock;
  base::ScopedClock use(clock);
  auto hold = dictation::clipboard::put_and_hold("貼り付け中の文");
  ASSERT_TRUE(hold);
  EXPECT_EQ(xclip_get("UTF8_STRING"), "貼り付け中の文");

  clock.advance(500ms);  // quitting half a second after the paste
  const auto before = clock.steady_now();
  dictation::clipboard::restore_held_on_exit(1500ms);
  EXPECT_EQ(clock.steady_now() - before, 1000ms);  // the rest of the hold, no more
  EXPECT_EQ(xclip_get("UTF8_STRING"), "ユーザーの内容");
  EXPECT_EQ(xclip_get("image/png"), content.back().data);
  EXPECT_FALSE(dictation::clipboard::holding());

  // The hold's own restore comes too late and finds nothing.
  dictation::clipboard::restore_held(*hold);
  EXPECT_EQ(xclip_get("UTF8_STRING"), "ユーザーの内容");
  // From now on nothing writes the clipboard.
  EXPECT_FALSE(dictation::clipboard::copy_plain("終了後"));
  EXPECT_FALSE(dictation::clipboard::put_and_hold("終了後"));
  EXPECT_EQ(xclip_get("UTF8_STRING"), "ユーザーの内容");
  // Nothing held any more: a second call returns at once.
  const auto again = clock.steady_now();
  dictation::clipboard::restore_held_on_exit(1500ms);
  EXPECT_EQ(clock.steady_now(), again);
}

}  // namespace
