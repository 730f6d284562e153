#include "tests/standins/service.hpp"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/standins/service_parts.hpp"

#ifndef QUELLON_STANDIN_FIXTURE_DIR
#error "QUELLON_STANDIN_FIXTURE_DIR must name tests/standins/fixtures"
#endif

namespace standins {

// Compact output (indent -1); the replace handler substitutes invalid UTF-8 instead of throwing,
// so logging a binary-looking value does not abort a request.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpResponse json_response(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.body = dump(body);
  r.content_type = "application/json";
  return r;
}

HttpResponse error_response(int status, std::string message) {
  return json_response(status, Json{{"error", std::move(message)}});
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<Json> parse_json(std::string_view text) {
  // With allow_exceptions false, malformed text yields a discarded value instead of an exception,
  // and that is mapped to nullopt here.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> json_object_body(const HttpRequest& r) {
  // A missing or truncated body counts as absent, so handlers only parse a body that was kept
  // whole; arrays and scalars are rejected below.
  if (!r.body || r.body->truncated()) return std::nullopt;
  auto v = parse_json(r.body->kept());
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

std::optional<std::string> bearer_account(const SigninService& signin, const HttpRequest& r) {
  auto auth = r.header("authorization");
  // The scheme match is case-sensitive and needs exactly one space; substr(7) skips "Bearer " and
  // the rest must be an ID token the sign-in service issued.
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return signin.uid_for_id_token(std::string_view(*auth).substr(7));
}

std::filesystem::path fixture_dir() { return QUELLON_STANDIN_FIXTURE_DIR; }

std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  // Names must already be lower-case, as HttpRequest stores them; the first header with that name
  // wins.
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

std::optional<std::string> HttpRequest::query_value(std::string_view key) const {
  std::optional<std::string> found;
  // Unlike header(), the last occurrence wins: for ?a=1&a=2 this returns "2".
  for (const auto& [k, v] : query)
    if (k == key) found = v;
  return found;
}

const ScriptEntry& Sequence::next() {
  // used_ counts calls; n is this call's index, reduced by each entry's count until it falls
  // inside one. With counts {2,1}, calls 0 and 1 get the first entry, call 2 the second, and call
  // 3 onward fall through to the last.
  std::size_t n = used_++;
  for (const auto& e : entries_) {
    if (n < static_cast<std::size_t>(e.count)) return e;
    n -= e.count;
  }
  return entries_.back();
}
namespace {

// Now as ISO 8601 text in UTC with milliseconds: the account server's change times.
std::string iso_now_ms() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // ms is the sub-second part of the same instant as secs, so the two agree; gmtime_r converts to
  // UTC into a local tm.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; the fixed-width fields give
  // YYYY-MM-DDTHH:MM:SS.mmmZ, 24 characters, well inside the buffer.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

}  // namespace

Service::Service(Scenario scenario, const std::filesystem::path& log_path)
    : scenario_(std::move(scenario)),
      account_sync_(iso_now_ms),
      account_extras_(
          [this](const std::string& uid, const std::string& kind, const std::string& id) {
            // account_sync_ is declared before account_extras_, so it is built first and this
            // callback can ask it whether a folder or meeting exists; any kind other than "folder"
            // is looked up as a meeting.
            return kind == "folder" ? account_sync_.has_folder(uid, id) : account_sync_.has_meeting(uid, id);
          },
          iso_now_ms) {
  // Parsed with exceptions on, so a malformed meeting fixture aborts construction.
  meeting_ = Json::parse(read_file(fixture_dir() / "meeting.json"));
  if (!log_path.empty()) {
    // O_APPEND puts each write at the end of the file; mode 0600 only applies on creation, hence
    // the fchmod for a log file that already existed.
    log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd_ < 0) throw std::runtime_error("cannot open the log " + log_path.string() + ": " + std::strerror(errno));
    ::fchmod(log_fd_, 0600);
  }
  // Each service's routes come from its own file (routes_*.cpp).
  add_processing_routes();
  // Registration order matters: dispatch takes the first route whose path and method both match.
  add_slack_routes();
  add_dictation_routes();
  add_signin_routes();
  add_account_routes();
  // Tests: the requests held by a "hold" entry get their answers now, and
  // later ones at once.
  route("POST", "/standin/release", false, [this](const HttpRequest&) {
    // Registered without the token check, so a test can release without X-App-Token; released_
    // also makes handle clear the hold on every later answer.
    released_ = true;
    HttpResponse out;
    out.body = "{}";
    out.content_type = "application/json";
    out.releases_held = true;
    return out;
  });
}

Service::~Service() {
  if (log_fd_ >= 0) ::close(log_fd_);
}

void Service::route(std::string method, std::string path, bool token, Handler handler, bool subpaths) {
  routes_.push_back(Route{std::move(method), std::move(path), subpaths, token, std::move(handler)});
}

void Service::set_tls_port(int port) {
  std::lock_guard lock(mutex_);
  tls_port_ = port;
}

bool Service::released() {
  std::lock_guard lock(mutex_);
  return released_;
}

HttpResponse Service::handle(const HttpRequest& request) {
  // One lock covers the whole request, handler and log write included, so handlers, script
  // counters and seq_ never run concurrently; a held answer only carries its hold flag out of
  // here.
  std::lock_guard lock(mutex_);
  Json line = describe_request(request);
  // Which account a bearer belongs to, when it is an ID token issued here.
  if (auto uid = bearer_account(signin_, request)) line["bearer_uid"] = *uid;
  const bool cors = cors_path(request.path);
  // Preflights on CORS paths are answered without routing, so they need no X-App-Token and consume
  // no scripted entry.
  HttpResponse response = cors && request.method == "OPTIONS" ? cors_preflight(request) : dispatch(request, line);
  if (cors && request.method != "OPTIONS")
    if (auto origin = request.header("origin"); origin && cors_origin_allowed(*origin)) {
      response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      response.headers.emplace_back("Vary", "Origin");
    }
  // After release, a hold set by a script or handler is dropped.
  if (response.hold && released_) response.hold = false;
  if (response.hold) line["held"] = true;
  // Only a respond action sends a status worth logging; hang and close send none.
  switch (response.action) {
    case Action::respond:
      line["status"] = response.status;
      line["action"] = "respond";
      break;
    case Action::hang:
      line["action"] = "hang";
      break;
    case Action::close:
      line["action"] = "close";
      break;
  }
  write_log(std::move(line));
  return response;
}

bool Service::token_ok(const HttpRequest& request) const {
  // A missing or empty header fails; when the scenario names no token, any non-empty value passes.
  auto token = request.header("x-app-token");
  if (!token || token->empty()) return false;
  return !scenario_.token || *token == *scenario_.token;
}

HttpResponse Service::dispatch(const HttpRequest& request, Json& log) {
  const Route* found = nullptr;
  bool path_known = false;
  for (const auto& r : routes_) {
    // With subpaths, route /jobs also matches /jobs/7 but not /jobs7, because the character after
    // the prefix must be '/'.
    bool path_match = request.path == r.path ||
                      (r.subpaths && request.path.size() > r.path.size() && request.path.starts_with(r.path) &&
                       request.path[r.path.size()] == '/');
    if (!path_match) continue;
    path_known = true;
    if (r.method == request.method) {
      found = &r;
      break;
    }
  }
  // path_known separates a path served only under another method (405) from an unknown path (404).
  if (!found) return path_known ? error_response(405, "method not allowed") : error_response(404, "not found");
  // The token is checked before any script, so a rejected call never advances a sequence.
  if (found->token && !token_ok(request)) return error_response(401, "missing or wrong X-App-Token");

  // The most specific scripted key for this route.
  Scenario::RouteScript* script = nullptr;
  for (auto& s : scenario_.routes) {
    // Scripts key on the route's registered path, so one script covers every subpath of a subpath
    // route.
    if (s.method != request.method || s.path != found->path) continue;
    bool all = true;
    for (const auto& [k, v] : s.query) {
      auto got = request.query_value(k);
      if (!got || *got != v) {
        all = false;
        break;
      }
    }
    // A script applies only when every query pair it names is present; the one naming the most
    // pairs wins and ties keep the earlier. For ?id=7, a script with {id:7} beats one with no
    // query, while ?id=8 falls back to the latter.
    if (all && (!script || s.query.size() > script->query.size())) script = &s;
  }
  if (!script) return found->handler(request);

  log["scripted"] = script->key;
  const ScriptEntry& entry = script->sequence.next();
  // Hang, close or a scripted status/body replace the handler entirely; a scripted respond answer
  // is also registered as a job.
  if (entry.action != Action::respond || entry.scripted) {
    HttpResponse response = from_entry(entry);
    if (entry.action == Action::respond) register_scripted_job(request, response);
    return response;
  }
  // A plain respond entry keeps the handler's answer and only adds its delay, hold and extra
  // headers.
  HttpResponse response = found->handler(request);
  response.delay_ms = entry.delay_ms;
  response.hold = entry.hold;
  for (const auto& h : entry.headers) response.headers.push_back(h);
  return response;
}

HttpResponse Service::from_entry(const ScriptEntry& entry, std::optional<Json> default_json) const {
  HttpResponse r;
  r.status = entry.status;
  r.action = entry.action;
  r.delay_ms = entry.delay_ms;
  r.hold = entry.hold;
  r.headers = entry.headers;
  // Only entry.body or default_json supply a body; with neither, the answer has an empty body and
  // content type.
  if (entry.body) {
    r.body = *entry.body;
    r.content_type = entry.content_type;
  } else if (default_json) {
    r.body = dump(*default_json);
    r.content_type = "application/json";
  }
  return r;
}

void Service::write_log(Json line) {
  if (log_fd_ < 0) return;
  Json ordered;
  // ordered_json keeps insertion order, so seq is the first key of each line; seq_ only advances
  // while a log is open.
  ordered["seq"] = ++seq_;
  for (auto& [k, v] : line.items()) ordered[k] = std::move(v);
  std::string text = dump(ordered) + "\n";
  std::string_view rest(text);
  // write may accept part of the text, so the loop resends the rest; EINTR retries, and any other
  // error drops the remainder of this line.
  while (!rest.empty()) {
    ssize_t n = ::write(log_fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- cross-origin calls from the application's pages -------------------------

namespace {

bool port_digits(std::string_view text) {
  // Accepts 1 to 5 ASCII digits and nothing else.
  return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool cors_path(std::string_view path) {
  // /api/ needs its trailing slash; the identity toolkit prefix covers every accounts: method,
  // while the token route must match exactly.
  return path.starts_with("/api/") || path.starts_with(kIdentityToolkit) || path == kSecureToken;
}

bool cors_origin_allowed(std::string_view origin) {
  if (origin == "quellon-app://localhost") return true;
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"})
    if (origin.starts_with(host) && port_digits(origin.substr(host.size()))) return true;
  return false;
}

HttpResponse cors_preflight(const HttpRequest& request) {
  HttpResponse r;
  auto origin = request.header("origin");
  if (!origin || !cors_origin_allowed(*origin)) {
    r.status = 403;
    r.content_type = "application/json";
    r.body = R"({"error":"origin not allowed"})";
    return r;
  }
  r.status = 204;
  // Max-Age 600 lets the browser reuse this preflight answer for ten minutes.
  r.headers = {{"Access-Control-Allow-Origin", *origin},
               {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"},
               {"Access-Control-Max-Age", "600"},
               {"Vary", "Origin"}};
  // Whatever headers were requested are echoed back as allowed; an empty list adds nothing.
  if (auto asked = request.header("access-control-request-headers"); asked && !asked->empty())
    r.headers.emplace_back("Access-Control-Allow-Headers", *asked);
  return r;
}

}  // namespace standins
