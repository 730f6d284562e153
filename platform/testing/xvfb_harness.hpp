#pragma once
// A private X server for tests: Xvfb on a display number it picks itself,
// listening on no TCP port, stopped by its pid. Includes no Xlib header, so
// its macros do not leak into the test.
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/testing.hpp"

struct _XDisplay;

namespace platform::testing {

class Xvfb {
 public:
  using WindowId = unsigned long;

  // nullptr (with the reason in `why`) when Xvfb cannot be started here.
  static std::unique_ptr<Xvfb> start(int width, int height, std::string& why);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  // The test's own connection.
  _XDisplay* display() const { return display_; }

  // An override-redirect window filled with `rgb` (0xRRGGBB), mapped unless
  // told otherwise; its title set as _NET_WM_NAME (UTF-8) when not empty.
  WindowId window(int x, int y, int width, int height, unsigned long rgb, const std::string& title = "",
                  bool mapped = true);
  // Sets the legacy WM_NAME (Latin-1) of a window.
  void legacy_title(WindowId window, const std::string& latin1);
  // Publishes a window manager's client list on the root window.
  void client_list(const std::vector<WindowId>& windows);
  void pointer(int x, int y);
  // Adds a RandR 1.5 monitor object; monitors added so come first in the list.
  void monitor(const std::string& name, int x, int y, int width, int height);
  struct Position {
    int x = 0;
    int y = 0;
  };
  Position where(WindowId window) const;
  void move(WindowId window, int x, int y);
  bool viewable(WindowId window) const;

 private:
  Xvfb() = default;
  base::Child server_;
  std::string name_;
  _XDisplay* display_ = nullptr;
};

// An Xvfb for a whole test suite, with DISPLAY naming it while it runs. A
// suite keeps one in a static member, starts it in SetUpTestSuite, stops it
// in TearDownTestSuite and ends its tests with QUELLON_MISSING_TEST_ENV
// while `skip` says why there is no display (a suite may set `skip` itself
// for a missing tool).
struct SuiteDisplay {
  std::unique_ptr<Xvfb> server;
  std::unique_ptr<base::testing::ScopedEnv> env;
  std::string skip;

  void start(int width, int height) {
    server = Xvfb::start(width, height, skip);
    if (server) env = std::make_unique<base::testing::ScopedEnv>("DISPLAY", server->name());
  }
  void stop() {
    env.reset();
    server.reset();
  }
  Xvfb* x() const { return server.get(); }
};

}  // namespace platform::testing
