/*
 * Builds logind's Inhibit call over sd-bus and turns its reply into a descriptor the caller owns.
 * open_bus gives the connection. inhibit_call builds the message that both the blocking inhibit
 * and the non-waiting inhibit_async send. A reply from either path ends in inhibitor_from_reply.
 * Failures come back as text: the bus error's name and message when there is one, otherwise the
 * text for the errno.
 */
#include "platform/logind.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>

namespace platform::logind {

namespace {

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Uses "an error" when the bus error has no name; the message follows after a colon only when
// there is one.
std::string bus_error_text(const sd_bus_error* error) {
  std::string text = error->name ? error->name : "an error";
  if (error->message) text += std::string(": ") + error->message;
  return text;
}

// The message is owned at once, so it is released on every failure path; arguments are appended
// only if creation worked, and either step's negative code becomes the error.
base::Result<Message> inhibit_call(sd_bus* bus, const InhibitRequest& request) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, service, object_path, manager_interface, "Inhibit");
  Message message(raw);
  if (r >= 0) {
    r = sd_bus_message_append(raw, "ssss", request.what.c_str(), request.who.c_str(), request.why.c_str(),
                              request.mode.c_str());
  }
  if (r < 0) return base::err(error_text(r));
  return message;
}

}  // namespace

// sd-bus reports failures as negative errno values, so the sign is flipped before the lookup;
// -EACCES, for example, gives the text for EACCES.
std::string error_text(int negative_errno) { return std::strerror(-negative_errno); }

base::Result<Bus> open_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    // The standard variable, or the standard socket.
    const int r = sd_bus_open_system(&raw);
    if (r < 0) return base::err("the system bus: " + error_text(r));
    return Bus(raw);
  }
  // For a given address the bus is built step by step; Bus owns it right after creation, so a
  // failure in any later step closes it.
  int r = sd_bus_new(&raw);
  if (r < 0) return base::err(error_text(r));
  Bus bus(raw);
  r = sd_bus_set_address(raw, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);  // a message bus: say Hello, get a unique name
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) return base::err(address + ": " + error_text(r));
  return bus;
}

base::Result<base::fs::Fd> inhibit(sd_bus* bus, const InhibitRequest& request, std::chrono::milliseconds timeout) {
  auto call = inhibit_call(bus, request);
  if (!call) return base::err(call.error());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  // sd_bus_call takes its time-out in microseconds.
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  const int r = sd_bus_call(bus, call->get(), static_cast<std::uint64_t>(usec), &error, &raw_reply);
  // The reply is owned at once, so it is released whether or not the call succeeded.
  Message reply(raw_reply);
  if (r < 0) {
    // Prefers the bus error, which carries logind's own refusal, over the bare errno; the error is
    // freed only after its text is copied.
    std::string text = sd_bus_error_is_set(&error) ? bus_error_text(&error) : error_text(r);
    sd_bus_error_free(&error);
    return base::err(std::move(text));
  }
  return inhibitor_from_reply(reply.get());
}

base::Result<Slot> inhibit_async(sd_bus* bus, const InhibitRequest& request, sd_bus_message_handler_t on_reply,
                                 void* userdata) {
  auto call = inhibit_call(bus, request);
  if (!call) return base::err(call.error());
  sd_bus_slot* slot = nullptr;
  // 0: the bus's standard time-out for a reply.
  const int r = sd_bus_call_async(bus, &slot, call->get(), on_reply, userdata, 0);
  if (r < 0) return base::err(error_text(r));
  return Slot(slot);
}

base::Result<base::fs::Fd> inhibitor_from_reply(sd_bus_message* reply) {
  if (const sd_bus_error* error = sd_bus_message_get_error(reply)) return base::err(bus_error_text(error));
  int fd = -1;  // the message's own; it closes it
  const int r = sd_bus_message_read(reply, "h", &fd);
  if (r < 0) return base::err("an unexpected reply: " + error_text(r));
  // The reply owns the descriptor and closes it when released, so a duplicate is taken.
  // F_DUPFD_CLOEXEC gives the lowest free number at 3 or above, away from the standard streams,
  // and marks it close-on-exec so started programs do not hold the inhibitor.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return base::err(std::string("no copy of the inhibitor: ") + std::strerror(errno));
  return base::fs::Fd(copy);
}

}  // namespace platform::logind
