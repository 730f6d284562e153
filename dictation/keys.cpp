/*
 * Maps the stored hotkey names to X keysyms through one static table, and runs the gesture machine
 * that turns each tap event and its time into at most one engine action. `feed` switches on the
 * current state: a press from Idle starts a take and notes its time, and the release compares the
 * held time to `hold` to choose push-to-talk or latching. In the latched states a second press and
 * release with no other input in between finishes the take. Escape cancels from every non-idle
 * state, and any other input during the first press aborts.
 */
#include "dictation/keys.hpp"

#include <X11/keysym.h>

namespace dictation {

const std::vector<HotkeyKeys>& hotkey_keys() {
  // A function-local static, built once on the first call, so the returned reference stays valid;
  // the row order matters because `from_name` falls back to the front row.
  static const std::vector<HotkeyKeys> table = {
      {"fn", "Control_R", {XK_Control_R}, false},
      {"right_option", "Alt_R", {XK_Alt_R}, true},
  };
  return table;
}

Hotkey Hotkey::from_name(std::string_view name) {
  // Any other name gives the first row, as a stored value that is not one of
  // ours would.
  const auto& table = hotkey_keys();
  // Starting from the front row means an unknown or empty name still yields a usable hotkey; the
  // loop keeps the last row whose name matches.
  const HotkeyKeys* row = &table.front();
  for (const auto& r : table)
    if (r.name == name) row = &r;
  Hotkey h;
  h.name = std::string(row->name);
  h.keysyms = row->keysyms;
  h.level3_on_right_alt = row->level3_on_right_alt;
  return h;
}

std::optional<KeyAction> Keys::feed(TapEvent event, Time at) {
  switch (state_) {
    case State::Idle:
      if (event == TapEvent::HotkeyDown) {
        state_ = State::Held;
        since_ = at;
        return KeyAction::Start;
      }
      return std::nullopt;
    case State::Held:
      switch (event) {
        case TapEvent::HotkeyDown:
          return std::nullopt;
        case TapEvent::HotkeyUp: {
          // A release stamped before its press counts as zero time instead of a negative duration:
          // a press at 1000 ms and a release at 900 ms give 0, which latches.
          const Time elapsed = at > since_ ? at - since_ : Time{0};
          // The comparison is strict, so a 399 ms press latches and a press of exactly 400 ms
          // finishes as push-to-talk.
          if (elapsed < hold) {
            state_ = State::Latched;
            return KeyAction::Latch;
          }
          state_ = State::Idle;
          return KeyAction::Finish;
        }
        case TapEvent::Escape:
          state_ = State::Idle;
          return KeyAction::Cancel;
        // Reached by OtherInput and PasteLast.
        default:
          // The hotkey was used as a modifier.
          state_ = State::Idle;
          return KeyAction::Abort;
      }
    case State::Latched:
      if (event == TapEvent::HotkeyDown) {
        state_ = State::LatchedPressed;
        // Cleared at each new press, so only input during this press decides whether its release
        // finishes.
        other_input_ = false;
        return std::nullopt;
      }
      if (event == TapEvent::Escape) {
        state_ = State::Idle;
        return KeyAction::Cancel;
      }
      return std::nullopt;
    case State::LatchedPressed:
      switch (event) {
        case TapEvent::HotkeyDown:
          return std::nullopt;
        case TapEvent::HotkeyUp:
          if (!other_input_) {
            state_ = State::Idle;
            return KeyAction::Finish;
          }
          // A press that had a click or another key returns to Latched, and the take goes on.
          state_ = State::Latched;
          return std::nullopt;
        case TapEvent::Escape:
          state_ = State::Idle;
          return KeyAction::Cancel;
        default:
          other_input_ = true;
          return std::nullopt;
      }
  }
  // Each case above returns, so this is reached only if `state_` holds none of the four
  // enumerators.
  return std::nullopt;
}

}  // namespace dictation
