/*
 * Sets up a private X display and D-Bus session bus for tests that need a real screen, and points
 * this process's environment at them for as long as the session lives. The constructor starts
 * Xvfb, writes a bus configuration into the runtime directory, starts dbus-daemon from it and
 * reads the bus address from its first output line; the environment is set only after both are
 * running. The destructor stops companion programs first, then the bus, then Xvfb.
 */
#include "shell/xvfb_session.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace shell::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

XvfbSession::XvfbSession() {
  ::chmod(runtime_.path().c_str(), 0700);
  if (!base::find_in_path("Xvfb")) throw std::runtime_error("Xvfb is not installed");
  if (!base::find_in_path("dbus-daemon")) throw std::runtime_error("dbus-daemon is not installed");
  auto x = base::testing::start_xvfb({"-screen", "0", "1280x1024x24"}, SIGTERM, base::testing::program_start_limit);
  if (x) {
    display_ = x->display;
    xvfb_ = std::move(x->server);
  }
  if (display_.empty()) throw std::runtime_error("Xvfb did not start");

  // A bus that starts no services on demand (the accessibility bus would
  // outlive the session): the tests start what they need themselves.
  const fs::path config = runtime_.path() / "bus.conf";
  base::testing::write(config,
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=" +
                           runtime_.path().string() +
                           "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                           "<allow own=\"*\"/></policy>"
                           "</busconfig>\n");
  base::SpawnOptions o;
  o.out = base::Stdio::pipe;
  o.err = base::Stdio::null;
  o.parent_death_signal = SIGTERM;
  auto bus = base::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, o);
  if (!bus) throw std::runtime_error(bus.error());
  std::string text;
  // Polls at most 200 times, 25 ms apart (about five seconds), until a full line has arrived;
  // --print-address=1 writes the address to the piped stdout.
  for (int w = 0; w < 200 && text.find('\n') == std::string::npos; ++w) {
    bus->read_available(bus->stdout_fd(), text);
    if (text.find('\n') == std::string::npos) std::this_thread::sleep_for(25ms);
  }
  if (text.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
  // Only the first line is the address; anything after it is dropped.
  bus_address_ = text.substr(0, text.find('\n'));
  bus_ = std::move(*bus);

  env_.push_back(std::make_unique<base::testing::ScopedEnv>("DISPLAY", display_));
  env_.push_back(std::make_unique<base::testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_address_));
  env_.push_back(std::make_unique<base::testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_.path().string()));
  // GDK_BACKEND set to x11 and no value for WAYLAND_DISPLAY keep GTK programs on the Xvfb display.
  env_.push_back(std::make_unique<base::testing::ScopedEnv>("GDK_BACKEND", "x11"));
  // No accessibility bus: it would outlive the session.
  env_.push_back(std::make_unique<base::testing::ScopedEnv>("NO_AT_BRIDGE", "1"));
  env_.push_back(std::make_unique<base::testing::ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
}

XvfbSession::~XvfbSession() {
  // Every companion is signalled before any is waited on, so they stop together; they go before
  // the bus and the display they may use.
  for (auto& c : companions_) c.kill(SIGTERM);
  for (auto& c : companions_) (void)c.wait_for(2s);
  bus_.kill(SIGTERM);
  (void)bus_.wait_for(2s);
  xvfb_.kill(SIGTERM);
  (void)xvfb_.wait_for(2s);
}

// Output is discarded, and the parent-death signal stops the companion if the test process dies
// first.
void XvfbSession::start_companion(const std::vector<std::string>& argv) {
  base::SpawnOptions o;
  o.out = base::Stdio::null;
  o.err = base::Stdio::null;
  o.parent_death_signal = SIGTERM;
  auto child = base::spawn(argv, o);
  if (!child) throw std::runtime_error(child.error());
  companions_.push_back(std::move(*child));
}

// Gives up after 10 s; a failed run returns empty text, which cannot be told apart from a run that
// printed nothing.
std::string run_tool(const std::vector<std::string>& argv) {
  auto out = base::run(argv, 10s);
  if (!out) return "";
  return out->out;
}

}  // namespace shell::testing
