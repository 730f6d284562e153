#pragma once
// The application in front: the active window as the window manager names it
// (_NET_ACTIVE_WINDOW), else the top-level window that holds the input focus;
// its process (_NET_WM_PID), its title and its WM_CLASS.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::x11 {

struct FrontWindow {
  std::string name;                 // _NET_WM_NAME, else WM_NAME; empty without one
  std::optional<std::int32_t> pid;  // absent without a front window or _NET_WM_PID
  std::string instance;             // WM_CLASS, first part
  std::string class_name;           // WM_CLASS, second part
};

class FrontApp {
 public:
  virtual ~FrontApp() = default;
  // An empty record (no name, no pid) when nothing is in front.
  virtual FrontWindow frontmost() = 0;
};

std::unique_ptr<FrontApp> x11_front_app();

// The role of the focused element in the front application. The desktop
// offers no general way to ask, so by default there is none (and the text is
// pasted); a table double stands in for tests.
class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  virtual std::optional<std::string> focused_role(std::optional<std::int32_t> pid) = 0;
};

std::unique_ptr<FocusProbe> no_focus_probe();

}  // namespace platform::x11
