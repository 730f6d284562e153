#pragma once
// The policy tests' view of a service origin: what the UI document's policy
// is built from (base/service_origins), under the name the tests read.
#include <optional>
#include <string>
#include <string_view>

#include "base/service_origins.hpp"

namespace shell {

// "scheme://host[:port]" of an http(s) URL; nothing for anything else.
inline std::optional<std::string> http_origin(std::string_view url) { return base::service_config::web_origin(url); }

}  // namespace shell
