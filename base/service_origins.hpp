#pragma once
// The web origins the pages of the application may connect to: the account
// server and the sign-in service as configured for this run. Both content
// security policies (the loopback page's and the native windows') allow
// exactly these, and the pages learn the same settings from the backend.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::service_config {

// "scheme://host[:port]" of an http(s) URL, the host in lower case; nothing
// for another scheme, user information, or characters that have no place in
// a host (the origin goes into a header).
std::optional<std::string> web_origin(std::string_view url);

// Whether the sign-in client can work: a key and a project are configured.
bool signin_configured();

// The account server's origin, then the sign-in service's: the emulator's
// origin when one is configured, else the service's two public endpoints;
// none of the sign-in service's while sign-in is not configured.
std::vector<std::string> connect_origins();

}  // namespace base::service_config
