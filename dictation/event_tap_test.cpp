// The key tap against a private Xvfb: keys and clicks are injected through
// XTest, a window of our own stands for the application in front and records
// the keys it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/testing.hpp"
#include "dictation/event_tap.hpp"
#include "platform/testing/paste_target.hpp"
#include "platform/testing/xvfb_harness.hpp"
#include "platform/x11/own_keys.hpp"
#include "platform/x11/own_keys_test_support.hpp"

// Xlib last: its macros (Status, None) clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using dictation::TapEvent;

// Records what the tap reports, with the moment each event arrived.
class Sink {
 public:
  dictation::TapSink sink() {
    return [this](TapEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      times_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
    };
  }
  // Waits for `n` events in all and returns them (fewer at the time-out).
  std::vector<TapEvent> wait(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<TapEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<TapEvent> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

using base::testing::eventually;

class EventTap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.start(640, 480); }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override {
    if (!suite_.x()) QUELLON_MISSING_TEST_ENV(suite_.skip);
    hotkey_ = std::make_shared<dictation::SharedHotkey>(dictation::Hotkey::from_name("fn"));
    v_cell_ = std::make_shared<std::atomic<std::uint16_t>>(code(XK_v));
    active_ = std::make_shared<dictation::ActiveFlag>();
    auto tap = dictation::spawn_event_tap(hotkey_, v_cell_, active_, sink_.sink());
    ASSERT_TRUE(tap.ok()) << tap.error().text();
    tap_ = std::move(*tap);
  }
  void TearDown() override {
    if (tap_) tap_->stop();
    // No key stays down into the next test.
    for (int kc = 8; kc < 256; ++kc) XTestFakeKeyEvent(dpy(), static_cast<unsigned>(kc), False, 0);
    XSync(dpy(), False);
  }

  static Display* dpy() { return suite_.x()->display(); }
  static std::uint16_t code(KeySym sym) { return XKeysymToKeycode(dpy(), sym); }
  static void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(dpy(), code(sym), press ? True : False, 0);
    XSync(dpy(), False);
  }
  static void tap_key(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  static void click(unsigned button) {
    XTestFakeButtonEvent(dpy(), button, True, 0);
    XTestFakeButtonEvent(dpy(), button, False, 0);
    XSync(dpy(), False);
  }
  // Keys of `sym` the window received, as press (true) / release (false).
  static std::vector<bool> received(const platform::testing::PasteTarget& target, KeySym sym) {
    std::vector<bool> out;
    for (const auto& k : target.keys())
      if (k.keycode == code(sym)) out.push_back(k.press);
    return out;
  }
  // Types a marker key and waits until the window has it, so that every
  // key sent before it has been delivered or kept away.
  static void settle(platform::testing::PasteTarget& target) {
    const auto before = received(target, XK_F12).size();
    tap_key(XK_F12);
    ASSERT_TRUE(eventually([&] { return received(target, XK_F12).size() >= before + 2; }));
  }

  static inline platform::testing::SuiteDisplay suite_;
  std::shared_ptr<dictation::SharedHotkey> hotkey_;
  std::shared_ptr<std::atomic<std::uint16_t>> v_cell_;
  std::shared_ptr<dictation::ActiveFlag> active_;
  Sink sink_;
  std::unique_ptr<dictation::TapHandle> tap_;
};

TEST_F(EventTap, HotkeyDownAndUpReachTheSinkInOrderWhileTheTapRuns) {
  EXPECT_TRUE(dictation::TAP_RUNNING.load());
  key(XK_Control_R, true);
  key(XK_Control_R, true);  // the key repeating
  key(XK_Control_R, false);
  const auto events = sink_.wait(2);
  ASSERT_EQ(events, (std::vector<TapEvent>{TapEvent::HotkeyDown, TapEvent::HotkeyUp}));
  const auto times = sink_.times();
  EXPECT_LT(times[0], times[1]);
  // The left Control key is not the hotkey: the next events are the right
  // one's again.
  tap_key(XK_Control_L);
  tap_key(XK_Control_R);
  EXPECT_EQ(sink_.wait(4), (std::vector<TapEvent>{TapEvent::HotkeyDown, TapEvent::HotkeyUp, TapEvent::HotkeyDown,
                                                  TapEvent::HotkeyUp}));
  tap_->stop();
  EXPECT_FALSE(dictation::TAP_RUNNING.load());
  tap_.reset();
}

TEST_F(EventTap, RightOptionIsRightAltOnlyAndAChangeTakesEffectAtOnce) {
  hotkey_->set(dictation::Hotkey::from_name("right_option"));
  tap_key(XK_Alt_L);
  tap_key(XK_Control_R);
  key(XK_Alt_R, true);
  key(XK_Alt_R, false);
  EXPECT_EQ(sink_.wait(2), (std::vector<TapEvent>{TapEvent::HotkeyDown, TapEvent::HotkeyUp}));
}

TEST_F(EventTap, OtherKeysAndButtonsCountOnlyWhileTheHotkeyIsDown) {
  tap_key(XK_a);
  click(1);
  key(XK_Control_R, true);
  key(XK_a, true);
  key(XK_a, true);  // a repeat is not another press
  key(XK_a, false);
  tap_key(XK_Shift_L);  // modifiers only change the modifier state
  click(4);             // a wheel step is no click
  click(3);
  key(XK_Control_R, false);
  EXPECT_EQ(sink_.wait(4), (std::vector<TapEvent>{TapEvent::HotkeyDown, TapEvent::OtherInput, TapEvent::OtherInput,
                                                  TapEvent::HotkeyUp}));
}

TEST_F(EventTap, OurOwnSyntheticKeysPassUnseen) {
  key(XK_Control_R, true);
  // The count is announced only once the tap has seen the keys before it.
  ASSERT_EQ(sink_.wait(1), std::vector<TapEvent>{TapEvent::HotkeyDown});
  platform::x11::expect_own_keys(2);
  tap_key(XK_a);
  key(XK_b, true);
  key(XK_b, false);
  key(XK_Control_R, false);
  EXPECT_EQ(sink_.wait(3), (std::vector<TapEvent>{TapEvent::HotkeyDown, TapEvent::OtherInput, TapEvent::HotkeyUp}));
  EXPECT_EQ(platform::x11::own_keys_pending(), 0u);
}

TEST_F(EventTap, OurOwnKeysAreCountedOnlyWhileTheTapRuns) {
  platform::x11::expect_own_keys(3);
  EXPECT_EQ(platform::x11::own_keys_pending(), 3u);
  // Stopping forgets what was still expected, and nothing counts after.
  tap_->stop();
  EXPECT_EQ(platform::x11::own_keys_pending(), 0u);
  platform::x11::expect_own_keys(2);
  EXPECT_EQ(platform::x11::own_keys_pending(), 0u);

  // A tap started later sees the user's keys as theirs.
  auto again = dictation::spawn_event_tap(hotkey_, v_cell_, active_, sink_.sink());
  ASSERT_TRUE(again.ok()) << again.error().text();
  tap_ = std::move(*again);
  tap_key(XK_Control_R);
  EXPECT_EQ(sink_.wait(2), (std::vector<TapEvent>{TapEvent::HotkeyDown, TapEvent::HotkeyUp}));
}

TEST_F(EventTap, EscapeIsSwallowedOnlyWhileActive) {
  platform::testing::PasteTarget target("target", 4242);
  target.activate();
  ASSERT_FALSE(tap_->escape_grabbed());
  tap_key(XK_Escape);
  settle(target);
  EXPECT_EQ(received(target, XK_Escape), (std::vector<bool>{true, false}));

  active_->set(true);
  ASSERT_TRUE(eventually([&] { return tap_->escape_grabbed(); }));
  key(XK_Escape, true);
  key(XK_Escape, true);  // held: the key repeats
  key(XK_Escape, true);
  key(XK_Escape, false);
  settle(target);
  EXPECT_EQ(received(target, XK_Escape), (std::vector<bool>{true, false}));
  EXPECT_EQ(sink_.wait(1), std::vector<TapEvent>{TapEvent::Escape});

  active_->set(false);
  ASSERT_TRUE(eventually([&] { return !tap_->escape_grabbed(); }));
  tap_key(XK_Escape);
  settle(target);
  EXPECT_EQ(received(target, XK_Escape), (std::vector<bool>{true, false, true, false}));
  // Nothing came between: the next events are the hotkey's.
  tap_key(XK_Control_R);
  EXPECT_EQ(sink_.wait(3), (std::vector<TapEvent>{TapEvent::Escape, TapEvent::HotkeyDown, TapEvent::HotkeyUp}));
}

TEST_F(EventTap, ControlSuperVNeverReachesTheWindow) {
  platform::testing::PasteTarget target("target", 4243);
  target.activate();
  ASSERT_TRUE(eventually([&] { return tap_->paste_last_key() == code(XK_v); }));
  const std::vector<std::vector<KeySym>> chords = {
      {XK_Control_L, XK_Super_L}, {XK_Super_L, XK_Control_L, XK_Shift_L}, {XK_Control_L, XK_Super_L, XK_Alt_L}};
  for (const auto& mods : chords) {
    for (auto m : mods) key(m, true);
    key(XK_v, true);
    key(XK_v, true);  // repeating
    key(XK_v, false);
    for (auto m : mods) key(m, false);
  }
  // Control alone is an ordinary paste of the window's own.
  key(XK_Control_L, true);
  tap_key(XK_v);
  key(XK_Control_L, false);
  settle(target);
  EXPECT_EQ(received(target, XK_v), (std::vector<bool>{true, false}));
  tap_key(XK_Control_R);
  EXPECT_EQ(sink_.wait(5), (std::vector<TapEvent>{TapEvent::PasteLast, TapEvent::PasteLast, TapEvent::PasteLast,
                                                  TapEvent::HotkeyDown, TapEvent::HotkeyUp}));
}

TEST_F(EventTap, PasteLastWhileTheHotkeyIsDownComesAfterOtherInput) {
  ASSERT_TRUE(eventually([&] { return tap_->paste_last_key() == code(XK_v); }));
  hotkey_->set(dictation::Hotkey::from_name("right_option"));
  key(XK_Alt_R, true);
  key(XK_Control_L, true);
  key(XK_Super_L, true);
  // Twice: keys let go while the grab holds the keyboard are still seen.
  tap_key(XK_v);
  tap_key(XK_v);
  key(XK_Super_L, false);
  key(XK_Control_L, false);
  key(XK_Alt_R, false);
  EXPECT_EQ(sink_.wait(6), (std::vector<TapEvent>{TapEvent::HotkeyDown, TapEvent::OtherInput, TapEvent::PasteLast,
                                                  TapEvent::OtherInput, TapEvent::PasteLast, TapEvent::HotkeyUp}));
}

TEST_F(EventTap, TheGrabFollowsTheVKeyCell) {
  // Another layout puts "v" elsewhere: the old position no longer triggers.
  const std::uint16_t other = code(XK_b);
  v_cell_->store(other);
  ASSERT_TRUE(eventually([&] { return tap_->paste_last_key() == other; }));
  key(XK_Control_L, true);
  key(XK_Super_L, true);
  tap_key(XK_v);
  tap_key(XK_b);
  key(XK_Super_L, false);
  key(XK_Control_L, false);
  tap_key(XK_Control_R);
  EXPECT_EQ(sink_.wait(3),
            (std::vector<TapEvent>{TapEvent::PasteLast, TapEvent::HotkeyDown, TapEvent::HotkeyUp}));
}

TEST(EventTapWithoutDisplay, ReportsTheCreationFailureAndTheStepThatFailed) {
  base::testing::ScopedEnv display("DISPLAY", ":99999");
  auto tap = dictation::spawn_event_tap(
      std::make_shared<dictation::SharedHotkey>(dictation::Hotkey::from_name("fn")),
      std::make_shared<std::atomic<std::uint16_t>>(55), std::make_shared<dictation::ActiveFlag>(), nullptr);
  ASSERT_FALSE(tap.ok());
  EXPECT_EQ(tap.error().step, R"(XOpenDisplay(":99999"))");
  const std::string said = std::string(dictation::tap_creation_failed) + R"(: XOpenDisplay(":99999"))";
  EXPECT_TRUE(tap.error().text().starts_with(said)) << tap.error().text();
  EXPECT_FALSE(dictation::TAP_RUNNING.load());
}

}  // namespace
