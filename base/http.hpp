#pragma once
// The one HTTP client every caller of an outside service uses (libcurl).
// Rules that hold for every request, whoever makes it:
//   - redirects are never followed (a 3xx is an ordinary response);
//   - TLS certificates and host names are always verified;
//   - plain http:// is refused unless the host is a loopback address
//     (127.0.0.0/8, ::1, "localhost"), which is where tests' stand-ins live;
//   - query values are always percent-encoded here, never by the caller;
//   - header values are never logged; `redacted_url` strips the query.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace base::http {

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body: text, or a file streamed from disk
// (never read into memory whole), or bytes already in memory.
struct Part {
  std::string name;
  std::string value;                          // text or in-memory bytes
  std::optional<std::filesystem::path> file;  // when set, streamed from here
  std::string filename;                       // sent as the part's filename
  std::string content_type;                   // empty: curl's default
};

enum class BodyKind { none, raw, json, multipart, form };

struct Request {
  std::string method = "GET";
  // Scheme, host, port and path; no query (use `query`, encoded here).
  std::string url;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<Header> headers;

  BodyKind body_kind = BodyKind::none;
  std::string body;          // raw or json text
  std::string content_type;  // raw: sent as Content-Type ("application/octet-stream" when empty)
  std::vector<Part> parts;   // multipart
  std::vector<std::pair<std::string, std::string>> form;  // application/x-www-form-urlencoded

  // Whole-transfer limit and connection limit; zero means the client's own.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // Larger responses fail with `ErrorKind::too_large`; zero means the client's.
  std::uint64_t max_response_bytes = 0;
  // Called as bytes go up (and now and then while waiting); returning false
  // aborts (ErrorKind::aborted). `total` is 0 while unknown.
  std::function<bool(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
  // The URL itself is a secret (a webhook address): logs and error texts show
  // only its scheme and host.
  bool secret_url = false;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // as received; names compared case-insensitively
  std::string body;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status < 300; }
};

enum class ErrorKind {
  invalid_url,  // not a URL, or a scheme we do not speak
  insecure,     // plain http to a host that is not loopback
  connect,      // name resolution or connection failed, or the connection broke
                // before a whole answer came (the service is unreachable)
  tls,          // certificate or handshake failure
  timeout,      // the connection or the whole transfer took too long
  too_large,    // the response passed max_response_bytes
  aborted,      // the progress callback asked to stop
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;  // English, for logs; never holds header values, known secrets or the query
  // The cause alone, without the method and address, for callers that name
  // the address their own way; same rules as `message`.
  std::string detail;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::uint64_t max_response_bytes = 64ull << 20;
  std::string user_agent = "Quellon";
};

// Thread-safe; each call is its own transfer.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  Result<Response, Error> send(const Request& request) const;
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// A process-wide client with the default options.
const Client& default_client();
inline Result<Response, Error> send(const Request& request) { return default_client().send(request); }

// Conveniences for the common shapes.
Request get(std::string url);
Request post_json(std::string url, std::string json_text);

// The parts of an absolute URL (scheme lower-cased, IPv6 hosts in brackets),
// or nullopt when it is not one.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;  // only when the URL names one
  std::string path;
};
std::optional<UrlParts> parse_url(std::string_view url);
// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);
// The URL without query or fragment, for logs and error texts.
std::string redacted_url(std::string_view url);
// An error text about `request` with what the request carries in confidence
// (each header value and a "Bearer" header's token, the application token,
// a secret URL, query values) replaced by "(redacted)".
std::string redact_request_secrets(const Request& request, std::string text);

}  // namespace base::http
