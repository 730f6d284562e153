#include "platform/sleep_watcher.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "base/log.hpp"

namespace sleep_watcher {

namespace {

constexpr const char* login1_name = "org.freedesktop.login1";
constexpr const char* login1_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
constexpr const char* bus_name = "org.freedesktop.DBus";

}  // namespace

struct Watcher::Impl {
  SleepCallback on_sleep;
  Options options;

  // Shared with the controlling thread.
  mutable std::mutex mutex;
  mutable std::condition_variable settled;
  State state = State::starting;
  bool stopping = false;
  GMainLoop* loop = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  std::thread thread;

  // Watcher thread only.
  GDBusConnection* connection = nullptr;
  std::string owner;  // unique name of the current logind
  int inhibitor = -1;

  ~Impl() { g_object_unref(cancellable); }

  void set_state(State s) {
    {
      std::lock_guard lock(mutex);
      state = s;
    }
    settled.notify_all();
  }

  void release_inhibitor() {
    if (inhibitor >= 0) ::close(inhibitor);
    inhibitor = -1;
  }

  // A "delay" inhibitor: sleep waits for us only until we close it.
  void take_inhibitor() {
    release_inhibitor();
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, login1_name, login1_path, manager_interface, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Quellon", "Stop a running recording before sleep", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, cancellable, &error);
    if (!reply) {
      base::log::debug(std::string("[sleep] inhibitor not taken: ") + error->message);
      g_error_free(error);
      return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds) {
      inhibitor = g_unix_fd_list_get(fds, index, nullptr);
      g_object_unref(fds);
    }
  }

  void on_prepare_for_sleep(const char* sender, GVariant* parameters) {
    // Anyone on the bus may send this signal; only logind's counts.
    if (owner.empty() || !sender || owner != sender) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = FALSE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (going_to_sleep) {
      try {
        if (on_sleep) on_sleep();
      } catch (...) {
        // The sleep goes ahead whatever the callback did.
      }
      release_inhibitor();
    } else {
      take_inhibitor();
    }
  }

  // logind restarted or went away: follow its new unique name.
  void on_owner_changed(const char* sender, GVariant* parameters) {
    if (!sender || std::string(sender) != bus_name) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (std::string(name) != login1_name || owner == new_owner) return;
    owner = new_owner;
    if (owner.empty()) {
      release_inhibitor();
    } else {
      take_inhibitor();
    }
  }

  static void signal_thunk(GDBusConnection*, const char* sender, const char*, const char*, const char* member,
                           GVariant* parameters, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (std::string(member) == "PrepareForSleep") {
      impl->on_prepare_for_sleep(sender, parameters);
    } else {
      impl->on_owner_changed(sender, parameters);
    }
  }

  bool connect() {
    GError* error = nullptr;
    gchar* address = options.bus_address.empty()
                         ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error)
                         : g_strdup(options.bus_address.c_str());
    if (address) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, &error);
      g_free(address);
    }
    if (error) g_error_free(error);
    return connection != nullptr;
  }

  std::optional<std::string> current_owner() {
    GVariant* reply = g_dbus_connection_call_sync(connection, bus_name, "/org/freedesktop/DBus", bus_name,
                                                  "GetNameOwner", g_variant_new("(s)", login1_name),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                                                  nullptr);
    if (!reply) return std::nullopt;
    const char* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string result = name;
    g_variant_unref(reply);
    return result;
  }

  void run(GMainContext* context) {
    if (!connect()) return;
    // Subscribed before the owner is asked for, so no change slips between.
    // The sender is checked by us, not by the match rule.
    const guint sleep_id = g_dbus_connection_signal_subscribe(connection, nullptr, manager_interface,
                                                              "PrepareForSleep", login1_path, nullptr,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, signal_thunk, this, nullptr);
    const guint owner_id = g_dbus_connection_signal_subscribe(
        connection, bus_name, bus_name, "NameOwnerChanged", "/org/freedesktop/DBus", login1_name,
        G_DBUS_SIGNAL_FLAGS_NONE, signal_thunk, this, nullptr);
    if (auto current = current_owner(); current && !current->empty()) {
      owner = *current;
      take_inhibitor();
      run_loop(context);
    }
    g_dbus_connection_signal_unsubscribe(connection, sleep_id);
    g_dbus_connection_signal_unsubscribe(connection, owner_id);
    release_inhibitor();
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
  }

  void run_loop(GMainContext* context) {
    GMainLoop* main_loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        g_main_loop_unref(main_loop);
        return;
      }
      loop = main_loop;
      state = State::watching;
    }
    settled.notify_all();
    g_main_loop_run(main_loop);
    {
      std::lock_guard lock(mutex);
      loop = nullptr;
    }
    g_main_loop_unref(main_loop);
  }

  void thread_main() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    run(context);
    // Let callbacks already queued on our context go before it does.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    set_state(State::ended);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      if (loop) g_main_loop_quit(loop);
    }
    g_cancellable_cancel(cancellable);
  }
};

Watcher::Watcher(SleepCallback on_sleep, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->on_sleep = std::move(on_sleep);
  impl_->options = std::move(options);
  impl_->thread = std::thread([impl = impl_] { impl->thread_main(); });
}

Watcher::~Watcher() {
  impl_->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

State Watcher::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

State Watcher::wait_settled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  impl_->settled.wait_for(lock, timeout, [&] { return impl_->state != State::starting; });
  return impl_->state;
}

void start(SleepCallback on_sleep) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Runs until the process ends; never stopped or joined.
    static auto* watcher = new Watcher(std::move(on_sleep));
    (void)watcher;
  });
}

}  // namespace sleep_watcher
