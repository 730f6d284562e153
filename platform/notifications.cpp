#include "platform/notifications.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include "base/text.hpp"
#include "platform/logind.hpp"

namespace platform::notifications {

namespace {

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

using Clock = std::chrono::steady_clock;

// The reply to a call, or the bus's or the peer's error as text. The call may
// take what is left until `deadline` (at least a millisecond, so an expired
// bound still gives a plain time-out).
base::Result<Message> call(sd_bus* bus, sd_bus_message* request, Clock::time_point deadline) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  const auto usec = std::max<std::int64_t>(left.count(), 1000);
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

base::Result<Message> call_method(sd_bus* bus, const char* destination, const char* path, const char* interface_name,
                                  const char* member, Clock::time_point deadline,
                                  const std::function<int(sd_bus_message*)>& append = nullptr) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, destination, path, interface_name, member);
  Message request(raw);
  if (r >= 0 && append) r = append(raw);
  if (r < 0) return base::err(logind::error_text(r));
  return call(bus, raw, deadline);
}

base::Status<> has_server(sd_bus* bus, Clock::time_point deadline) {
  auto reply = call_method(bus, logind::bus_service, logind::bus_path, logind::bus_interface, "NameHasOwner", deadline,
                           [](sd_bus_message* m) { return sd_bus_message_append(m, "s", service); });
  if (!reply) return base::err("the session bus: " + reply.error());
  int owned = 0;
  int r = sd_bus_message_read(reply->get(), "b", &owned);
  if (r < 0) return base::err("the session bus: " + logind::error_text(r));
  if (!owned) return base::err("no notification server on the session bus");
  return base::ok_status();
}

// Whether the server reads the body as markup (it lists "body-markup").
base::Result<bool> reads_markup(sd_bus* bus, Clock::time_point deadline) {
  auto reply = call_method(bus, service, object_path, interface, "GetCapabilities", deadline);
  if (!reply) return base::err("the notification server: " + reply.error());
  char** capabilities = nullptr;
  int r = sd_bus_message_read_strv(reply->get(), &capabilities);
  if (r < 0) return base::err("the notification server: " + logind::error_text(r));
  bool markup = false;
  for (char** c = capabilities; c && *c; ++c) {
    if (std::string_view(*c) == "body-markup") markup = true;
    free(*c);
  }
  free(capabilities);
  return markup;
}

}  // namespace

base::Status<> show(const std::string& app_name, const std::string& summary, const std::string& body,
                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sd_bus* raw_bus = nullptr;
  // The standard variable, or the standard socket.
  int r = sd_bus_open_user(&raw_bus);
  if (r < 0) return base::err("no session bus: " + logind::error_text(r));
  logind::Bus bus(raw_bus);
  if (auto server = has_server(bus.get(), deadline); !server) return server;
  // The body is the meeting's title and such, text a synced record may carry:
  // a server that reads markup must see it as text, not as tags or links.
  // A server that refuses the question (rather than letting the time run
  // out) is sent plain text.
  auto markup = reads_markup(bus.get(), deadline);
  if (!markup && Clock::now() >= deadline) return base::err(markup.error());
  const std::string shown_body = markup && *markup ? base::text::escape_markup(body) : body;
  auto reply = call_method(bus.get(), service, object_path, interface, "Notify", deadline, [&](sd_bus_message* m) {
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's own)
    int r = sd_bus_message_append(m, "susss", app_name.c_str(), 0u, "", summary.c_str(), shown_body.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "as", 0);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "i", -1);
    return r;
  });
  if (!reply) return base::err("the notification server: " + reply.error());
  return base::ok_status();
}

}  // namespace platform::notifications
