#include "platform/screen/screen_layout.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

namespace platform::screen {

namespace {

std::vector<Rect> randr_monitors(Display* d, Window root) {
  std::vector<Rect> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor)) return out;
  if (major < 1 || (major == 1 && minor < 5)) return out;
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &n);
  if (!list) return out;
  for (int i = 0; i < n; ++i) out.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
  XRRFreeMonitors(list);
  return out;
}

std::vector<Rect> xinerama_monitors(Display* d) {
  std::vector<Rect> out;
  int event_base = 0, error_base = 0;
  if (!XineramaQueryExtension(d, &event_base, &error_base) || !XineramaIsActive(d)) return out;
  int n = 0;
  XineramaScreenInfo* list = XineramaQueryScreens(d, &n);
  if (!list) return out;
  for (int i = 0; i < n; ++i) out.push_back({list[i].x_org, list[i].y_org, list[i].width, list[i].height});
  XFree(list);
  return out;
}

std::optional<Point> pointer(Display* d, Window root) {
  Window root_return = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, root, &root_return, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
  return Point{x, y};
}

}  // namespace

ScreenLayout read_screen_layout() {
  ScreenLayout layout;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return layout;
  const Window root = DefaultRootWindow(d);
  layout.monitors = randr_monitors(d, root);
  if (layout.monitors.empty()) layout.monitors = xinerama_monitors(d);
  layout.pointer = pointer(d, root);
  XCloseDisplay(d);
  return layout;
}

std::optional<int> monitor_under_pointer(const ScreenLayout& layout) {
  if (!layout.pointer) return std::nullopt;
  for (std::size_t i = 0; i < layout.monitors.size(); ++i)
    if (layout.monitors[i].contains(*layout.pointer)) return static_cast<int>(i + 1);
  return std::nullopt;
}

}  // namespace platform::screen
