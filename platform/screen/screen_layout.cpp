/*
 * Reads where the monitors and the mouse pointer are on the X display, through Xlib, Xrandr and
 * Xinerama as the x11 library loaders provide them. read_screen_layout opens the display, asks
 * RandR for monitors, falls back to Xinerama when RandR yields none, then reads the pointer and
 * closes the display. monitor_under_pointer works on the returned values alone, so it needs no
 * display.
 */
#include "platform/screen/screen_layout.hpp"

#include "base/log.hpp"
#include "platform/x11/x11_library.hpp"

namespace platform::screen {

namespace {

using platform::x11::X11Api;

std::vector<Rect> randr_monitors(Display* d, Window root) {
  std::vector<Rect> out;
  auto library = platform::x11::xrandr_library();
  if (!library) {
    base::log::debug("screen layout: " + library.error());
    return out;
  }
  const platform::x11::XrandrApi& xrandr = **library;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!xrandr.XRRQueryExtension(d, &event_base, &error_base) || !xrandr.XRRQueryVersion(d, &major, &minor)) return out;
  // Monitor objects (XRRGetMonitors) need RandR 1.5; a server offering 1.4 gives an empty list
  // here, and the caller then asks Xinerama.
  if (major < 1 || (major == 1 && minor < 5)) return out;
  int n = 0;
  // True asks only for active monitors.
  XRRMonitorInfo* list = xrandr.XRRGetMonitors(d, root, True, &n);
  if (!list) return out;
  for (int i = 0; i < n; ++i) out.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
  xrandr.XRRFreeMonitors(list);
  return out;
}

std::vector<Rect> xinerama_monitors(const X11Api& x11, Display* d) {
  std::vector<Rect> out;
  auto library = platform::x11::xinerama_library();
  if (!library) {
    base::log::debug("screen layout: " + library.error());
    return out;
  }
  const platform::x11::XineramaApi& xinerama = **library;
  int event_base = 0, error_base = 0;
  if (!xinerama.XineramaQueryExtension(d, &event_base, &error_base) || !xinerama.XineramaIsActive(d)) return out;
  int n = 0;
  XineramaScreenInfo* list = xinerama.XineramaQueryScreens(d, &n);
  if (!list) return out;
  for (int i = 0; i < n; ++i) out.push_back({list[i].x_org, list[i].y_org, list[i].width, list[i].height});
  // Xinerama's list is released with Xlib's XFree, unlike RandR's, which has its own free.
  x11.XFree(list);
  return out;
}

std::optional<Point> pointer(const X11Api& x11, Display* d, Window root) {
  Window root_return = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False when the pointer is on another screen of the display; x and y are root-window
  // coordinates.
  if (!x11.XQueryPointer(d, root, &root_return, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
  return Point{x, y};
}

}  // namespace

ScreenLayout read_screen_layout() {
  ScreenLayout layout;
  // Without Xlib the layout is unknown, like without a display: the still
  // is then taken as when the display answers no monitor.
  auto library = platform::x11::x11_library();
  if (!library) {
    base::log::warn("screen layout: " + library.error());
    return layout;
  }
  const X11Api& x11 = **library;
  Display* d = x11.XOpenDisplay(nullptr);
  if (!d) return layout;
  const Window root = DefaultRootWindow(d);
  layout.monitors = randr_monitors(d, root);
  // Xinerama is asked only when RandR gave no monitors at all.
  if (layout.monitors.empty()) layout.monitors = xinerama_monitors(x11, d);
  layout.pointer = pointer(x11, d, root);
  x11.XCloseDisplay(d);
  return layout;
}

std::optional<int> monitor_under_pointer(const ScreenLayout& layout) {
  if (!layout.pointer) return std::nullopt;
  for (std::size_t i = 0; i < layout.monitors.size(); ++i)
    if (layout.monitors[i].contains(*layout.pointer)) return static_cast<int>(i + 1);
  return std::nullopt;
}

}  // namespace platform::screen
