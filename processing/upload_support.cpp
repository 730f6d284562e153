#include "processing/upload_support.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "base/log.hpp"

namespace processing::upload_support {

namespace {

constexpr const char* login1_name = "org.freedesktop.login1";
constexpr const char* login1_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
constexpr int call_timeout_ms = 5000;

}  // namespace

struct LogindInhibitors::Impl {
  std::string bus_address;
  std::mutex mutex;
  std::map<std::uint32_t, int> held;  // id -> inhibitor descriptor
  std::uint32_t next_id = 1;

  GDBusConnection* connect() {
    GError* error = nullptr;
    gchar* address = bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                                         : g_strdup(bus_address.c_str());
    GDBusConnection* connection = nullptr;
    if (address) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (error) {
      base::log::debug(std::string("[upload] no bus for the sleep guard: ") + error->message);
      g_error_free(error);
    }
    return connection;
  }

  // The inhibitor's descriptor, or -1.
  int inhibit() {
    GDBusConnection* connection = connect();
    if (!connection) return -1;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, login1_name, login1_path, manager_interface, "Inhibit",
        g_variant_new("(ssss)", "idle:sleep", "Quellon", "Quellon uploading audio", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &fds, nullptr, &error);
    int fd = -1;
    if (!reply) {
      base::log::debug(std::string("[upload] sleep guard not taken: ") + error->message);
      g_error_free(error);
    } else {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      g_variant_unref(reply);
      if (fds) fd = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (fds) g_object_unref(fds);
    // The lock lives in the descriptor, not in the connection.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return fd;
  }
};

LogindInhibitors::LogindInhibitors(std::string bus_address) : impl_(std::make_unique<Impl>()) {
  impl_->bus_address = std::move(bus_address);
}

LogindInhibitors::~LogindInhibitors() {
  for (auto& [id, fd] : impl_->held) ::close(fd);
}

std::uint32_t LogindInhibitors::acquire() {
  const int fd = impl_->inhibit();
  if (fd < 0) return 0;
  std::lock_guard lock(impl_->mutex);
  std::uint32_t id = impl_->next_id++;
  if (id == 0) id = impl_->next_id++;
  impl_->held[id] = fd;
  return id;
}

void LogindInhibitors::release(std::uint32_t id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->held.find(id);
  if (it == impl_->held.end()) return;
  ::close(it->second);
  impl_->held.erase(it);
}

namespace {

SleepInhibitors& default_inhibitors() {
  static LogindInhibitors* logind = new LogindInhibitors();  // lives as long as the process
  return *logind;
}

std::atomic<SleepInhibitors*> current_inhibitors{nullptr};

std::mutex emitter_mutex;
EventEmitter app_emitter;  // set once by init

}  // namespace

SleepInhibitors& inhibitors() {
  SleepInhibitors* current = current_inhibitors.load(std::memory_order_acquire);
  return current ? *current : default_inhibitors();
}

ScopedInhibitors::ScopedInhibitors(SleepInhibitors& replacement)
    : previous_(current_inhibitors.exchange(&replacement)) {}
ScopedInhibitors::~ScopedInhibitors() { current_inhibitors.store(previous_); }

SleepGuard SleepGuard::acquire() {
  SleepInhibitors& source = inhibitors();
  return SleepGuard(&source, source.acquire());
}

SleepGuard::~SleepGuard() {
  if (id_ != 0) source_->release(id_);
}

SleepGuard::SleepGuard(SleepGuard&& other) noexcept : source_(other.source_), id_(other.id_) { other.id_ = 0; }

void init(EventEmitter emitter) {
  std::lock_guard lock(emitter_mutex);
  if (!app_emitter) app_emitter = std::move(emitter);
}

void emit_progress(const std::optional<std::string>& meeting_id, std::uint32_t sent, std::uint32_t total) {
  EventEmitter emitter;
  {
    std::lock_guard lock(emitter_mutex);
    emitter = app_emitter;
  }
  if (!emitter) return;
  base::json::Ordered payload = base::json::Ordered::object();
  payload["meetingId"] = meeting_id ? base::json::Ordered(*meeting_id) : base::json::Ordered(nullptr);
  payload["sent"] = sent;
  payload["total"] = total;
  try {
    emitter("upload-progress", payload);
  } catch (...) {
    // A lost progress event costs nothing but the bar's update.
  }
}

void reset_for_testing() {
  std::lock_guard lock(emitter_mutex);
  app_emitter = nullptr;
}

}  // namespace processing::upload_support
