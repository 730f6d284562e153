/*
 * Wraps one Xvfb server for tests: start finds the binary, launches it with a 24-bit screen of the
 * given size and opens the test's own Xlib connection, and the destructor closes that connection
 * and stops the server. Every other method sends one or two requests on that connection. The ones
 * that change server state end with XSync, so the change has reached the server before the test
 * looks at it or another client does.
 */
#include "platform/testing/xvfb_harness.hpp"

#include <csignal>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform::testing {

using namespace std::chrono_literals;

// Each failure fills `why` and returns nullptr; a caller checks the pointer, not the string.
std::unique_ptr<Xvfb> Xvfb::start(int width, int height, std::string& why) {
  if (!base::find_in_path("Xvfb")) {
    why = "Xvfb is not installed";
    return nullptr;
  }
  auto server = base::testing::start_xvfb(
      {"-br", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"}, SIGKILL,
      base::testing::program_start_limit);
  if (!server) {
    why = "Xvfb did not start";
    return nullptr;
  }
  // From here on `x` owns the server process, so the early return below still stops it through the
  // destructor.
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->server_ = std::move(server->server);
  x->name_ = server->display;
  x->display_ = XOpenDisplay(x->name_.c_str());
  if (!x->display_) {
    why = "cannot open the Xvfb display " + x->name_;
    return nullptr;
  }
  return x;
}

// The connection is closed before the server is told to quit. SIGTERM gets five seconds, then
// SIGKILL.
Xvfb::~Xvfb() {
  if (display_) XCloseDisplay(display_);
  server_.kill(SIGTERM);
  if (!server_.wait_for(5s)) server_.kill(SIGKILL);
}

Xvfb::WindowId Xvfb::window(int x, int y, int width, int height, unsigned long rgb, const std::string& title,
                            bool mapped) {
  // Override-redirect keeps any window manager from moving or reparenting the window, so where()
  // reports exactly what the test asked for.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;
  Window w = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &a);
  if (!title.empty()) {
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  }
  if (mapped) XMapWindow(display_, w);
  XSync(display_, False);
  return w;
}

void Xvfb::legacy_title(WindowId window, const std::string& latin1) {
  XChangeProperty(display_, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
  XSync(display_, False);
}

void Xvfb::client_list(const std::vector<WindowId>& windows) {
  std::vector<Window> ids(windows.begin(), windows.end());
  XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(ids.data()),
                  static_cast<int>(ids.size()));
  XSync(display_, False);
}

void Xvfb::pointer(int x, int y) {
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

void Xvfb::monitor(const std::string& name, int x, int y, int width, int height) {
  // The physical size is a quarter of the pixel size in millimetres: a 1920x1080 monitor is given
  // 480x270 mm.
  XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
  m->name = XInternAtom(display_, name.c_str(), False);
  m->x = x;
  m->y = y;
  m->width = width;
  m->height = height;
  m->mwidth = width / 4;
  m->mheight = height / 4;
  XRRSetMonitor(display_, DefaultRootWindow(display_), m);
  XFree(m);
  XSync(display_, False);
}

// Coordinates are relative to the parent, which is the root for windows made by window(). On
// failure the zeroed attributes give {0, 0}.
Xvfb::Position Xvfb::where(WindowId window) const {
  XWindowAttributes a{};
  XGetWindowAttributes(display_, window, &a);
  return {a.x, a.y};
}

void Xvfb::move(WindowId window, int x, int y) {
  XMoveWindow(display_, window, x, y);
  XSync(display_, False);
}

// IsViewable needs the window and all its ancestors to be mapped, not just the window itself. A
// failed query counts as not viewable.
bool Xvfb::viewable(WindowId window) const {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display_, window, &a)) return false;
  return a.map_state == IsViewable;
}

}  // namespace platform::testing
