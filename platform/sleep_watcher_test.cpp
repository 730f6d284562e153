#include "platform/sleep_watcher.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/testing.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;

constexpr const char* login1_name = "org.freedesktop.login1";
constexpr const char* login1_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A private message bus for one test.
class Bus {
 public:
  Bus() {
    base::SpawnOptions options;
    options.out = base::Stdio::pipe;
    options.err = base::Stdio::null;
    auto child = base::spawn({"dbus-daemon", "--session", "--nofork", "--print-address",
                              "--address=unix:path=" + (dir_ / "bus").string()},
                             options);
    if (!child) throw std::runtime_error(child.error());
    daemon_ = std::move(*child);
    std::string out;
    eventually([&] {
      daemon_.read_available(daemon_.stdout_fd(), out);
      return out.find('\n') != std::string::npos;
    });
    address_ = out.substr(0, out.find('\n'));
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  base::Child daemon_;  // killed with the object
  std::string address_;
};

GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

void emit_prepare_for_sleep(GDBusConnection* connection, bool sleeping) {
  g_dbus_connection_emit_signal(connection, nullptr, login1_path, manager_interface, "PrepareForSleep",
                                g_variant_new("(b)", sleeping), nullptr);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

// A stand-in logind: owns the name, answers Inhibit with one end of a pipe
// (so the test sees when the watcher lets go of it) and sends PrepareForSleep.
class FakeLogind {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
    int read_end = -1;
  };

  explicit FakeLogind(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }
  ~FakeLogind() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (auto& i : inhibits_) ::close(i.read_end);
  }

  bool owns_name() const { return owns_; }
  void emit(bool sleeping) { emit_prepare_for_sleep(connection_, sleeping); }
  void release_name() {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", login1_name), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  std::size_t inhibit_calls() const {
    std::lock_guard lock(mutex_);
    return inhibits_.size();
  }
  Inhibit inhibit(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return inhibits_.at(i);
  }
  // Whether the watcher still holds the i-th inhibitor.
  bool held(std::size_t i) const {
    pollfd p{inhibit(i).read_end, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    connection_ = connect(address);
    static const char* xml =
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
        "<signal name='PrepareForSleep'><arg type='b'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::method_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, login1_path, node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", login1_name, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    {
      std::lock_guard lock(mutex_);
      owns_ = result == 1;
      ready_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void method_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fake = static_cast<FakeLogind*>(self);
    Inhibit record;
    const char *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    record = {what, who, why, mode};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    GUnixFDList* list = g_unix_fd_list_new();
    const gint index = g_unix_fd_list_append(list, ends[1], nullptr);
    ::close(ends[1]);
    record.read_end = ends[0];
    {
      std::lock_guard lock(fake->mutex_);
      fake->inhibits_.push_back(record);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owns_ = false;
  std::vector<Inhibit> inhibits_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

TEST(SleepWatcher, SleepIsAnnouncedOnceAndTheInhibitorFollowsIt) {
  Bus bus;
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.owns_name());
  std::atomic<int> sleeps{0};
  sleep_watcher::Watcher watcher([&] { ++sleeps; }, {bus.address()});
  ASSERT_EQ(watcher.wait_settled(5s), sleep_watcher::State::watching);
  ASSERT_TRUE(eventually([&] { return logind.inhibit_calls() == 1; }));
  const auto first = logind.inhibit(0);
  EXPECT_EQ(first.what, "sleep");
  EXPECT_EQ(first.mode, "delay");
  EXPECT_FALSE(first.who.empty());
  EXPECT_TRUE(logind.held(0));

  // Sleep: one callback, and the inhibitor is let go at once.
  logind.emit(true);
  EXPECT_TRUE(eventually([&] { return sleeps == 1; }));
  EXPECT_TRUE(eventually([&] { return !logind.held(0); }));

  // Waking: no callback, a new inhibitor.
  logind.emit(false);
  ASSERT_TRUE(eventually([&] { return logind.inhibit_calls() == 2; }));
  EXPECT_TRUE(logind.held(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(logind.inhibit_calls(), 2u);

  logind.emit(true);
  EXPECT_TRUE(eventually([&] { return sleeps == 2; }));
}

TEST(SleepWatcher, OnlyTheCurrentLogindIsHeard) {
  Bus bus;
  auto logind = std::make_unique<FakeLogind>(bus.address());
  std::atomic<int> sleeps{0};
  sleep_watcher::Watcher watcher([&] { ++sleeps; }, {bus.address()});
  ASSERT_EQ(watcher.wait_settled(5s), sleep_watcher::State::watching);
  ASSERT_TRUE(eventually([&] { return logind->inhibit_calls() == 1; }));

  // Someone else on the bus sends the same signal.
  GDBusConnection* stranger = connect(bus.address());
  ASSERT_NE(stranger, nullptr);
  emit_prepare_for_sleep(stranger, true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(logind->held(0));

  // logind restarts under a new unique name: the old one is a stranger now.
  logind->release_name();
  EXPECT_TRUE(eventually([&] { return !logind->held(0); }));
  FakeLogind restarted(bus.address());
  ASSERT_TRUE(restarted.owns_name());
  ASSERT_TRUE(eventually([&] { return restarted.inhibit_calls() == 1; }));
  logind->emit(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sleeps, 0);
  restarted.emit(true);
  EXPECT_TRUE(eventually([&] { return sleeps == 1; }));
  EXPECT_TRUE(eventually([&] { return !restarted.held(0); }));
  g_object_unref(stranger);
}

TEST(SleepWatcher, NoBusOrNoLogindMeansNoWatcher) {
  TempDir dir;
  Bus bus;  // a bus without logind
  for (const std::string& address : {"unix:path=" + (dir / "no-bus").string(), bus.address()}) {
    std::atomic<int> sleeps{0};
    sleep_watcher::Watcher watcher([&] { ++sleeps; }, {address});
    EXPECT_EQ(watcher.wait_settled(5s), sleep_watcher::State::ended) << address;
    EXPECT_EQ(sleeps, 0);
  }
}

// The application's watcher takes the system bus, which the standard
// variable points at the private one here.
TEST(SleepWatcher, ApplicationWatcherUsesTheSystemBusAddress) {
  Bus bus;
  FakeLogind logind(bus.address());
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  static std::atomic<int> sleeps{0};  // the watcher outlives the test
  sleep_watcher::start([] { ++sleeps; });
  sleep_watcher::start([] { sleeps += 100; });  // the first callback stays
  ASSERT_TRUE(eventually([&] { return logind.inhibit_calls() == 1; }));
  logind.emit(true);
  EXPECT_TRUE(eventually([&] { return sleeps == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sleeps, 1);
}

}  // namespace
