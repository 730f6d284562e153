#pragma once
// The synthetic paste: the key code that types "v" in the current keyboard
// map, and Control+V (Control+Shift+V for terminals) sent through XTest.
#include <cstdint>
#include <memory>
#include <string>

namespace platform::x11 {

// The X key code for "v" when none can be found: its place on the common
// PC keyboard.
inline constexpr std::uint16_t default_v_key = 55;

class KeyboardPaste {
 public:
  virtual ~KeyboardPaste() = default;
  // The first key code (8 to 255, in order) whose unshifted symbol in the
  // current map is "v"; `default_v_key` when none is, or with no display.
  virtual std::uint16_t keycode_for_v() = 0;
  // Releases the modifiers the user holds, sends Control(+Shift)+V with the
  // given V key code, and presses the released modifiers again. Every event
  // sent is announced first (`expect_own_keys`). True when the keys were
  // sent; false when they could not be (no display, no XTest, no Control
  // key). Whether the front window then took the paste is not known.
  virtual bool post_paste(std::uint16_t v_key, bool terminal) = 0;
};

// XTest on the display named by DISPLAY; one short connection per call.
std::unique_ptr<KeyboardPaste> xtest_keyboard_paste();

// Terminals paste with Control+Shift+V; recognised by either part of their
// WM_CLASS (instance or class name), without regard to case.
bool is_terminal_class(const std::string& instance, const std::string& class_name);

}  // namespace platform::x11
