#pragma once
// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications on the session bus), over the same sd-bus
// layer the logind calls use. For a program without a display of its own:
// it shows a notification only where a server owns that name, and says so
// when none does, so that the caller can show it another way.
#include <chrono>
#include <string>

#include "base/result.hpp"

namespace platform::notifications {

inline constexpr const char* service = "org.freedesktop.Notifications";
inline constexpr const char* object_path = "/org/freedesktop/Notifications";
inline constexpr const char* interface = "org.freedesktop.Notifications";

// How long asking the bus and the server may take, together.
inline constexpr std::chrono::milliseconds call_timeout{3000};

// Shows `summary` and `body` as coming from `app_name`, waiting at most
// `timeout` for everything it asks: the body as plain text, escaped when the
// server reads bodies as markup (it lists "body-markup" among its
// capabilities). An error when there is no session bus
// (DBUS_SESSION_BUS_ADDRESS, or the bus socket in XDG_RUNTIME_DIR), no one
// owns the server's name, the server does not answer in time, or a call fails.
base::Status<> show(const std::string& app_name, const std::string& summary, const std::string& body,
                    std::chrono::milliseconds timeout = call_timeout);

}  // namespace platform::notifications
