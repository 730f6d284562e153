#pragma once
// Tells the application that the machine is about to sleep, so that the UI
// can stop a running recording first. Linux: logind on the system bus. The
// watcher holds a "delay" sleep inhibitor; when logind announces sleep
// (PrepareForSleep(true)) it calls back and lets go of the inhibitor at once,
// so sleep is never held up; after waking (PrepareForSleep(false)) it takes a
// new one. Signals count only from the current owner of the logind name.
//
// The bus is the system bus (the standard DBUS_SYSTEM_BUS_ADDRESS variable
// chooses another one, as for every D-Bus client) unless an address is given.
// Without a bus, or without logind on it, there is no watcher and no error;
// a bus that goes away ends the watcher the same way.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace sleep_watcher {

// Called on the watcher's own thread.
using SleepCallback = std::function<void()>;

struct Options {
  // A D-Bus address to use instead of the system bus.
  std::string bus_address;
};

enum class State { starting, watching, ended };

// A watcher on a thread of its own (with its own bus connection). The
// destructor stops and joins it, at once even while the bus is silent.
class Watcher {
 public:
  explicit Watcher(SleepCallback on_sleep, Options options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  State state() const;
  // Waits until the watcher is watching or has ended (no bus, no logind).
  State wait_settled(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The application's watcher: the first call starts it and keeps its callback
// (later calls change nothing); it runs until the process ends.
void start(SleepCallback on_sleep);

}  // namespace sleep_watcher
