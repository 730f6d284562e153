// The exit path, in a program of its own: once the application is exiting it
// stays so for the rest of the process.
//
// Each case quits, so each runs in a process of its own (as ctest runs them).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <xcb/xcb.h>

#include "base/clock_test_support.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "dictation/insert_clipboard.hpp"
#include "platform/testing/xvfb_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string xclip_get(const std::string& target) {
  auto out = base::run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, 10s);
  if (!out || !out->status.success()) return "<failed>";
  return out->out;
}

TEST(ExitWhileHolding, WaitsOutTheHoldThenGivesTheContentBackAndWritesNoMore) {
  if (!base::find_in_path("xclip")) QUELLON_MISSING_TEST_ENV("xclip is not installed");
  std::string why;
  auto x = platform::testing::Xvfb::start(320, 240, why);
  if (!x) QUELLON_MISSING_TEST_ENV(why);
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

namespace {

// The process that serves the clipboard now, by its window's _NET_WM_PID.
std::optional<pid_t> clipboard_owner_pid() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::optional<pid_t> out;
  auto atom = [&](const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  };
  if (!xcb_connection_has_error(c)) {
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom("CLIPBOARD")), nullptr);
    if (owner && owner->owner != XCB_WINDOW_NONE) {
      auto* p = xcb_get_property_reply(
          c, xcb_get_property(c, 0, owner->owner, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
      if (p && xcb_get_property_value_length(p) == 4)
        out = static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(p)));
      std::free(p);
    }
    std::free(owner);
  }
  xcb_disconnect(c);
  return out;
}

// Whether the process is still running (gone or a zombie is not).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

using base::testing::eventually;

// The user's content: text, and a PNG large enough to go out in pieces.
platform::clipboard::Content user_content() {
  auto content = platform::clipboard::text_content("ユーザーの内容");
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (std::size_t i = 0; png.size() < 600 * 1024; ++i) png.push_back(static_cast<char>((i * 7919) % 251));
  content.push_back({"image/png", png, "", 8});
  return content;
}

class Quitting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::find_in_path("xclip")) GTEST_FAIL() << "xclip is not installed";
    std::string why;
    x_ = platform::testing::Xvfb::start(320, 240, why);
    ASSERT_TRUE(x_) << why;
    display_.emplace("DISPLAY", x_->name());
    other_ = platform::clipboard::x11_clipboard(why);
    ASSERT_TRUE(other_) << why;
    (void)other_->write(user_content());
  }

  // A take: the dictated text goes on the clipboard over the user's content
  // for the paste; then the application quits during the hold.
  void take_then_quit() {
    auto hold = dictation::clipboard::put_and_hold("貼り付け中の文");
    ASSERT_TRUE(hold);
    ASSERT_EQ(xclip_get("UTF8_STRING"), "貼り付け中の文");
    dictation::clipboard::restore_held_on_exit(200ms);
  }

  void expect_user_content() {
    EXPECT_EQ(xclip_get("UTF8_STRING"), "ユーザーの内容");
    const auto png = xclip_get("image/png");
    EXPECT_EQ(png.size(), user_content().back().data.size());
    EXPECT_TRUE(png == user_content().back().data);
  }

  std::unique_ptr<platform::testing::Xvfb> x_;
  std::optional<base::testing::ScopedEnv> display_;
  std::unique_ptr<platform::clipboard::Clipboard> other_;
};

TEST_F(Quitting, WithoutAClipboardManagerOurKeeperServesTheUserContentUntilAnotherProgramTakesIt) {
  take_then_quit();
  expect_user_content();

  // The keeper, not this process, serves it: a process of its own, in a
  // session of its own, holding nothing of ours but the display.
  const auto keeper = clipboard_owner_pid();
  ASSERT_TRUE(keeper);
  EXPECT_NE(*keeper, ::getpid());
  ASSERT_TRUE(alive(*keeper));
  EXPECT_NE(::getsid(*keeper), ::getsid(0));
  EXPECT_EQ(::getsid(*keeper), *keeper);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(*keeper) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    SCOPED_TRACE(target);
    EXPECT_TRUE(target == "/dev/null" || target.starts_with("socket:") || target.starts_with("anon_inode:"));
  }

  // Another program takes the clipboard: the keeper has nothing left to do.
  (void)other_->write(platform::clipboard::text_content("別の内容"));
  EXPECT_TRUE(eventually([&] { return !alive(*keeper); }));
  EXPECT_EQ(xclip_get("UTF8_STRING"), "別の内容");
}

TEST_F(Quitting, WithAClipboardManagerItKeepsTheUserContentAndNoKeeperStarts) {
  base::SpawnOptions options;
  options.out = base::Stdio::pipe;
  auto manager = base::spawn({FAKE_CLIPBOARD_MANAGER}, options);
  ASSERT_TRUE(manager) << manager.error();
  std::string said;
  auto wait_said = [&](const std::string& line) {
    return eventually([&] {
      pollfd p{manager->stdout_fd(), POLLIN, 0};
      (void)::poll(&p, 1, 50);
      (void)manager->read_available(manager->stdout_fd(), said);
      return said.find(line) != std::string::npos;
    });
  };
  ASSERT_TRUE(wait_said("ready\n"));

  take_then_quit();
  ASSERT_TRUE(wait_said("saved\n"));
  EXPECT_EQ(clipboard_owner_pid(), manager->pid());
  expect_user_content();
}

}  // namespace
