#include "platform/testing/fake_notifications.hpp"

#include <gio/gio.h>

#include "platform/testing/fake_logind.hpp"

namespace platform::testing {

FakeNotifications::FakeNotifications(const std::string& address, Mode mode) : mode_(mode) {
  thread_ = std::thread([this, address] { run(address); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_; });
}

FakeNotifications::~FakeNotifications() {
  g_main_loop_quit(loop_);
  thread_.join();
}

bool FakeNotifications::owns_name() const {
  std::lock_guard lock(mutex_);
  return owns_;
}

std::vector<FakeNotifications::Shown> FakeNotifications::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t FakeNotifications::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeNotifications::run(const std::string& address) {
  GMainContext* context = begin_service(address, &loop_, &connection_);
  static const char* xml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "</interface></node>";
  static const GDBusInterfaceVTable vtable = {&FakeNotifications::method_call, nullptr, nullptr, {}};
  serve_interface(connection_, "/org/freedesktop/Notifications", xml, &vtable, this);
  const bool owns = request_name(connection_, "org.freedesktop.Notifications");
  {
    std::lock_guard lock(mutex_);
    owns_ = owns;
    ready_ = true;
  }
  changed_.notify_all();
  g_main_loop_run(loop_);
  for (auto* invocation : unanswered_) g_object_unref(invocation);
  end_service(connection_, loop_, context);
}

void FakeNotifications::method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, void* self) {
  auto* fake = static_cast<FakeNotifications*>(self);
  std::lock_guard lock(fake->mutex_);
  ++fake->calls_;
  if (fake->mode_ == Mode::silent) {
    // Kept, never answered: the caller's own bound is all that ends its wait.
    fake->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    return;
  }
  if (std::string(method) == "GetCapabilities") {
    const char* plain[] = {"body", nullptr};
    const char* markup[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(^as)", fake->mode_ == Mode::markup ? markup : plain));
    return;
  }
  const char *app, *icon, *summary, *body;
  guint32 replaces = 0;
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                nullptr);
  fake->shown_.push_back({app, summary, body});
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(fake->shown_.size())));
}

}  // namespace platform::testing
