#pragma once
// What a back end may offer beyond the Shell interface for the small
// borderless windows: the primary monitor's place and size, and the window
// flags the common options lack (transparency, shadow, all workspaces).
// A back end that has them also derives from WindowExtras; callers find it
// with window_extras() and do without when it is absent (the headless back
// end has no screen, so windows then go where the back end puts them).
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace shell {

// A monitor in physical pixels and the factor from logical points to them.
struct Monitor {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  double scale_factor = 1.0;
};

struct WindowStyle {
  bool transparent = false;     // RGBA visual and a transparent web view
  // On a screen without compositing a transparent window is drawn on black.
  // There the window is drawn opaque in `backdrop` (0xRRGGBB, the colour of
  // what the page draws) and cut by `margin` points on every side, the
  // transparent margin the page leaves around what it draws.
  unsigned margin = 0;
  std::uint32_t backdrop = 0x000000;
  bool shadow = true;
  bool all_workspaces = false;  // sticky on every workspace
  bool click_through = false;   // the pointer reaches the windows below (empty input shape)
  bool takes_focus = true;      // false: never given the keyboard
};

class WindowExtras {
 public:
  virtual ~WindowExtras() = default;
  // Nullopt when the primary monitor is unknown or cannot be read.
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // Applied to a window created hidden, before it is first shown.
  virtual base::Status<> set_window_style(const std::string& label, const WindowStyle& style) = 0;
  // Whether a compositing manager runs: without one a transparent window is
  // drawn opaque, so a window whose page draws a card that changes size and
  // comes and goes has to be sized to the card and hidden with it.
  virtual bool composited() const { return true; }
};

inline WindowExtras* window_extras(Shell& shell) { return dynamic_cast<WindowExtras*>(&shell); }

}  // namespace shell
