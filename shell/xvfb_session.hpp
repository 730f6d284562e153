#pragma once
// Test support: a private X display (Xvfb on a free display number, no TCP)
// and a private D-Bus session bus, both ended with the object. The
// environment of this process is pointed at them (DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR) for as long as it lives.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/testing.hpp"

namespace shell::testing {

class XvfbSession {
 public:
  // Throws std::runtime_error naming what is missing when Xvfb or dbus-daemon
  // is not installed or cannot start; a suite ends its tests with
  // QUELLON_MISSING_TEST_ENV and that text.
  XvfbSession();
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  // Starts a program that lives as long as the session (a notification
  // daemon, for instance).
  void start_companion(const std::vector<std::string>& argv);

 private:
  base::testing::TempDir runtime_;
  std::string display_;
  std::string bus_address_;
  base::Child xvfb_;
  base::Child bus_;
  std::vector<base::Child> companions_;
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> env_;
};

// Runs a short tool with the session's environment; its standard output.
std::string run_tool(const std::vector<std::string>& argv);

}  // namespace shell::testing
