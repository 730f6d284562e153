/*
 * Reads the test switches from the process environment on every call, but only in a build with
 * QUELLON_TEST_HOOKS nonzero. Otherwise raw reports every switch unset, so each accessor returns
 * its fallback. Path switches go through non_empty and time scales through parse_time_scale. The
 * poll interval goes through strtoll, and the emulator address through is_loopback_http_address
 * after its trailing slashes are cut.
 */
#include "base/test_hooks.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

// 1 in a build configured with QUELLON_TEST_HOOKS=ON; without it every
// switch below reads as unset and the environment is never looked at.
#ifndef QUELLON_TEST_HOOKS
#define QUELLON_TEST_HOOKS 0
#endif

namespace base::test_hooks {

namespace {

// The switch's text when this build reads switches and it is set.
std::optional<std::string> raw(const char* name) {
  // With hooks off the environment is never consulted; the cast keeps the unused parameter from
  // drawing a warning.
  if constexpr (!QUELLON_TEST_HOOKS) {
    (void)name;
    return std::nullopt;
  } else {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    return std::string(text);
  }
}

// A switch set to the empty string counts as unset here, unlike raw, which the microphone double
// relies on.
std::optional<std::string> non_empty(const char* name) {
  auto value = raw(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

double scale(const char* name) {
  auto value = raw(name);
  return parse_time_scale(value ? value->c_str() : nullptr);
}

// True only for one or more ASCII digits, so "+80" or " 80" is no port.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool enabled() { return QUELLON_TEST_HOOKS != 0; }

double parse_time_scale(const char* text) {
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Trailing text ("1.5x"), NaN, infinity, zero and negatives all give 1.0. For example, "0.01" is
  // kept, "1e-9" becomes 1e-6 and "5000" becomes 1000.
  if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0) return 1.0;
  return std::clamp(value, min_time_scale, max_time_scale);
}

double processing_time_scale() { return scale(processing_time_scale_env); }
double processing_limit_scale() { return scale(processing_limit_scale_env); }
double dictation_time_scale() { return scale(dictation_time_scale_env); }
double cloudkit_time_scale() { return scale(cloudkit_time_scale_env); }
double micwatch_time_scale() { return scale(micwatch_time_scale_env); }
double speakers_time_scale() { return scale(speakers_time_scale_env); }
double bridge_time_scale() { return scale(bridge_time_scale_env); }

std::optional<std::string> cli_binary() { return non_empty(cli_binary_env); }
std::optional<std::string> import_tool() { return non_empty(import_tool_env); }
std::optional<std::string> convert_tool() { return non_empty(convert_tool_env); }
std::optional<std::string> media_tools() { return non_empty(media_tools_env); }
std::optional<std::string> dictation_mic_file() { return non_empty(dictation_mic_file_env); }
std::optional<std::string> window_titles_file() { return non_empty(window_titles_env); }
std::optional<std::string> audio_clients_file() { return non_empty(audio_clients_env); }
std::optional<std::string> cloudkit_faults_file() { return non_empty(cloudkit_faults_env); }
std::optional<std::string> mic_auth() { return raw(mic_auth_env); }
std::optional<std::string> mic_grant() { return raw(mic_grant_env); }

std::optional<std::chrono::milliseconds> cli_poll_interval() {
  auto text = non_empty(cli_poll_ms_env);
  if (!text) return std::nullopt;
  // errno is cleared so that an ERANGE afterwards belongs to this strtoll. "3" gives 10 ms, "-5"
  // gives 10 ms and "250" gives 250 ms.
  errno = 0;
  char* end = nullptr;
  const long long ms = std::strtoll(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
  return std::max(std::chrono::milliseconds(ms), min_cli_poll);
}

// Unset, or any text other than exactly "1" ("1 " or "true" included), is false.
bool update_loopback_http() { return raw(update_loopback_http_env) == "1"; }
bool malloc_defaults() { return raw(malloc_defaults_env) == "1"; }

bool is_loopback_http_address(const std::string& address) {
  constexpr std::string_view scheme = "http://";
  if (address.rfind(scheme, 0) != 0) return false;
  const std::string_view rest = std::string_view(address).substr(scheme.size());
  for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (rest.rfind(host, 0) != 0) continue;
    const std::string_view port = rest.substr(host.size());
    // The length check keeps strtol within range; "99999" passes it but fails the 65535 bound.
    if (!all_digits(port) || port.size() > 5) return false;
    const long n = std::strtol(std::string(port).c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
  }
  return false;
}

std::string signin_emulator() {
  auto value = non_empty(signin_emulator_env);
  if (!value) return "";
  while (!value->empty() && value->back() == '/') value->pop_back();
  return is_loopback_http_address(*value) ? *value : "";
}

}  // namespace base::test_hooks
