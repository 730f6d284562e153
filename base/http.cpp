/*
 * Sends HTTP requests through a libcurl that is loaded while the program runs, and keeps secrets
 * out of everything it logs or reports. Client::send checks the method and headers, then final_url
 * parses the URL with curl's URL API, accepts only http and https, refuses credentials, allows
 * plain http only to a loopback host, drops the fragment and appends the percent-encoded query.
 * send then configures an easy handle whose callbacks share one Transfer, attaches the body by its
 * kind, performs the transfer and maps curl's result to an ErrorKind. Errors carry the URL as
 * shown_url gives it, and curl's error text passes through redact_request_secrets.
 */
#include "base/http.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <netinet/in.h>

#include <fmt/format.h>

#include "base/curl_library.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"
#include "base/service_config.hpp"
#include "base/text.hpp"

namespace base::http {

namespace {

// libcurl is loaded by the first caller that needs it; null when it cannot
// be (every use below then fails like a malformed URL or a failed transfer).
const curl_library::Api* curl() {
  // The loader's error text is dropped here; send calls curl_library::api() itself to report it.
  auto api = curl_library::api();
  return api ? *api : nullptr;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl()->curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl()->curl_free(value);
  return out;
}

Url parse(std::string_view text) {
  const auto* lib = curl();
  // With no library there is no cleanup function either; a null unique_ptr never calls its
  // deleter, so the null deleter is never used.
  if (!lib) return Url(nullptr, nullptr);
  Url url(lib->curl_url(), lib->curl_url_cleanup);
  // curl wants a C string; a URL with a NUL byte in it is no URL.
  std::string copy(text);
  // Null when curl could not allocate the handle, when the text holds a NUL byte, or when curl
  // rejects the text.
  if (!url || copy.find('\0') != std::string::npos ||
      lib->curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK)
    return Url(nullptr, lib->curl_url_cleanup);
  return url;
}

// ASCII-only folding: adding 32 maps 'A'..'Z' onto 'a'..'z', and every other byte, including UTF-8
// bytes, must match exactly. "Content-Length" equals "content-length"; strings of different
// lengths never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string origin_only(std::string_view text) {
  Url url = parse(text);
  if (!url) return "(not a URL)";
  std::string out = url_part(url.get(), CURLUPART_SCHEME).value_or("") + "://" +
                    url_part(url.get(), CURLUPART_HOST).value_or("");
  if (auto port = url_part(url.get(), CURLUPART_PORT)) out += ":" + *port;
  return out;
}

// A secret URL shows only its origin followed by "/(secret)"; any other URL keeps its path through
// redacted_url.
std::string shown_url(const Request& request) {
  return request.secret_url ? origin_only(request.url) + "/(secret)" : redacted_url(request.url);
}

// A header value that must not show up anywhere: everything a caller put in a
// header, and the application token wherever it came from.
std::vector<std::string> secrets_of(const Request& request) {
  std::vector<std::string> secrets;
  for (const auto& h : request.headers) {
    // Values under four bytes are not listed and so are never replaced. For "Bearer abc" the whole
    // value is listed, but the part after the space is only 3 bytes (10 - 6 = 4, not more than 4),
    // so it is not listed alone.
    if (h.value.size() >= 4) secrets.push_back(h.value);
    // "Bearer <token>": the token alone may be echoed too.
    if (auto space = h.value.find(' '); space != std::string::npos && h.value.size() - space > 4)
      secrets.push_back(h.value.substr(space + 1));
  }
  // The configured application token is listed even when no header of this request carries it.
  if (auto token = service_config::app_token(); !token.empty()) secrets.push_back(token);
  if (request.secret_url) secrets.push_back(request.url);
  // Query values are listed before they are encoded, so they are found where text echoes them as
  // given.
  for (const auto& [name, value] : request.query)
    if (value.size() >= 4) secrets.push_back(value);
  return secrets;
}

// Only upper-case ASCII letters, so "GET" and "PATCH" pass while "get" or "M-SEARCH" fail. The
// method can also go out verbatim as curl's custom request verb.
bool valid_method(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// CR, LF or NUL would end or split the header line. The name also may not hold ':', space or tab,
// because send joins the pair as name + ": " + value.
bool valid_header(const Header& h) {
  auto clean = [](std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  };
  return !h.name.empty() && clean(h.name) && clean(h.value) &&
         h.name.find_first_of(": \t") == std::string::npos;
}

// Pairs of the form name=value joined by '&', each side percent-encoded: [("a","1"),("b","2")]
// gives "a=1&b=2". An empty list gives "".
std::string encoded_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += text::percent_encode(name);
    out += '=';
    out += text::percent_encode(value);
  }
  return out;
}

// Any code not listed, including CURLE_WRITE_ERROR from a refused body chunk, is other. send
// checks Transfer::too_large before it calls this function.
ErrorKind classify(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::invalid_url;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::too_large;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::aborted;
    default:
      return ErrorKind::other;
  }
}

// Shared by on_body, on_header and on_progress through curl's user pointer. It lives on send's
// stack for the whole curl_easy_perform call. limit is the most body bytes kept.
struct Transfer {
  const Request* request = nullptr;
  std::uint64_t limit = 0;
  bool too_large = false;
  Response response;
};

// With limit 10, 8 bytes held and a 4-byte chunk, 12 > 10 refuses the chunk. Returning anything
// but n makes curl stop the transfer, and send then reports too_large.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* raw) {
  auto* t = static_cast<Transfer*>(raw);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, n);
  return n;
}

// curl calls this once per header line, status lines and the blank line ending a block included.
// Returning n lets the transfer go on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* raw) {
  auto* t = static_cast<Transfer*>(raw);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts a new header block (after "100 Continue" and the
  // like); only the final block belongs to the response.
  if (line.rfind("HTTP/", 0) == 0) {
    // After "HTTP/1.1 100 Continue" and later "HTTP/1.1 200 OK", only the headers following the
    // 200 line remain.
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view name = line.substr(0, colon), value = text::trim_white_space(line.substr(colon + 1));
    // The body is made once at the length it was announced with: grown as
    // it comes, a long answer would be copied at every doubling, each copy
    // a mapping of its own faulted in anew (base/runtime.cpp). A length past
    // the limit reserves nothing (the transfer ends there).
    if (equals_ignoring_case(name, "Content-Length") && t->request->method != "HEAD") {
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value must be decimal digits that fit in 64 bits. "12abc", an overflowing value
      // or a length above the limit reserves nothing.
      if (ec == std::errc() && end == value.data() + value.size() && length <= t->limit)
        t->response.body.reserve(static_cast<std::size_t>(length));
    }
    // Repeated names are all kept in arrival order; Response::header returns the first one.
    t->response.headers.push_back({std::string(name), std::string(value)});
  }
  return n;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which classify maps to
// aborted. Here ulnow and ultotal are handed to the caller's callback, and false from it means
// stop.
int on_progress(void* raw, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(raw);
  if (!t->request->on_upload_progress) return 0;
  return t->request->on_upload_progress(static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal)) ? 0 : 1;
}

// `what` is the cause; the message names the request it belongs to.
Err<Error> fail(ErrorKind kind, const Request& request, std::string what) {
  return err(Error{kind, fmt::format("{} {}: {}", request.method, shown_url(request), what), std::move(what)});
}

// The final URL: checked for its scheme and host, with the query appended
// from `request.query` (each name and value percent-encoded).
Result<std::string, Error> final_url(const Request& request, bool& loopback) {
  // loopback is set only once the scheme has passed, so it stays as the caller set it when an
  // earlier check fails.
  Url url = parse(request.url);
  if (!url) return fail(ErrorKind::invalid_url, request, "not a URL");
  auto scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  auto host = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (scheme != "https" && scheme != "http")
    return fail(ErrorKind::invalid_url, request, "only http and https are spoken");
  if (url_part(url.get(), CURLUPART_USER))
    return fail(ErrorKind::invalid_url, request, "a URL with credentials in it is refused");
  loopback = is_loopback_host(host);
  if (scheme == "http" && !loopback)
    return fail(ErrorKind::insecure, request, "plain http is allowed only to this machine's loopback address");
  // The fragment is never sent to the server.
  curl()->curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  // The query is appended as text: handing it to curl_url would re-encode it
  // (in lower-case hex), and what goes out should be exactly what we encoded.
  std::string query = url_part(url.get(), CURLUPART_QUERY).value_or("");
  curl()->curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  if (!request.query.empty()) query += (query.empty() ? "" : "&") + encoded_pairs(request.query);
  auto text = url_part(url.get(), CURLUPART_URL);
  if (!text) return fail(ErrorKind::invalid_url, request, "not a URL");
  return query.empty() ? *text : *text + "?" + query;
}

}  // namespace

// The first header whose name matches ignoring case; later ones of that name are not seen.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equals_ignoring_case(h.name, name)) return h.value;
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<Response, Error> Client::send(const Request& request) const {
  // Taken before validation, so the logged time also covers setting up the handle.
  const auto started = std::chrono::steady_clock::now();
  const std::string shown = shown_url(request);

  if (!valid_method(request.method)) return fail(ErrorKind::other, request, "not an HTTP method");
  for (const auto& h : request.headers)
    if (!valid_header(h)) return fail(ErrorKind::other, request, "a header is malformed");
  bool loopback = false;
  auto url = final_url(request, loopback);
  if (!url) return err(std::move(url.error()));

  // Loaded again here so the loader's error text can be reported.
  auto loaded = curl_library::api();
  if (!loaded) return fail(ErrorKind::other, request, loaded.error());
  const curl_library::Api& lib = **loaded;
  Easy easy(lib.curl_easy_init(), lib.curl_easy_cleanup);
  if (!easy) return fail(ErrorKind::other, request, "cannot start an HTTP transfer");
  CURL* c = easy.get();
  Transfer transfer;
  transfer.request = &request;
  // The request's limit wins when it is non-zero; otherwise the client's limit applies.
  transfer.limit = request.max_response_bytes ? request.max_response_bytes : options_.max_response_bytes;
  // curl writes its error text here during perform, so the buffer must outlive the transfer.
  char error_text[CURL_ERROR_SIZE] = {};

  lib.curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  lib.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // With redirects not followed, a 3xx comes back as the answer. Plain http is possible only when
  // the URL's host is loopback.
  lib.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
  lib.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Both the certificate chain and the host name are verified.
  lib.curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store is the system's, unless SSL_CERT_FILE names another one
  // as it does for OpenSSL's own users (tests trust their test CA this way).
  if (auto ca = fs::env("SSL_CERT_FILE"); ca && !ca->empty()) lib.curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
  // A proxy must never stand between us and a loopback stand-in.
  if (loopback) lib.curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its timeouts.
  lib.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // A zero or negative request timeout falls back to the client's option; the same holds for the
  // connect timeout.
  const auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  const auto connect_timeout = request.connect_timeout.count() > 0 ? request.connect_timeout : options_.connect_timeout;
  lib.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  lib.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  // An announced size over the limit fails early with CURLE_FILESIZE_EXCEEDED, which maps to
  // too_large. on_body catches bodies that were not announced.
  lib.curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
  lib.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  lib.curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  if (request.on_upload_progress) {
    lib.curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    lib.curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib.curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }

  Slist headers(nullptr, lib.curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    // curl_slist_append returns the list's head, or null on failure. release() stops the old head
    // from being freed before reset() takes the head back, and on failure the list is kept and
    // only this header is lost.
    if (curl_slist* grown = lib.curl_slist_append(headers.get(), line.c_str())) {
      headers.release();
      headers.reset(grown);
    }
  };
  // These are tracked so that headers the caller gave are never overridden by the defaults added
  // below.
  bool has_content_type = false, has_expect = false;
  for (const auto& h : request.headers) {
    has_content_type |= equals_ignoring_case(h.name, "Content-Type");
    has_expect |= equals_ignoring_case(h.name, "Expect");
    // "Name;" is curl's way of sending a header with an empty value.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No waiting for "100 Continue" before a larger body goes up.
  if (!has_expect) add_header("Expect:");

  // mime and form_body are declared outside the switch so they outlive perform. CURLOPT_POSTFIELDS
  // points into form_body or request.body without copying it.
  Mime mime(nullptr, lib.curl_mime_free);
  std::string form_body;
  switch (request.body_kind) {
    case BodyKind::none:
      // For methods that carry a body, an explicit empty body of size zero is sent.
      if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        lib.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        lib.curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        // An empty body is no form: drop the type curl would claim for it.
        if (!has_content_type) add_header("Content-Type:");
      }
      break;
    case BodyKind::raw:
    case BodyKind::json:
      if (!has_content_type) {
        // json always gets application/json; raw gets the caller's content_type, or
        // application/octet-stream when that is empty.
        std::string type = request.body_kind == BodyKind::json ? "application/json"
                           : request.content_type.empty()      ? "application/octet-stream"
                                                               : request.content_type;
        add_header("Content-Type: " + type);
      }
      // The size is given explicitly, so NUL bytes in the body are sent too.
      lib.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      lib.curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      break;
    case BodyKind::form:
      form_body = encoded_pairs(request.form);
      if (!has_content_type) add_header("Content-Type: application/x-www-form-urlencoded");
      lib.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body.size()));
      lib.curl_easy_setopt(c, CURLOPT_POSTFIELDS, form_body.data());
      break;
    case BodyKind::multipart: {
      // Parts are attached to this handle and freed with mime after perform.
      mime.reset(lib.curl_mime_init(c));
      for (const auto& p : request.parts) {
        curl_mimepart* part = lib.curl_mime_addpart(mime.get());
        lib.curl_mime_name(part, p.name.c_str());
        if (p.file) {
          // Opened (and failing) only when the body is sent; look first so a
          // missing file is reported as such.
          std::error_code ec;
          if (!std::filesystem::is_regular_file(*p.file, ec))
            return fail(ErrorKind::other, request, "cannot read the file to upload: " + fs::lossy(*p.file));
          if (lib.curl_mime_filedata(part, p.file->c_str()) != CURLE_OK)
            return fail(ErrorKind::other, request, "cannot read the file to upload: " + fs::lossy(*p.file));
          // The part's filename is what the caller gave, never the local path.
          lib.curl_mime_filename(part, p.filename.empty() ? nullptr : p.filename.c_str());
        } else {
          // The size is given explicitly, so a value holding NUL bytes is sent whole.
          lib.curl_mime_data(part, p.value.data(), p.value.size());
          if (!p.filename.empty()) lib.curl_mime_filename(part, p.filename.c_str());
        }
        if (!p.content_type.empty()) lib.curl_mime_type(part, p.content_type.c_str());
      }
      lib.curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
      break;
    }
  }
  // HEAD asks for no body, and a GET without a body is forced to a plain GET. POST keeps curl's
  // default with the body set above, and any other verb (PUT, DELETE, PATCH) goes out as a custom
  // request over that body.
  if (request.method == "HEAD") {
    lib.curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body_kind == BodyKind::none) {
    lib.curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    lib.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  lib.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // Blocks until the transfer ends; the callbacks run on this thread meanwhile.
  const CURLcode rc = lib.curl_easy_perform(c);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (rc != CURLE_OK) {
    // A refused body chunk surfaces as a write error, so the too_large flag must win over
    // classify.
    ErrorKind kind = transfer.too_large ? ErrorKind::too_large : classify(rc);
    std::string detail = kind == ErrorKind::too_large
                             ? fmt::format("the answer is larger than {} bytes", transfer.limit)
                             : redact_request_secrets(request, error_text[0] ? std::string(error_text) : std::string(lib.curl_easy_strerror(rc)));
    auto failure = fail(kind, request, std::move(detail));
    log::debug(fmt::format("HTTP {} failed after {} ms", failure.error.message, elapsed.count()));
    return failure;
  }
  // The status is read only after a transfer that succeeded; a 4xx or 5xx is still a success here.
  lib.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  log::debug(fmt::format("HTTP {} {} -> {} ({} bytes, {} ms)", request.method, shown, transfer.response.status,
                         transfer.response.body.size(), elapsed.count()));
  return std::move(transfer.response);
}

// One client with default options, built on its first use and shared by all callers.
const Client& default_client() {
  static const Client client;
  return client;
}

// Only the URL is set; every other field keeps Request's defaults.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request post_json(std::string url, std::string json_text) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body_kind = BodyKind::json;
  r.body = std::move(json_text);
  return r;
}

// path is "/" when curl reports none, and port is set only when the URL names one. Nothing is
// returned for text curl rejects or when libcurl cannot be loaded.
std::optional<UrlParts> parse_url(std::string_view text) {
  Url url = parse(text);
  if (!url) return std::nullopt;
  UrlParts parts;
  parts.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  parts.host = url_part(url.get(), CURLUPART_HOST).value_or("");
  parts.port = url_part(url.get(), CURLUPART_PORT);
  parts.path = url_part(url.get(), CURLUPART_PATH).value_or("/");
  return parts;
}

// "localhost" in any case, any 127.x.x.x address and "::1" with or without brackets count. "[::1]"
// is unbracketed to "::1" and passes, while "localhost.example" fails.
bool is_loopback_host(std::string_view host) {
  if (equals_ignoring_case(host, "localhost")) return true;
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  // The address is taken to host order so that the top byte can be compared with 127.
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string redact_request_secrets(const Request& request, std::string text) {
  return redact::replace_all(std::move(text), secrets_of(request), "(redacted)");
}

// A parsed URL keeps its origin and path; user info, query and fragment are dropped.
std::string redacted_url(std::string_view url) {
  Url parsed = parse(url);
  if (!parsed) {
    // Not a URL curl accepts; still never show what may follow '?' or '#'.
    std::string_view head = url.substr(0, url.find_first_of("?#"));
    if (auto at = head.find('@'); at != std::string_view::npos) head = head.substr(at + 1);
    return std::string(head);
  }
  // "/" when curl reports no path.
  return origin_only(url) + url_part(parsed.get(), CURLUPART_PATH).value_or("/");
}

}  // namespace base::http
