#pragma once
// A private message bus and a stand-in logind on it, for tests of what talks
// to logind: the fake owns logind's name, answers Inhibit with one end of a
// pipe (so a test sees when the holder lets go of it) and sends
// PrepareForSleep when asked.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/testing.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusInterfaceVTable GDBusInterfaceVTable;
typedef struct _GVariant GVariant;

namespace platform::testing {

// A dbus-daemon of its own, killed with the object.
class Bus {
 public:
  Bus();
  const std::string& address() const { return address_; }

 private:
  base::testing::TempDir dir_;
  base::Child daemon_;
  std::string address_;
};

// A client connection to the bus at `address` (the caller unrefs it).
GDBusConnection* connect_bus(const std::string& address);
// Sends logind's PrepareForSleep(sleeping) from `connection`; on return the
// bus has queued it for its receivers, ahead of anything sent after.
void emit_prepare_for_sleep(GDBusConnection* connection, bool sleeping);

// A stand-in's own thread on the bus at `address`, with a main context, a
// loop and a connection of its own: it serves one interface and asks for one
// name, not queueing behind an owner. The constructor returns once the name
// is asked for. `stop` (also the destructor) ends the loop, runs `on_stop`
// on that thread, then closes the connection and lets the context finish
// what is still pending.
class BusService {
 public:
  struct Interface {
    const char* name;
    const char* path;
    // Describes the one interface served at `path` through `vtable`, with
    // `self` as its user data.
    const char* xml;
    const GDBusInterfaceVTable* vtable;
    void* self;
  };

  BusService(const std::string& address, Interface served, std::function<void()> on_stop = {});
  ~BusService() { stop(); }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  void stop();
  // Whether the connection owns the name it asked for.
  bool owns_name() const;
  GDBusConnection* connection() const { return connection_; }

 private:
  void run(const std::string& address, Interface served);

  std::function<void()> on_stop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owns_ = false;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

class FakeLogind {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
    int read_end = -1;
  };

  explicit FakeLogind(const std::string& address);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool owns_name() const;
  void emit(bool sleeping);
  void release_name();

  std::vector<Inhibit> inhibits() const;
  std::size_t inhibit_calls() const;
  Inhibit inhibit(std::size_t i) const;
  // Whether the holder still keeps the inhibitor's descriptor.
  static bool held(const Inhibit& inhibit);
  bool held(std::size_t i) const { return held(inhibit(i)); }
  // Waits up to `limit` for the holder to let go. The bus and this stand-in
  // close their own copies of the descriptor a moment after passing it on,
  // so a release is not visible at the very instant it happens.
  static bool released(const Inhibit& inhibit, std::chrono::milliseconds limit);

 private:
  static void method_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                          GDBusMethodInvocation*, void* self);
  static const GDBusInterfaceVTable vtable_;

  mutable std::mutex mutex_;
  std::vector<Inhibit> inhibits_;
  // Last: its thread calls in only while everything above exists.
  BusService service_;
};

}  // namespace platform::testing
