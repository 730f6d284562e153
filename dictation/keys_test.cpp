// The gesture machine: push-to-talk, latching, the hotkey as a modifier and
// Escape, each as a sequence of tap events with their times.
#include <gtest/gtest.h>

#include <vector>

#include "dictation/keys.hpp"

namespace {

using dictation::Hotkey;
using dictation::KeyAction;
using dictation::Keys;
using dictation::TapEvent;
using std::chrono::milliseconds;

// One tap event, its time in milliseconds from the origin, the action `feed` must return and the
// state it must leave.
struct Step {
  TapEvent event;
  int at_ms;
  std::optional<KeyAction> action;
  Keys::State after;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr auto Down = TapEvent::HotkeyDown;
constexpr auto Up = TapEvent::HotkeyUp;
constexpr auto Esc = TapEvent::Escape;
constexpr auto Other = TapEvent::OtherInput;
constexpr auto Idle = Keys::State::Idle;
constexpr auto Held = Keys::State::Held;
constexpr auto Latched = Keys::State::Latched;
constexpr auto Pressed = Keys::State::LatchedPressed;
// An empty optional, which compares equal to the `std::nullopt` that `feed` returns when a step
// yields no action.
const std::optional<KeyAction> none;

// The times trace the 400 ms threshold: 1399 − 1000 = 399 ms latches, 1400 − 1000 = 400 ms
// finishes, and 900 − 1000 is clamped to zero, which latches.
TEST(Keys, FollowsTheGestureTable) {
  const std::vector<Case> cases = {
      {"tap latches, the next press and release finishes",
       {{Down, 1000, KeyAction::Start, Held},
        {Up, 1399, KeyAction::Latch, Latched},
        {Down, 5000, none, Pressed},
        {Up, 5100, KeyAction::Finish, Idle}}},
      {"exactly 400 ms is a hold", {{Down, 1000, KeyAction::Start, Held}, {Up, 1400, KeyAction::Finish, Idle}}},
      {"a release timed before the press counts as no time",
       {{Down, 1000, KeyAction::Start, Held}, {Up, 900, KeyAction::Latch, Latched}}},
      {"hotkey used as a modifier aborts; its release does nothing",
       {{Down, 0, KeyAction::Start, Held}, {Other, 50, KeyAction::Abort, Idle}, {Up, 900, none, Idle}}},
      {"paste-last would count as other input",
       {{Down, 0, KeyAction::Start, Held}, {TapEvent::PasteLast, 10, KeyAction::Abort, Idle}}},
      {"latched press with a click keeps the take latched",
       {{Down, 0, KeyAction::Start, Held},
        {Up, 100, KeyAction::Latch, Latched},
        {Down, 2000, none, Pressed},
        {Other, 2100, none, Pressed},
        {Up, 2200, none, Latched},
        {Down, 3000, none, Pressed},
        {Up, 3100, KeyAction::Finish, Idle}}},
      {"escape cancels while held", {{Down, 0, KeyAction::Start, Held}, {Esc, 100, KeyAction::Cancel, Idle}}},
      {"escape cancels while latched",
       {{Down, 0, KeyAction::Start, Held}, {Up, 10, KeyAction::Latch, Latched}, {Esc, 20, KeyAction::Cancel, Idle}}},
      {"escape cancels during a latched press",
       {{Down, 0, KeyAction::Start, Held},
        {Up, 10, KeyAction::Latch, Latched},
        {Down, 20, none, Pressed},
        {Esc, 30, KeyAction::Cancel, Idle}}},
      {"nothing but a press leaves idle",
       {{Up, 0, none, Idle}, {Esc, 1, none, Idle}, {Other, 2, none, Idle}, {Down, 3, KeyAction::Start, Held}}},
      {"repeated downs and ups in the middle change nothing",
       {{Down, 0, KeyAction::Start, Held},
        {Down, 5, none, Held},
        {Up, 10, KeyAction::Latch, Latched},
        {Up, 20, none, Latched},
        {Other, 30, none, Latched},
        {Down, 40, none, Pressed},
        {Down, 50, none, Pressed},
        {Up, 60, KeyAction::Finish, Idle}}},
  };
  // Each case gets a fresh Keys, so no state carries over from the case before.
  for (const auto& c : cases) {
    Keys keys;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // All cases share one test, so the case name and step index in the message locate the
      // failing step.
      EXPECT_EQ(keys.feed(s.event, milliseconds(s.at_ms)), s.action) << c.name << ", step " << i;
      // The state is checked after every step too, since several steps return no action but must
      // still move the machine.
      EXPECT_EQ(keys.state(), s.after) << c.name << ", step " << i;
    }
  }
}

TEST(Keys, ResetDropsAGesture) {
  Keys keys;
  // ASSERT stops here if the first press does not start a take, since the remaining checks depend
  // on it.
  ASSERT_EQ(keys.feed(Down, milliseconds(0)), KeyAction::Start);
  // The gesture is dropped while still Held.
  keys.reset();
  // After the reset the machine is Idle, so the release that would have ended a 900 ms hold
  // returns nothing.
  EXPECT_EQ(keys.feed(Up, milliseconds(900)), none);
  // A fresh press starts a new take as it would from the beginning.
  EXPECT_EQ(keys.feed(Down, milliseconds(1000)), KeyAction::Start);
}

TEST(Hotkey, NamesMapToLinuxKeys) {
  const Hotkey fn = Hotkey::from_name("fn");
  EXPECT_EQ(fn.name, "fn");
  // The table's keysyms are compared with raw values, so a change to the table shows up here.
  EXPECT_EQ(fn.keysyms, std::vector<std::uint32_t>{0xffe4});  // Control_R
  EXPECT_FALSE(fn.level3_on_right_alt);
  const Hotkey alt = Hotkey::from_name("right_option");
  EXPECT_EQ(alt.keysyms, std::vector<std::uint32_t>{0xffea});  // Alt_R, never Alt_L
  EXPECT_TRUE(alt.level3_on_right_alt);
  // An unknown name gives the table's first row, hence the name "fn".
  EXPECT_EQ(Hotkey::from_name("caps_lock").name, "fn");
  // Every row carries a label for the settings UI.
  for (const auto& row : dictation::hotkey_keys()) EXPECT_FALSE(row.linux_key.empty());
}

}  // namespace
