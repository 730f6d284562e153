#include "processing/upload_support.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "processing/transcribe_test_support.hpp"

namespace processing::upload_support {
namespace {

using namespace std::chrono_literals;
using testing::FakeInhibitors;
using testing::ProgressEvents;

TEST(UploadProgress, NothingBeforeInitThenEveryCallToTheFirstEmitter) {
  reset_for_testing();
  emit_progress("m1", 0, 1);  // no emitter yet: dropped without error

  ProgressEvents events;
  std::vector<std::string> second;
  init([&](const std::string& event, const base::json::Ordered&) { second.push_back(event); });
  emit_progress("m1", 2, 5);
  emit_progress(std::nullopt, 5, 5);
  emit_progress(std::nullopt, 5, 5);  // no merging of equal events

  EXPECT_TRUE(second.empty());
  ASSERT_EQ(events.names(), (std::vector<std::string>{"upload-progress", "upload-progress", "upload-progress"}));
  EXPECT_EQ(base::json::dump_compact(events.payloads()[0]), R"({"meetingId":"m1","sent":2,"total":5})");
  EXPECT_EQ(base::json::dump_compact(events.payloads()[1]), R"({"meetingId":null,"sent":5,"total":5})");
}

TEST(UploadProgress, AnEmitterThatThrowsIsIgnored) {
  reset_for_testing();
  init([](const std::string&, const base::json::Ordered&) { throw std::runtime_error("window gone"); });
  EXPECT_NO_THROW(emit_progress("m", 0, 1));
  reset_for_testing();
}

TEST(SleepGuard, ReleasesWhatItTookAndNothingWhenRefused) {
  FakeInhibitors fake;
  ScopedInhibitors scoped(fake);
  {
    auto guard = SleepGuard::acquire();
    auto moved = std::move(guard);
    EXPECT_NE(moved.id(), 0u);
  }
  EXPECT_EQ(fake.acquired, 1);
  EXPECT_EQ(fake.released, 1);

  fake.refuse = true;
  { auto guard = SleepGuard::acquire(); }
  EXPECT_EQ(fake.acquired, 2);
  EXPECT_EQ(fake.released, 1);  // identifier 0: nothing to release
}

// ---- logind over a private bus -------------------------------------------------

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
    for (int i = 0; i < 500 && out.find('\n') == std::string::npos; ++i) {
      daemon_.read_available(daemon_.stdout_fd(), out);
      std::this_thread::sleep_for(10ms);
    }
    address_ = out.substr(0, out.find('\n'));
  }
  const std::string& address() const { return address_; }

 private:
  base::testing::TempDir dir_;
  base::Child daemon_;
  std::string address_;
};

// Owns logind's name and answers Inhibit with the write end of a pipe, so the
// test sees when the holder closes its descriptor.
class FakeLogind {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
    int read_end = -1;
  };

  explicit FakeLogind(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  ~FakeLogind() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (auto& i : inhibits_) ::close(i.read_end);
  }
  std::vector<Inhibit> inhibits() const {
    std::lock_guard lock(mutex_);
    return inhibits_;
  }
  static bool held(const Inhibit& i) {
    pollfd p{i.read_end, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::method_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_main_loop_unref(loop_);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void method_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self) {
    auto* fake = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    Inhibit record{what, who, why, mode};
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
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<Inhibit> inhibits_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

TEST(LogindInhibitors, HoldsAnIdleSleepBlockUntilReleased) {
  Bus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeLogind logind(bus.address());
  LogindInhibitors inhibitors(bus.address());

  const auto first = inhibitors.acquire();
  const auto second = inhibitors.acquire();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  auto calls = logind.inhibits();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "idle:sleep");
  EXPECT_EQ(calls[0].mode, "block");
  EXPECT_EQ(calls[0].why, "Quellon uploading audio");
  EXPECT_TRUE(FakeLogind::held(calls[0]));

  inhibitors.release(first);
  EXPECT_FALSE(FakeLogind::held(calls[0]));
  EXPECT_TRUE(FakeLogind::held(calls[1]));  // two uploads, two separate locks
  inhibitors.release(first);                // a second release changes nothing
  inhibitors.release(second);
  EXPECT_FALSE(FakeLogind::held(calls[1]));
}

TEST(LogindInhibitors, NoLogindOrNoBusMeansNoLockAndNoError) {
  Bus bus;
  LogindInhibitors without_logind(bus.address());
  EXPECT_EQ(without_logind.acquire(), 0u);
  LogindInhibitors without_bus("unix:path=/nonexistent/quellon-test-bus");
  EXPECT_EQ(without_bus.acquire(), 0u);
  without_bus.release(0);
}

}  // namespace
}  // namespace processing::upload_support
