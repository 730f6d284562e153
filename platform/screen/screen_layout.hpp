#pragma once
// Where the monitors are and where the mouse pointer is, in physical pixels
// of the X screen (the root window's coordinates).
#include <optional>
#include <vector>

namespace platform::screen {

struct Point {
  int x = 0;
  int y = 0;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
};

struct ScreenLayout {
  std::optional<Point> pointer;  // absent when it cannot be read
  std::vector<Rect> monitors;    // empty when they cannot be read
};

// Reads the display named by DISPLAY: the monitors from RandR (1.5 monitor
// objects), else from Xinerama; the pointer from the root window.
ScreenLayout read_screen_layout();

// The 1-based place in `layout.monitors` of the first monitor holding the
// pointer; nothing without a pointer or a monitor holding it.
std::optional<int> monitor_under_pointer(const ScreenLayout& layout);

}  // namespace platform::screen
