#include "platform/testing/fake_logind.hpp"

#include <chrono>
#include <stdexcept>

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

namespace platform::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* login1_name = "org.freedesktop.login1";
constexpr const char* login1_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
// Introspection data for the one Manager interface: Inhibit takes four strings and returns a
// descriptor ('h'), and PrepareForSleep carries one boolean.
constexpr const char* login1_xml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "<signal name='PrepareForSleep'><arg type='b'/></signal>"
    "</interface></node>";

}  // namespace

Bus::Bus() {
  base::SpawnOptions options;
  options.out = base::Stdio::pipe;
  options.err = base::Stdio::null;
  auto child = base::spawn({"dbus-daemon", "--session", "--nofork", "--print-address",
                            "--address=unix:path=" + (dir_ / "bus").string()},
                           options);
  if (!child) throw std::runtime_error(child.error());
  daemon_ = std::move(*child);
  std::string out;
  // Polls the daemon's stdout until a newline arrives, for at most 500 rounds of 10 ms (about five
  // seconds); --print-address writes the bus address followed by a newline.
  for (int i = 0; i < 500 && out.find('\n') == std::string::npos; ++i) {
    daemon_.read_available(daemon_.stdout_fd(), out);
    if (out.find('\n') == std::string::npos) std::this_thread::sleep_for(10ms);
  }
  address_ = out.substr(0, out.find('\n'));
  if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
}

GDBusConnection* connect_bus(const std::string& address) {
  // Authenticates as a client and registers with the bus, so the connection gets a unique name and
  // can own well-known names; the call blocks until that is done.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

namespace {

void serve_interface(GDBusConnection* connection, const BusService::Interface& served) {
  // Only the first interface in the parsed XML is registered, at served.path, with served.self as
  // the user data passed to the vtable's handlers.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(served.xml, nullptr);
  g_dbus_connection_register_object(connection, served.path, node->interfaces[0], served.vtable, served.self, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
}

bool request_name(GDBusConnection* connection, const char* name) {
  // Asks the bus synchronously for the name without queueing, so a second asker is refused at once
  // instead of waiting behind the owner.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  // result stays 0 when the call failed, so a failed call reads as not owning.
  return result == 1;
}

}  // namespace

BusService::BusService(const std::string& address, Interface served, std::function<void()> on_stop)
    : on_stop_(std::move(on_stop)) {
  // The thread captures copies of address and served, which outlive the constructor's parameters;
  // the wait below holds the constructor until run sets ready_, so owns_name and connection are
  // meaningful once construction ends.
  thread_ = std::thread([this, address, served] { run(address, served); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_; });
}

void BusService::stop() {
  // A second stop, or the destructor after an explicit stop, finds the thread already joined and
  // does nothing.
  if (!thread_.joinable()) return;
  g_main_loop_quit(loop_);
  thread_.join();
}

bool BusService::owns_name() const {
  std::lock_guard lock(mutex_);
  return owns_;
}

void BusService::run(const std::string& address, Interface served) {
  GMainContext* context = g_main_context_new();
  // Made the thread default before the connection is created, so the connection and the registered
  // object dispatch method calls into this context and thus onto this thread.
  g_main_context_push_thread_default(context);
  loop_ = g_main_loop_new(context, FALSE);
  connection_ = connect_bus(address);
  serve_interface(connection_, served);
  // The name is asked for only after the object is registered, so a client that sees the name
  // owned finds the interface already served.
  const bool owns = request_name(connection_, served.name);
  {
    std::lock_guard lock(mutex_);
    owns_ = owns;
    ready_ = true;
  }
  changed_.notify_all();
  g_main_loop_run(loop_);
  // on_stop runs on this thread after the loop ends and before the connection closes, so it can
  // drop objects tied to the connection while no method call runs.
  if (on_stop_) on_stop_();
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  // Drains callbacks still pending from closing the connection before the context is released.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void emit_prepare_for_sleep(GDBusConnection* connection, bool sleeping) {
  g_dbus_connection_emit_signal(connection, nullptr, login1_path, manager_interface, "PrepareForSleep",
                                g_variant_new("(b)", sleeping), nullptr);
  // The bus handles a connection's messages in the order sent: once it has
  // answered a call sent after the signal, the signal is queued for every
  // receiver ahead of whatever anyone sends from now on.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

// Passes itself as user data so method_call reaches this object; service_ is constructed last,
// after mutex_ and inhibits_ exist.
FakeLogind::FakeLogind(const std::string& address)
    : service_(address, {login1_name, login1_path, login1_xml, &vtable_, this}) {}

FakeLogind::~FakeLogind() {
  // The service thread is joined first, so no method_call can push a record while the read ends
  // are being closed.
  service_.stop();
  for (auto& i : inhibits_) ::close(i.read_end);
}

bool FakeLogind::owns_name() const { return service_.owns_name(); }

void FakeLogind::emit(bool sleeping) { emit_prepare_for_sleep(service_.connection(), sleeping); }

void FakeLogind::release_name() {
  GVariant* reply = g_dbus_connection_call_sync(service_.connection(), "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", login1_name), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

std::vector<FakeLogind::Inhibit> FakeLogind::inhibits() const {
  std::lock_guard lock(mutex_);
  return inhibits_;
}

std::size_t FakeLogind::inhibit_calls() const {
  std::lock_guard lock(mutex_);
  return inhibits_.size();
}

FakeLogind::Inhibit FakeLogind::inhibit(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return inhibits_.at(i);
}

bool FakeLogind::held(const Inhibit& inhibit) {
  // A zero timeout makes poll a check: while any write end stays open nothing is readable, so no
  // ready descriptor means held; once every write end is closed, poll reports the read end.
  pollfd p{inhibit.read_end, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool FakeLogind::released(const Inhibit& inhibit, std::chrono::milliseconds limit) {
  pollfd p{inhibit.read_end, POLLIN, 0};
  // Returns true as soon as the last write end closes within limit; poll returning 0 means the
  // wait timed out.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

const GDBusInterfaceVTable FakeLogind::vtable_ = {&FakeLogind::method_call, nullptr, nullptr, {}};

void FakeLogind::method_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                             GVariant* parameters, GDBusMethodInvocation* invocation, void* self) {
  auto* fake = static_cast<FakeLogind*>(self);
  const char *what, *who, *why, *mode;
  // The &s forms borrow strings from parameters, so they are copied into record before the call
  // returns.
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  Inhibit record{what, who, why, mode};
  int ends[2];
  // O_CLOEXEC keeps the pipe out of child processes, where an inherited write end would keep the
  // inhibitor looking held.
  if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
  GUnixFDList* list = g_unix_fd_list_new();
  // The fd list holds its own duplicate of the write end, so the local copy is closed at once,
  // leaving the list's copy to travel with the reply.
  const gint index = g_unix_fd_list_append(list, ends[1], nullptr);
  ::close(ends[1]);
  record.read_end = ends[0];
  {
    std::lock_guard lock(fake->mutex_);
    fake->inhibits_.push_back(record);
  }
  // 'h' carries the index into the attached fd list, not the descriptor number itself.
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
  g_object_unref(list);
}

}  // namespace platform::testing
