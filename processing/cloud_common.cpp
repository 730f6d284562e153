/*
 * Turns HTTP status codes into text and into a verdict on whether to try again, checks service
 * identifiers before they go into URLs, and builds request URLs and the application-token header
 * from the service configuration. `reason_phrase` looks a code up in a fixed table, and
 * `status_text` pairs the code with that phrase. The URL and header helpers call into the service
 * configuration on every call rather than keeping a copy.
 */
#include "processing/cloud_common.hpp"

#include <map>

#include <fmt/format.h>

#include "base/service_config.hpp"

namespace processing::cloud {

namespace {

const char* reason_phrase(long status) {
  // A function-local static, so the table is built once, on the first call, and C++ makes that
  // first initialization thread-safe.
  static const std::map<long, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A code missing from the table, such as 419 or -1, gets the placeholder. Every answer is a
  // string literal, so the returned pointer stays valid for the whole run.
  auto it = phrases.find(status);
  return it == phrases.end() ? "<unknown status code>" : it->second;
}

}  // namespace

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Worked cases: 404 and 400 give false (final), 408 and 429 give true, 302 gives true, 503 gives
// true, and 1xx and 2xx give false.
bool is_passing_status(long status) {
  return status == 408 || status == 429 || (status >= 300 && status <= 399) || (status >= 500 && status <= 599);
}

bool is_valid_service_id(std::string_view id) {
  // The length is counted in bytes, so exactly 256 bytes passes and 257 fails.
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    // Each byte is tested on its own, so control characters, DEL (0x7f) and every byte of a
    // multi-byte UTF-8 character fail. A high byte fails whether char is signed (below 0x20) or
    // unsigned (above 0x7e).
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Plain concatenation with no slash added or removed, so the caller's `path` must bring any
// separator it needs.
std::string service_url(std::string_view path) { return base::service_config::processing_url() + std::string(path); }

// The token is fetched anew for each header built.
base::http::Header app_token_header() { return {"X-App-Token", base::service_config::app_token()}; }

}  // namespace processing::cloud
