/*
 * Derives the origins the application's pages may connect to from the configured backend URL and
 * sign-in settings. web_origin reduces an http or https URL to its scheme and lower-cased
 * authority, or refuses it. connect_origins applies web_origin to the backend and the emulator. It
 * adds the public sign-in endpoints when no emulator is set, then keeps the first of any
 * duplicates.
 */
#include "base/service_origins.hpp"

#include <algorithm>
#include <cctype>

#include "base/service_config.hpp"

namespace base::service_config {

std::optional<std::string> web_origin(std::string_view url) {
  std::string_view scheme;
  if (url.substr(0, 8) == "https://")
    scheme = "https://";
  else if (url.substr(0, 7) == "http://")
    scheme = "http://";
  else
    return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  for (unsigned char c : authority)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return std::nullopt;
  std::string origin(scheme);
  for (unsigned char c : authority) origin += static_cast<char>(std::tolower(c));
  return origin;
}

bool signin_configured() {
  auto s = signin();
  return !s.api_key.empty() && !s.project.empty();
}

std::vector<std::string> connect_origins() {
  std::vector<std::string> origins;
  if (auto backend = web_origin(backend_url())) origins.push_back(*backend);
  // Without both a key and a project, the backend's origin stands alone, whatever the emulator
  // setting.
  if (!signin_configured()) return origins;
  auto s = signin();
  if (!s.emulator.empty()) {
    if (auto emulator = web_origin(s.emulator)) origins.push_back(*emulator);
  } else {
    origins.push_back("https://identitytoolkit.googleapis.com");
    origins.push_back("https://securetoken.googleapis.com");
  }
  // The emulator is usually the same stand-in as the account server.
  std::vector<std::string> unique;
  // Linear search keeps the first occurrence and the original order; the list holds at most three
  // entries.
  for (auto& o : origins)
    if (std::find(unique.begin(), unique.end(), o) == unique.end()) unique.push_back(o);
  return unique;
}

}  // namespace base::service_config
