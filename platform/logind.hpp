#pragma once
// What the sleep watcher and the upload's sleep guard share to talk to logind
// over D-Bus (sd-bus from libsystemd, which costs far less memory than GLib's
// GIO in a process that has no window): its names, a connection to the system
// bus or to a given bus, and the Inhibit call with the descriptor it returns.
//
// An inhibitor lives as long as that descriptor is open, not as long as the
// connection it was asked for on, so the descriptor is taken as a copy of
// its own.
#include <chrono>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace platform::logind {

inline constexpr const char* service = "org.freedesktop.login1";
inline constexpr const char* object_path = "/org/freedesktop/login1";
inline constexpr const char* manager_interface = "org.freedesktop.login1.Manager";

inline constexpr const char* bus_service = "org.freedesktop.DBus";
inline constexpr const char* bus_path = "/org/freedesktop/DBus";
inline constexpr const char* bus_interface = "org.freedesktop.DBus";

// Closes the connection without waiting for unsent messages: nothing we send
// needs to arrive once we are done with a connection, and a stuck peer must
// not hold up whoever closes it.
struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
// A match or a pending call; dropping it removes the match or forgets the
// call (its reply, descriptors included, is then thrown away).
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A client connection to the message bus at `address` (a D-Bus address), or
// to the system bus when it is empty (DBUS_SYSTEM_BUS_ADDRESS chooses another
// one, as for every D-Bus client). Connecting and authenticating go on as the
// connection is used, so this does not wait for the bus.
base::Result<Bus> open_bus(const std::string& address);

struct InhibitRequest {
  std::string what;  // "sleep", "idle:sleep", ...
  std::string who;
  std::string why;
  std::string mode;  // "delay" or "block"
};

// Asks logind for an inhibitor and waits up to `timeout` for it.
base::Result<base::fs::Fd> inhibit(sd_bus* bus, const InhibitRequest& request, std::chrono::milliseconds timeout);

// Sends the same request without waiting: `on_reply` gets logind's reply (or
// the bus's error in its place) from the connection's processing, and reads
// it with `inhibitor_from_reply`. The call is forgotten with the slot.
base::Result<Slot> inhibit_async(sd_bus* bus, const InhibitRequest& request, sd_bus_message_handler_t on_reply,
                                 void* userdata);

// The inhibitor a reply to Inhibit carries, or the error it carries instead.
base::Result<base::fs::Fd> inhibitor_from_reply(sd_bus_message* reply);

// A failure of an sd-bus call as text.
std::string error_text(int negative_errno);

}  // namespace platform::logind
