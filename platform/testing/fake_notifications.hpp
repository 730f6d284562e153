#pragma once
// A stand-in notification server on a test's private message bus (see
// fake_logind.hpp for the bus): it owns org.freedesktop.Notifications, lists
// "body-markup" among its capabilities or not, and keeps what each Notify
// carried. A silent one takes every call and never answers, as a hung
// server does.
#include <cstddef>

#include "platform/testing/fake_logind.hpp"

namespace platform::testing {

class FakeNotifications {
 public:
  enum class Mode { plain, markup, silent };

  struct Shown {
    std::string app, summary, body;
  };

  FakeNotifications(const std::string& address, Mode mode);
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool owns_name() const;
  std::vector<Shown> shown() const;
  // Calls of any method that reached the server (answered or not).
  std::size_t calls() const;

 private:
  static void method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                          GDBusMethodInvocation*, void* self);
  static const GDBusInterfaceVTable vtable_;

  Mode mode_;
  mutable std::mutex mutex_;
  std::size_t calls_ = 0;
  std::vector<Shown> shown_;
  std::vector<GDBusMethodInvocation*> unanswered_;
  // Last: its thread calls in only while everything above exists.
  BusService service_;
};

}  // namespace platform::testing
