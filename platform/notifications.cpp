#include "platform/notifications.hpp"

#include <cstdint>
#include <memory>

#include "platform/logind.hpp"

namespace platform::notifications {

namespace {

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The reply to a call, or the bus's or the peer's error as text.
base::Result<Message> call(sd_bus* bus, sd_bus_message* request, std::chrono::milliseconds timeout) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  const int r = sd_bus_call(bus, request, static_cast<std::uint64_t>(usec), &error, &raw_reply);
  Message reply(raw_reply);
  if (r < 0) {
    std::string text = error.name ? error.name : logind::error_text(r);
    if (error.message) text += std::string(": ") + error.message;
    sd_bus_error_free(&error);
    return base::err(std::move(text));
  }
  return reply;
}

base::Status<> has_server(sd_bus* bus, std::chrono::milliseconds timeout) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, logind::bus_service, logind::bus_path, logind::bus_interface,
                                         "NameHasOwner");
  Message request(raw);
  if (r >= 0) r = sd_bus_message_append(raw, "s", service);
  if (r < 0) return base::err(logind::error_text(r));
  auto reply = call(bus, raw, timeout);
  if (!reply) return base::err("the session bus: " + reply.error());
  int owned = 0;
  r = sd_bus_message_read(reply->get(), "b", &owned);
  if (r < 0) return base::err("the session bus: " + logind::error_text(r));
  if (!owned) return base::err("no notification server on the session bus");
  return base::ok_status();
}

}  // namespace

base::Status<> show(const std::string& app_name, const std::string& summary, const std::string& body,
                    std::chrono::milliseconds timeout) {
  sd_bus* raw_bus = nullptr;
  // The standard variable, or the standard socket.
  int r = sd_bus_open_user(&raw_bus);
  if (r < 0) return base::err("no session bus: " + logind::error_text(r));
  logind::Bus bus(raw_bus);
  if (auto server = has_server(bus.get(), timeout); !server) return server;

  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_call(bus.get(), &raw, service, object_path, interface, "Notify");
  Message request(raw);
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's own)
  if (r >= 0) r = sd_bus_message_append(raw, "susss", app_name.c_str(), 0u, "", summary.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_append(raw, "as", 0);
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r >= 0) r = sd_bus_message_append(raw, "i", -1);
  if (r < 0) return base::err(logind::error_text(r));
  auto reply = call(bus.get(), raw, timeout);
  if (!reply) return base::err("the notification server: " + reply.error());
  return base::ok_status();
}

}  // namespace platform::notifications
