#include "platform/testing/fake_notifications.hpp"

#include <gio/gio.h>

#include "platform/testing/fake_logind.hpp"

namespace platform::testing {

namespace {

constexpr const char* notifications_xml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "</interface></node>";

}  // namespace

const GDBusInterfaceVTable FakeNotifications::vtable_ = {&FakeNotifications::method_call, nullptr, nullptr, {}};

FakeNotifications::FakeNotifications(const std::string& address, Mode mode)
    : mode_(mode),
      service_(address,
               {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml, &vtable_, this},
               // The calls kept unanswered go before their connection.
               [this] {
                 // Runs on the service thread after its loop has ended, so no method_call touches
                 // unanswered_ meanwhile; each reference taken in method_call is dropped here.
                 for (auto* invocation : unanswered_) g_object_unref(invocation);
               }) {}

bool FakeNotifications::owns_name() const { return service_.owns_name(); }

std::vector<FakeNotifications::Shown> FakeNotifications::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t FakeNotifications::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeNotifications::method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, void* self) {
  auto* fake = static_cast<FakeNotifications*>(self);
  // One lock covers the whole call, so calls_ and shown_ change together.
  std::lock_guard lock(fake->mutex_);
  ++fake->calls_;
  // Silent mode counts the call but holds every method, GetCapabilities included.
  if (fake->mode_ == Mode::silent) {
    // Kept, never answered: the caller's own bound is all that ends its wait.
    fake->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    return;
  }
  // Any method other than GetCapabilities is handled as Notify.
  if (std::string(method) == "GetCapabilities") {
    const char* plain[] = {"body", nullptr};
    const char* markup[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(^as)", fake->mode_ == Mode::markup ? markup : plain));
    return;
  }
  const char *app, *icon, *summary, *body;
  guint32 replaces = 0;
  // The arguments passed as null are skipped by g_variant_get rather than extracted.
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                nullptr);
  fake->shown_.push_back({app, summary, body});
  // The id returned is the count of notifications shown so far, so the first Notify gets 1 and the
  // second 2.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(fake->shown_.size())));
}

}  // namespace platform::testing
